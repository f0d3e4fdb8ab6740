/*
 * Sets up an organization on this computer and signs its user in and out. The functions in
 * kyv_app::org work on typed values; those in kyv_app::cmd decode JSON arguments, call them and
 * encode the result. A setup form goes from JSON to SetupForm to a trimmed request, is verified,
 * and the verified configuration is written to the app's configuration file. Registering an
 * organization takes two calls joined by a pending record in the preferences: register stores it,
 * complete uses and clears it, cancel drops it. Once a new configuration is in place the app is
 * reloaded.
 */
#include "kyv_app/org.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "result.hpp"
#include "kyv_client/defaults.hpp"
#include "kyv_client/state_file.hpp"
#include "text.hpp"

namespace kyv_app::org {
namespace {

namespace json = kyv_base::json;
using kyv_client::ClientConfig;
using kyv_client::ClientError;

// The order is part of the array format: SetupForm::read_json gives value i the name at index i.
// The required keys must stay in front, so that a shorter array can leave out only the optional
// ones.
constexpr std::array<std::string_view, 6> kFormKeys{"service_url",   "registry_key", "org_id",
                                                    "idp_client_id", "dev",          "default_output_dir"};
// How many leading kFormKeys have no default. It must agree with the req calls in
// read_form_object.
constexpr std::size_t kRequiredFormKeys = 4;
// 1,048,576 bytes, the limit given to the raw read in read_config_file.
constexpr std::size_t kMaxConfigSize = std::size_t{1} << 20;

// Reads the named form of a setup. Arrays end up here too, once their values have names, so the
// defaults live in one place: dev is false when absent, and the output directory stays unset.
json::Result<SetupForm> read_form_object(const Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  SetupForm f;
  f.service_url = r.req<std::string>("service_url");
  f.registry_key = r.req<std::string>("registry_key");
  f.org_id = r.req<std::string>("org_id");
  f.idp_client_id = r.req<std::string>("idp_client_id");
  f.dev = r.def<bool>("dev", false);
  if (auto dir = r.opt<std::string>("default_output_dir")) f.default_output_dir = std::filesystem::path(*dir);
  // The reads above hand back plain values, so this is where a missing or mistyped field surfaces.
  // The form must not be returned before it succeeds.
  KYV_TRY(r.finish());
  return f;
}

// Only these six values pass from a stored configuration to a form, which keeps the result in the
// same shape that a user would submit.
SetupForm form_of(const ClientConfig& c) {
  return SetupForm{.service_url = c.service_url,
                   .registry_key = c.registry_key,
                   .org_id = c.org_id,
                   .idp_client_id = c.idp_client_id,
                   .dev = c.dev,
                   .default_output_dir = c.default_output_dir};
}

// Asks only whether something is there, not whether it can be parsed, so a malformed configuration
// still counts as one that would be replaced.
bool config_exists(const lib::App& app) {
  struct stat st {};
  return ::stat(app.paths().config_file.c_str(), &st) == 0;
}

// Replacing a setup changes who this computer trusts: always ask, whatever the interval.
std::expected<void, AppError> confirm_replace(const lib::App& app, bool replace) {
  // No prompt appears when nothing would be replaced, when the app has no presence gate, or when
  // the preferences turn the question off. The gate must be tested here because the next line
  // dereferences it.
  if (!replace || !config_exists(app) || !app.presence_gate() || !app.prefs().asks_presence()) return {};
  auto ok = app.presence_gate()->require(true, "replace this computer's setup");
  if (!ok) return std::unexpected(AppError(ok.error()));
  return {};
}

}  // namespace

// Accepts an object or a bare array in kFormKeys order. An array of five values ending in true
// sets dev and leaves default_output_dir unset.
json::Result<SetupForm> SetupForm::read_json(const Json& v) {
  if (!json::is_array(v)) return read_form_object(v);
  const std::size_t n = json::array_size(v);
  // Checked before the loop, so the index into kFormKeys stays in range: 3 values are refused, 4
  // to 6 accepted, 7 refused.
  if (n < kRequiredFormKeys || n > kFormKeys.size())
    return std::unexpected(json::JsonError(fmt::format("invalid length {}, expected an array of {} to {} values", n,
                                                       kRequiredFormKeys, kFormKeys.size())));
  // Naming the values and reusing the object reader gives both shapes the same type checks and
  // defaults.
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kFormKeys[i])] = json::array_at(v, i);
  return read_form_object(obj);
}

// Uses the same six names that read_form_object looks up, so a renamed key must change in both. An
// unset directory is passed on as an empty optional, not as empty text.
void SetupForm::write_json(json::RecordWriter& w) const {
  std::optional<std::string> dir;
  if (default_output_dir) dir = default_output_dir->string();
  w.field("service_url", service_url)
      .field("registry_key", registry_key)
      .field("org_id", org_id)
      .field("idp_client_id", idp_client_id)
      .field("dev", dev)
      .field("default_output_dir", dir);
}

// Trims the four text values on the way out and leaves the form itself unchanged. The directory is
// not trimmed, since spaces can belong to a path.
kyv_client::setup::SetupRequest SetupForm::request() const {
  auto trimmed = [](const std::string& s) { return std::string(detail::trim_unicode(s)); };
  return {.service_url = trimmed(service_url),
          .registry_key = trimmed(registry_key),
          .org_id = trimmed(org_id),
          .idp_client_id = trimmed(idp_client_id),
          .default_output_dir = default_output_dir,
          .dev = dev};
}

// Tries the normal load first. If that fails outside development mode, the file gets a second
// chance, but only when it parses and has dev set. Until that is established, every failure
// reports the first load's error rather than one from the fallback.
std::expected<SetupForm, AppError> read_config_file(const std::filesystem::path& path) {
  auto loaded = ClientConfig::load(path);
  if (loaded) return form_of(*loaded);
  if (kyv_client::defaults::process_dev_mode()) return std::unexpected(AppError(loaded.error()));
  // A development file read outside development mode: its flag is dropped, the rest must hold.
  auto text = kyv_client::state_file::read_small_file(path, kMaxConfigSize);
  if (!text) return std::unexpected(AppError(loaded.error()));
  auto parsed = ClientConfig::from_toml(*text);
  // A file that has no dev flag failed to load for some other reason, so the first error is the
  // useful one.
  if (!parsed || !parsed->dev) return std::unexpected(AppError(loaded.error()));
  // Cleared before validate runs, so the remaining values are held to the rules for a setup
  // without the flag, and the returned form carries dev as false.
  parsed->dev = false;
  if (auto valid = parsed->validate(); !valid) return std::unexpected(AppError(valid.error()));
  return form_of(*parsed);
}

// Takes no App, so a form can be checked before any setup exists.
std::expected<kyv_client::setup::SetupPreview, AppError> setup_verify(const SetupForm& form) {
  return detail::app_result(kyv_client::setup::verify(form.request()));
}

// Verifies, asks, writes, then reloads. A form that fails verification brings up no prompt, and a
// refused prompt leaves the file as it was. What is written is the configuration from this fresh
// preview, not the form's own text.
std::expected<kyv_client::setup::SetupPreview, AppError> setup_save(lib::App& app, const SetupForm& form,
                                                                   bool replace) {
  KYV_TRY_LET(preview, setup_verify(form));
  KYV_TRY(confirm_replace(app, replace));
  if (auto written = kyv_client::setup::write(app.paths().config_file, preview.config, replace); !written)
    return std::unexpected(AppError(written.error()));
  // Must follow the write, or the app would reload the earlier configuration.
  app.reload();
  return preview;
}

// First step of a registration. The service is called before anything is stored, so a failure to
// store does not mean that the registration failed; the error built for that case says the
// organization exists and what to do next.
std::expected<kyv_client::onboard::PendingOrg, AppError> onboard_register(lib::App& app,
                                                                          kyv_client::onboard::OnboardRequest request) {
  KYV_TRY_LET(pending, detail::app_result(kyv_client::onboard::register_(std::move(request))));
  // The service holds the organisation id from now on; only this record lets it be completed.
  if (auto kept = app.update_prefs([&](Prefs& p) { p.pending_org = pending; }); !kept)
    return std::unexpected(detail::not_kept(
        kept.error(), "your organization is registered",
        "Finish the registration before you quit Velmora: it can't be finished after a restart"));
  return pending;
}

// Second step. Without a pending record it fails before any prompt. The record is cleared only
// after completion succeeds, so an attempt that was refused or failed can be repeated with the
// same registration.
std::expected<kyv_client::setup::SetupPreview, AppError> onboard_complete(lib::App& app,
                                                                         const std::optional<std::string>& dev_user,
                                                                         bool replace,
                                                                         kyv_client::login::UrlOpener opener) {
  auto method = lib::App::login_method(dev_user, std::move(opener), app.closing());
  // A copy, so it keeps its value whatever happens to the preferences during the call.
  auto pending = app.prefs().pending_org;
  if (!pending) return std::unexpected(AppError::other("no organization registration in progress"));
  KYV_TRY(confirm_replace(app, replace));
  KYV_TRY_LET(preview, detail::app_result(kyv_client::onboard::complete(app.paths(), *pending, std::move(method), replace)));
  (void)app.update_prefs([](Prefs& p) { p.pending_org.reset(); });
  app.reload();
  return preview;
}

// Drops the local record only; no request goes to the service. With nothing pending, the reset
// changes nothing. Afterwards onboard_complete refuses until a new registration is made.
void onboard_cancel(lib::App& app) { (void)app.update_prefs([](Prefs& p) { p.pending_org.reset(); }); }

// Signs in with the current client's configuration and hands over its session file path, the same
// one that whoami reads.
std::expected<kyv_client::WhoAmI, AppError> login(const lib::App& app, const std::optional<std::string>& dev_user,
                                                  kyv_client::login::UrlOpener opener) {
  auto method = lib::App::login_method(dev_user, std::move(opener), app.closing());
  KYV_TRY_LET(client, app.client());
  return detail::app_result(kyv_client::account::login(client->config(), client->http(), client->paths().session_file,
                                               std::move(method)));
}

// Has three outcomes: an identity, an empty optional when nobody is logged in, and an error for
// any other failure.
std::expected<std::optional<kyv_client::WhoAmI>, AppError> whoami(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  auto who = kyv_client::account::whoami(client->config(), client->paths().session_file);
  if (who) return std::optional<kyv_client::WhoAmI>(std::move(*who));
  if (who.error().kind() == ClientError::Kind::NotLoggedIn) return std::optional<kyv_client::WhoAmI>();
  return std::unexpected(AppError(who.error()));
}

std::expected<bool, AppError> logout(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->logout());
}

}  // namespace kyv_app::org

namespace kyv_app::cmd {
namespace {

// An error passes through unchanged. A value is encoded with record_json, whose own failure
// becomes the error of the reply.
template <class T>
Reply record_reply(const std::expected<T, AppError>& r) {
  if (!r) return std::unexpected(r.error());
  KYV_TRY_LET(j, detail::record_json(*r));
  return j;
}

}  // namespace

// The org:: qualifier matters in these commands: without it, the name would find the command
// itself.
Reply read_config_file(const Json& args) {
  const detail::Args a("read_config_file", args);
  KYV_TRY_LET(path, a.path("path"));
  return record_reply(org::read_config_file(path));
}

Reply setup_verify(const Json& args) {
  const detail::Args a("setup_verify", args);
  KYV_TRY_LET(form, a.record<org::SetupForm>("form"));
  return record_reply(org::setup_verify(form));
}

// Both arguments are decoded before any work starts, so a malformed one stops the call before
// verification.
Reply setup_save(lib::App& app, const Json& args) {
  const detail::Args a("setup_save", args);
  KYV_TRY_LET(form, a.record<org::SetupForm>("form"));
  KYV_TRY_LET(replace, a.boolean("replace"));
  return record_reply(org::setup_save(app, form, replace));
}

Reply onboard_register(lib::App& app, const Json& args) {
  const detail::Args a("onboard_register", args);
  KYV_TRY_LET(req, a.record<kyv_client::onboard::OnboardRequest>("req"));
  return record_reply(org::onboard_register(app, std::move(req)));
}

Reply onboard_complete(lib::App& app, kyv_client::login::UrlOpener opener, const Json& args) {
  const detail::Args a("onboard_complete", args);
  KYV_TRY_LET(dev_user, a.opt_text("devUser"));
  KYV_TRY_LET(replace, a.boolean("replace"));
  return record_reply(org::onboard_complete(app, dev_user, replace, std::move(opener)));
}

// Answers null whether or not a registration was pending.
Reply onboard_cancel(lib::App& app, const Json&) {
  org::onboard_cancel(app);
  return Json(nullptr);
}

Reply login(const lib::App& app, kyv_client::login::UrlOpener opener, const Json& args) {
  const detail::Args a("login", args);
  KYV_TRY_LET(dev_user, a.opt_text("devUser"));
  return record_reply(org::login(app, dev_user, std::move(opener)));
}

// Null means that nobody is logged in; real failures stay errors. The optional is unpacked here
// because record_reply expects a plain record.
Reply whoami(const lib::App& app, const Json&) {
  KYV_TRY_LET(who, org::whoami(app));
  if (!who) return Json(nullptr);
  KYV_TRY_LET(j, detail::record_json(*who));
  return j;
}

Reply logout(const lib::App& app, const Json&) {
  KYV_TRY_LET(removed, org::logout(app));
  return Json(removed);
}

}  // namespace kyv_app::cmd
