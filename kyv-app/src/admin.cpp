#include "kyv_app/admin.hpp"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "args.hpp"
#include "result.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/keyadmin.hpp"
#include "kyv_client/keystore.hpp"
#include "text.hpp"

namespace kyv_app::admin {

using kyv_client::ClientError;
using kyv_client::admin::Policy;
using kyv_client::admin::PolicyMap;
namespace json = kyv_base::json;

namespace {

constexpr std::array<std::string_view, 3> kSettingsKeys{"display_name", "key_agent_url", "remove_key_agent"};

json::Result<OrgSettingsForm> read_settings_object(const Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  OrgSettingsForm f;
  f.display_name = r.opt<std::string>("display_name");
  f.key_agent_url = r.opt<std::string>("key_agent_url");
  f.remove_key_agent = r.def<bool>("remove_key_agent", false);
  KYV_TRY(r.finish());
  return f;
}

Json agent_status(const kyv_client::Client& client, const kyv_client::admin::OrgOverview& org) {
  Json a = Json::object();
  a["url"] = *org.key_agent_url;
  a["reachable"] = false;
  a["error"] = nullptr;
  a["key_ids"] = Json::array();
  auto keys = client.agent_keys(*org.key_agent_url);
  if (!keys) {
    a["error"] = detail::lossy_utf8(keys.error().message());
    return a;
  }
  for (const auto& k : keys->keys) a["key_ids"].push_back(kyv_base::hex_encode(k.key_id));
  if (keys->org_id == org.org_id)
    a["reachable"] = true;
  else
    a["error"] = detail::lossy_utf8(fmt::format("this key agent serves {}", keys->org_id));
  return a;
}

}  // namespace

json::Result<OrgSettingsForm> OrgSettingsForm::read_json(const Json& v) {
  if (!json::is_array(v)) return read_settings_object(v);
  const std::size_t n = json::array_size(v);
  if (n > kSettingsKeys.size())
    return std::unexpected(json::JsonError(fmt::format("invalid length {}, expected struct OrgSettingsForm", n)));
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kSettingsKeys[i])] = json::array_at(v, i);
  return read_settings_object(obj);
}

std::expected<Json, AppError> admin_overview(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(org, detail::app_result(client->org_overview()));
  Json out = Json::object();
  KYV_TRY_LET(org_json, detail::record_json(org));
  out["org"] = std::move(org_json);
  out["agent"] = org.key_agent_url ? agent_status(*client, org) : Json(nullptr);
  const Prefs prefs = app.prefs();
  out["this_computer_key"] = nullptr;
  out["signing_key_problem"] = nullptr;
  if (prefs.signing_key) {
    auto id = [&]() -> std::expected<std::string, ClientError> {
      KYV_TRY_LET(ref, kyv_client::KeyRef::parse(*prefs.signing_key));
      return kyv_client::keyadmin::check_signing_key(*client->secrets(), ref);
    }();
    if (id)
      out["this_computer_key"] = *id;
    else
      out["signing_key_problem"] = detail::lossy_utf8(id.error().message());
  }
  out["pending_encryption_key"] = nullptr;
  if (prefs.pending_encryption_key) {
    Json k = Json::parse(prefs.pending_encryption_key->json, nullptr, false);
    if (!k.is_discarded()) out["pending_encryption_key"] = std::move(k);
  }
  KYV_TRY(detail::dump_checked(out));
  return out;
}

std::expected<void, AppError> update_org(const lib::App& app, const OrgSettingsForm& form) {
  KYV_TRY_LET(client, app.client());
  const kyv_client::admin::UpdateOrgRequest req{.display_name = detail::trimmed_or_none(form.display_name),
                                                .key_agent_url = detail::trimmed_or_none(form.key_agent_url),
                                                .remove_key_agent = form.remove_key_agent};
  // Where senders' files are released is security-relevant: check the address, then ask.
  if (req.key_agent_url && !kyv_protocol::client::check_url(*req.key_agent_url, client->config().dev))
    return std::unexpected(AppError(ClientError::config("key agent URL must be https")));
  if (req.key_agent_url || req.remove_key_agent) KYV_TRY(detail::app_result(client->present("change the key agent", true)));
  return detail::app_result(client->update_org(req));
}

std::expected<void, AppError> add_admin(const lib::App& app, std::string_view subject) {
  KYV_TRY_LET(client, app.client());
  if (detail::trim_unicode(subject).empty())
    return std::unexpected(AppError(ClientError::config("enter the person's user ID")));
  KYV_TRY(detail::app_result(client->present("add an administrator", true)));
  return detail::app_result(client->add_admin(detail::trim_unicode(subject)));
}

std::expected<void, AppError> remove_admin(const lib::App& app, std::string_view subject) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY(detail::app_result(client->present("remove an administrator", true)));
  return detail::app_result(client->remove_admin(subject));
}

std::expected<std::string, AppError> revoke(const lib::App& app, std::string_view target) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->revoke(std::filesystem::path(std::string(detail::trim_unicode(target)))));
}

std::expected<PolicyMap, AppError> policies(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->list_policies());
}

std::expected<Policy, AppError> set_policy(const lib::App& app, std::string_view name, const Policy& policy) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->set_policy(detail::trim_unicode(name), policy));
}

std::expected<void, AppError> delete_policy(const lib::App& app, std::string_view name) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->delete_policy(name));
}

}  // namespace kyv_app::admin

namespace kyv_app::cmd {

Reply admin_overview(const lib::App& app, const Json&) {
  KYV_TRY_LET(j, admin::admin_overview(app));
  return j;
}

Reply update_org(const lib::App& app, const Json& args) {
  const detail::Args a("update_org", args);
  KYV_TRY_LET(form, a.record<admin::OrgSettingsForm>("form"));
  KYV_TRY(admin::update_org(app, form));
  return Json(nullptr);
}

Reply add_admin(const lib::App& app, const Json& args) {
  const detail::Args a("add_admin", args);
  KYV_TRY_LET(subject, a.text("subject"));
  KYV_TRY(admin::add_admin(app, subject));
  return Json(nullptr);
}

Reply remove_admin(const lib::App& app, const Json& args) {
  const detail::Args a("remove_admin", args);
  KYV_TRY_LET(subject, a.text("subject"));
  KYV_TRY(admin::remove_admin(app, subject));
  return Json(nullptr);
}

Reply revoke(const lib::App& app, const Json& args) {
  const detail::Args a("revoke", args);
  KYV_TRY_LET(target, a.text("target"));
  KYV_TRY_LET(id, admin::revoke(app, target));
  return Json(std::move(id));
}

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
