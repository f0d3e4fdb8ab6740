#include "kyv_app/admin.hpp"

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "text.hpp"

namespace kyv_app::admin {

using kyv_client::admin::Policy;
using kyv_client::admin::PolicyMap;

std::expected<PolicyMap, AppError> policies(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  auto listed = client->list_policies();
  if (!listed) return std::unexpected(AppError(listed.error()));
  return std::move(*listed);
}

std::expected<Policy, AppError> set_policy(const lib::App& app, std::string_view name, const Policy& policy) {
  KYV_TRY_LET(client, app.client());
  auto stored = client->set_policy(detail::trim_unicode(name), policy);
  if (!stored) return std::unexpected(AppError(stored.error()));
  return std::move(*stored);
}

std::expected<void, AppError> delete_policy(const lib::App& app, std::string_view name) {
  KYV_TRY_LET(client, app.client());
  auto done = client->delete_policy(name);
  if (!done) return std::unexpected(AppError(done.error()));
  return {};
}

}  // namespace kyv_app::admin

namespace kyv_app::cmd {

Reply policies(const lib::App& app, const Json&) {
  KYV_TRY_LET(map, admin::policies(app));
  Json out = Json::object();
  for (const auto& [name, policy] : map) {
    KYV_TRY_LET(p, detail::record_json(policy));
    out[name] = std::move(p);
  }
  KYV_TRY(detail::dump_checked(out));
  return out;
}

Reply set_policy(const lib::App& app, const Json& args) {
  const detail::Args a("set_policy", args);
  KYV_TRY_LET(name, a.text("name"));
  KYV_TRY_LET(policy, a.record<kyv_client::admin::Policy>("policy"));
  KYV_TRY_LET(stored, admin::set_policy(app, name, policy));
  KYV_TRY_LET(j, detail::record_json(stored));
  return j;
}

Reply delete_policy(const lib::App& app, const Json& args) {
  const detail::Args a("delete_policy", args);
  KYV_TRY_LET(name, a.text("name"));
  KYV_TRY(admin::delete_policy(app, name));
  return Json(nullptr);
}

}  // namespace kyv_app::cmd
