#pragma once
// The organisation administration commands, each over the current client and the signed-in
// administrator's bearer token: the overview, settings, administrators, revocation and the
// access policies. Changing who administers the organisation or where its key agent is
// always asks the person at the computer first.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/admin.hpp"

namespace kyv_app::admin {

// The settings form: a text blank after trimming counts as absent.
struct OrgSettingsForm {
  std::optional<std::string> display_name;
  std::optional<std::string> key_agent_url;
  bool remove_key_agent = false;

  // An object (unknown keys ignored, missing ones null or false) or an array of at most
  // three values in this order.
  [[nodiscard]] static kyv_base::json::Result<OrgSettingsForm> read_json(const kyv_base::json::Json& v);
};

// {"org", "agent", "this_computer_key", "signing_key_problem", "pending_encryption_key"}; the
// key agent's and the signing key's problems are reported in it, never as a failure.
[[nodiscard]] std::expected<Json, AppError> admin_overview(const lib::App& app);
// A new key agent address must pass the service address rule (Config "key agent URL must be
// https"); changing or removing it asks a forced confirmation.
[[nodiscard]] std::expected<void, AppError> update_org(const lib::App& app, const OrgSettingsForm& form);
// Forced confirmation, then the call; the subject is trimmed for adding and sent as given
// for removing.
[[nodiscard]] std::expected<void, AppError> add_admin(const lib::App& app, std::string_view subject);
[[nodiscard]] std::expected<void, AppError> remove_admin(const lib::App& app, std::string_view subject);
// The sealed file (or 32 hex digits) revoked; its id in lower-case hex.
[[nodiscard]] std::expected<std::string, AppError> revoke(const lib::App& app, std::string_view target);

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
[[nodiscard]] Reply admin_overview(const lib::App& app, const Json& args);
// {"form": OrgSettingsForm}; null.
[[nodiscard]] Reply update_org(const lib::App& app, const Json& args);
// {"subject": text}; null.
[[nodiscard]] Reply add_admin(const lib::App& app, const Json& args);
[[nodiscard]] Reply remove_admin(const lib::App& app, const Json& args);
// {"target": text}; the artifact id.
[[nodiscard]] Reply revoke(const lib::App& app, const Json& args);
[[nodiscard]] Reply policies(const lib::App& app, const Json& args);
[[nodiscard]] Reply set_policy(const lib::App& app, const Json& args);
[[nodiscard]] Reply delete_policy(const lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
