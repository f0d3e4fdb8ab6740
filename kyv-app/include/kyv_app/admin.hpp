#pragma once
// The organisation administration commands, each over the current client and the signed-in
// administrator's bearer token: the access policies.
#include <expected>
#include <string>
#include <string_view>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_client/admin.hpp"

namespace kyv_app::admin {

[[nodiscard]] std::expected<kyv_client::admin::PolicyMap, AppError> policies(const lib::App& app);
// The name trimmed of white space; the policy checked before anything is sent (Config
// "invalid policy: {}"). The policy as the service stored it.
[[nodiscard]] std::expected<kyv_client::admin::Policy, AppError> set_policy(const lib::App& app, std::string_view name,
                                                                           const kyv_client::admin::Policy& policy);
// The name exactly as given.
[[nodiscard]] std::expected<void, AppError> delete_policy(const lib::App& app, std::string_view name);

}  // namespace kyv_app::admin

namespace kyv_app::cmd {

// Tasks. The policies by name; {"name", "policy"}: the stored policy; {"name"}: null.
[[nodiscard]] Reply policies(const lib::App& app, const Json& args);
[[nodiscard]] Reply set_policy(const lib::App& app, const Json& args);
[[nodiscard]] Reply delete_policy(const lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
