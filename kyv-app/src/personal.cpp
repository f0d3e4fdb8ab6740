/*
 * Runs a personal account: sign-up, restore, sign-out, passwords, names, approval requests and
 * backups, with typed functions in kyv_app::personal and JSON commands in kyv_app::cmd. Sign-up
 * and restore, by e-mail or by provider, meet in signed_up, which confirms a replacement, runs the
 * given sign-up and reloads the app. E-mail steps are joined by a challenge id: request_email_code
 * returns it as hex, and the sign-up form or password reset brings it back with the code. Account
 * operations take a client from the app for one call; sign-out and saving a backup let go of it
 * before they change the app. Approving a request and changing a password each force a presence
 * prompt first.
 */
#include "kyv_app/personal.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "kyv_base/codec.hpp"

#include "args.hpp"
#include "text.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_app::personal {

namespace email = kyv_protocol::email_account;

namespace {

// A password the rule refuses, with its advice.
std::expected<void, AppError> check_strength(std::string_view password, const std::vector<std::string>& inputs) {
  const auto s = email::password_strength(password, inputs);
  if (s.ok) return {};
  // Joins the advice with single spaces, so the feedback "a" and "b" gives "choose a stronger
  // password: a b".
  std::string text;
  for (const auto& f : s.feedback) text += (text.empty() ? "" : " ") + f;
  return std::unexpected(AppError(kyv_client::ClientError::invalid("choose a stronger password: " + text)));
}

namespace json = kyv_base::json;
namespace cp = kyv_client::personal;

// The order is significant: purpose casts the index straight to CodePurpose, so the text at index
// i must belong to the enumerator with value i. "sign_in" sits at index 1 and becomes value 1.
// Changing the order on one side only would request a code for the wrong purpose.
constexpr std::array<std::string_view, 3> kPurposes{"sign_up", "sign_in", "reset_password"};

json::Result<std::string> text_of(const Json& v) { return json::read_string(v); }

// A text or null.
json::Result<std::optional<std::string>> name_of(const Json* v) {
  // A null pointer is a key missing from the object, and JSON null is a key without a value; both
  // mean that no name was given. Empty text is different: it counts as a name that is present.
  if (!v || json::is_null(*v)) return std::optional<std::string>();
  KYV_TRY_LET(s, json::read_string(*v));
  return std::optional<std::string>(std::move(s));
}

// Takes the text by reference, so no extra std::string holding the password is made on the way.
// The type check has to come first, because get_ref throws when the value is not a string.
json::Result<kyv_base::SecretText> secret_of(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::JsonError::invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  return kyv_base::SecretText(s.data(), s.size());
}

// Replacing a configuration this computer holds is confirmed every time.
std::expected<void, AppError> confirm_replace(const lib::App& app, bool replace) {
  // symlink_status does not follow links, so a link whose target is gone still counts as a
  // configuration.
  std::error_code ec;
  if (!replace || !std::filesystem::exists(std::filesystem::symlink_status(app.paths().config_file, ec)) || ec)
    return {};
  // An app without a gate goes on without a prompt. The preferences are not consulted here.
  if (const auto& gate = app.presence_gate()) KYV_TRY(gate->require(true, "replace this computer's KYV setup"));
  return {};
}

// Both sign-ups: the forced prompt to replace a setup, the client's sign-up, then the
// object's client rebuilt from the new configuration (the sign-up's own one dropped first).
template <class SignUp>
std::expected<cp::AccountInfo, AppError> signed_up(lib::App& app, kyv_client::config::ServiceTarget target,
                                                   cp::KeyChoice keys, const std::optional<std::string>& issuer,
                                                   bool replace, SignUp&& sign_up) {
  // Comes before sign_up runs, so a refused prompt means that no account was created and no
  // configuration replaced.
  KYV_TRY(confirm_replace(app, replace));
  cp::SignUpOptions options;
  options.target = std::move(target);
  options.keys = std::move(keys);
  options.issuer = issuer;
  options.replace = replace;
  KYV_TRY_LET(up, sign_up(std::move(options)));
  // Moved out so that the info outlives the client. The braces below end the client's life at
  // once; left inside up, it would last until the function returns, which is after the reload.
  auto info = std::move(up.info);
  { auto dropped = std::move(up.client); }
  app.reload();
  return info;
}

}  // namespace

// Takes an object or an array of exactly six values in kKeys order. Both are reduced to six
// pointers into v, where null marks an absent key, so the checks and reads that follow do not
// depend on the shape. The pointers are valid only while v is.
json::Result<EmailForm> EmailForm::read_json(const Json& v) {
  static constexpr std::array<std::string_view, 6> kKeys{"email",     "password",  "first_name",
                                                         "last_name", "challenge", "code"};
  std::array<const Json*, 6> at{};
  if (json::is_array(v)) {
    // An array cannot leave out the names as an object can; it has to hold null at positions 2 and
    // 3.
    if (json::array_size(v) != at.size()) return std::unexpected(json::JsonError::invalid_type(v, "6 values"));
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = &json::array_at(v, i);
  } else if (json::is_object(v)) {
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = json::find(v, kKeys[i]);
  } else {
    return std::unexpected(json::JsonError::invalid_type(v, "an e-mail form"));
  }
  // These are email, password, challenge and code. The check must precede the reads below, which
  // dereference those four pointers. The two names may be absent, and name_of accepts a null
  // pointer.
  for (std::size_t i : {0, 1, 4, 5})
    if (!at[i]) return std::unexpected(json::JsonError::missing_field(kKeys[i]));
  EmailForm f;
  // Each value read into its field; the first failure names its key.
  std::optional<json::JsonError> failed;
  // The arguments are evaluated before each call, so all six values are read even after a failure.
  // The early return is what keeps the first error: with a bad password and a bad code, the one
  // reported is for "password". Later fields then keep their defaults, and the form is not
  // returned.
  auto take = [&]<class T, class R>(std::size_t i, R r, T& out) {
    if (failed) return;
    if (r) out = std::move(*r);
    else failed = std::move(r.error().within(std::string(kKeys[i])));
  };
  take(0, text_of(*at[0]), f.email);
  take(1, secret_of(*at[1]), f.password);
  take(2, name_of(at[2]), f.first_name);
  take(3, name_of(at[3]), f.last_name);
  take(4, text_of(*at[4]), f.challenge);
  take(5, text_of(*at[5]), f.code);
  if (failed) return std::unexpected(std::move(*failed));
  return f;
}

// Turns the text of the form into typed credentials and refuses what can be judged locally: a
// challenge that is not a hex id, or half a name. Callers run it before the sign-up begins.
std::expected<cp::EmailCredentials, AppError> EmailForm::credentials() const {
  auto id = cp::parse_hex_id(challenge);
  if (!id) return std::unexpected(AppError(kyv_client::ClientError::invalid("ask for a new code")));
  // True when exactly one of the two names is present. Both missing is accepted and leaves the
  // credentials without a name. The test also guards the read of last_name below, which looks only
  // at whether first_name is set.
  if (first_name.has_value() != last_name.has_value())
    return std::unexpected(AppError(kyv_client::ClientError::invalid("enter your first and last name")));
  cp::EmailCredentials c;
  c.email = email;
  c.password = password;
  c.code = code;
  if (first_name) c.name.emplace(*first_name, *last_name);
  c.challenge = *id;
  return c;
}

// The match is exact, including case and spaces, so "Sign_In" is an unknown purpose.
std::expected<cp::CodePurpose, AppError> purpose(std::string_view text) {
  for (std::size_t i = 0; i < kPurposes.size(); ++i)
    if (text == kPurposes[i]) return static_cast<cp::CodePurpose>(i);
  return std::unexpected(AppError(kyv_client::ClientError::invalid("unknown code purpose")));
}

// The purpose is parsed before the service is asked, so an unknown one sends no code. The
// challenge goes out as hex because EmailForm::credentials and reset_password parse it back from
// that form.
std::expected<Json, AppError> request_email_code(const lib::App& app, std::string_view address,
                                                 std::string_view purpose_text) {
  KYV_TRY_LET(target, app.target());
  KYV_TRY_LET(p, purpose(purpose_text));
  KYV_TRY_LET(sent, cp::request_email_code(target, address, p));
  Json j = Json::object();
  j["challenge"] = kyv_base::hex_encode(sent.challenge);
  j["expires_at"] = sent.expires_at;
  return j;
}

// Common path of e-mail sign-up and e-mail restore, which differ only in the keys they bring. The
// form is converted before signed_up is entered, so a bad challenge or half a name fails before
// the prompt to replace a setup. No issuer is passed, as none takes part in an e-mail sign-up.
std::expected<cp::AccountInfo, AppError> email_with(lib::App& app, const EmailForm& form, cp::KeyChoice keys,
                                                    bool replace) {
  KYV_TRY_LET(target, app.target());
  KYV_TRY_LET(credentials, form.credentials());
  // Moves the credentials away, so it can run only once. signed_up calls it a single time and
  // before returning, which also keeps the captured references valid.
  return signed_up(app, std::move(target), std::move(keys), std::nullopt, replace, [&](cp::SignUpOptions options) {
    return cp::sign_up_email(app.paths(), app.secrets(), std::move(options), std::move(credentials));
  });
}

std::expected<cp::AccountInfo, AppError> email_sign_up(lib::App& app, const EmailForm& form, bool reset,
                                                       bool replace) {
  return email_with(app, form, reset ? cp::KeyChoice::reset() : cp::KeyChoice::new_(), replace);
}

// The backup is read first, so a file that cannot be opened with this password stops the restore
// before the prompt and before the service sees the code.
std::expected<cp::AccountInfo, AppError> email_restore(lib::App& app, const EmailForm& form,
                                                       const std::filesystem::path& backup,
                                                       const kyv_base::SecretText& recovery_password, bool replace) {
  KYV_TRY_LET(keys, cp::read_backup(backup, recovery_password));
  return email_with(app, form, cp::KeyChoice::restore(std::move(keys)), replace);
}

// Reports the target along with the providers it offers. The list starts out as an array, so no
// providers gives an empty array, not null.
std::expected<Json, AppError> providers(const lib::App& app) {
  KYV_TRY_LET(target, app.target());
  KYV_TRY_LET(list, cp::providers(target));
  Json offered = Json::array();
  // Each inner pair starts with a string, so the JSON library turns the braces into one object
  // with two keys, not into nested arrays.
  for (const auto& p : list) offered.push_back({{"name", p.name}, {"issuer", p.issuer}});
  Json j = Json::object();
  j["service_url"] = target.service_url;
  j["dev"] = target.dev;
  j["providers"] = std::move(offered);
  return j;
}

// Serves both sign-up and restore through a provider; the keys passed in decide which. Keys and
// method are taken by value and consumed, so a second attempt needs new ones.
std::expected<cp::AccountInfo, AppError> sign_up_with(lib::App& app, const std::optional<std::string>& issuer,
                                                      cp::KeyChoice keys, kyv_client::LoginMethod method,
                                                      bool replace) {
  KYV_TRY_LET(target, app.target());
  return signed_up(app, std::move(target), std::move(keys), issuer, replace, [&](cp::SignUpOptions options) {
    return cp::sign_up(app.paths(), app.secrets(), std::move(options), std::move(method));
  });
}

std::expected<cp::AccountInfo, AppError> account(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(info, client->account());
  return info;
}

// The inner scope lets go of the client before the app is reloaded. If there is no client or its
// sign-out fails, the function returns from that scope, and neither the reload nor the closing of
// views takes place.
std::expected<void, AppError> sign_out(lib::App& app, Handle& handle, Views& views) {
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY(client->sign_out());
  }
  app.reload();
  shell::close_views(handle, views);
  return {};
}

// Binary ids become hex text, the form in which the approve and decline commands take a request
// id. Any kind other than Share is reported as "open".
Json request_json(const kyv_protocol::personal::ApprovalRequest& r) {
  Json j = Json::object();
  j["kind"] = r.kind == kyv_protocol::personal::RequestKind::Share ? "share" : "open";
  j["request_id"] = kyv_base::hex_encode(r.request_id);
  j["artifact_id"] = kyv_base::hex_encode(r.artifact_id);
  j["requester"] = r.requester;
  j["requester_email"] = detail::or_null(r.requester_email);
  j["requested_at"] = r.requested_at;
  j["expires_at"] = r.expires_at;
  return j;
}

std::expected<Json, AppError> requests(const lib::App& app) {
  // Declared outside the scope so that the list survives it; the client is let go before the app
  // is asked for file names.
  std::vector<kyv_protocol::personal::ApprovalRequest> list;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, client->requests());
    list = std::move(got);
  }
  Json out = Json::array();
  for (const auto& r : list) {
    Json j = request_json(r);
    // The name is looked up in the app by artifact id, using the hex text that request_json has
    // just written, so that key must stay in its output.
    j["file_name"] = detail::or_null(app.local_name(j["artifact_id"].get<std::string>()));
    out.push_back(std::move(j));
  }
  return out;
}

std::expected<kyv_protocol::personal::ApprovalRequest, AppError> approve(const lib::App& app,
                                                                        std::string_view request_id) {
  KYV_TRY_LET(client, app.client());
  // Forced: an earlier confirmation must not let someone else approve an open.
  KYV_TRY(client->present("approve a request about your file", true));
  // Reached only once the prompt has succeeded; a refusal returns earlier and leaves the request
  // undecided.
  KYV_TRY_LET(r, client->decide(request_id, kyv_protocol::endpoints::Action::Approve));
  return r;
}

// Sends the decision without the presence prompt that approve requires.
std::expected<kyv_protocol::personal::ApprovalRequest, AppError> decline(const lib::App& app,
                                                                        std::string_view request_id) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(r, client->decide(request_id, kyv_protocol::endpoints::Action::Decline));
  return r;
}

// Suggests a name for the backup. An address x.y@z gives "kyv-x-y-z.kyvbackup", and no address
// gives "kyv-account.kyvbackup". Dots are replaced before the extension is added, so the extension
// keeps its own.
std::string backup_file_name(const std::optional<std::string>& email) {
  std::string name = email ? *email : "account";
  for (char& c : name)
    if (c == '.' || c == '@') c = '-';
  return "kyv-" + name + ".kyvbackup";
}

// Only describes the dialog; the command shows it. The filter matches the extension that
// backup_file_name appends, so the two must change together.
shell::Dialog save_backup_dialog(const std::optional<std::string>& email) {
  shell::Dialog d;
  d.kind = shell::Dialog::Kind::SaveFile;
  d.title = "Save your KYV backup";
  d.file_name = backup_file_name(email);
  d.filters.push_back({"KYV backups", {"kyvbackup"}});
  return d;
}

// The path is recorded as produced only after the client has written the backup, so a failed save
// leaves no record. The scope ends the use of the client before the app is changed.
std::expected<void, AppError> save_backup(lib::App& app, const std::filesystem::path& path,
                                          const kyv_base::SecretText& password) {
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY(client->save_backup(path, password));
  }
  app.add_produced(path);
  return {};
}

// Used by both restore commands. It offers the same extension that saved backups are given.
shell::Dialog backup_dialog() {
  shell::Dialog d;
  d.kind = shell::Dialog::Kind::OpenFile;
  d.title = "Choose your KYV backup";
  d.filters.push_back({"KYV backups", {"kyvbackup"}});
  return d;
}

Json strength_json(const email::PasswordStrength& s) {
  Json j = Json::object();
  j["score"] = s.score;
  j["ok"] = s.ok;
  j["feedback"] = s.feedback;
  return j;
}

// Both keys are written even when a name is missing, so a reader can rely on finding them.
Json name_json(const kyv_protocol::personal::AccountName& n) {
  Json j = Json::object();
  j["first_name"] = detail::or_null(n.first_name);
  j["last_name"] = detail::or_null(n.last_name);
  return j;
}

// Needs only the app's target, not a client, so it works for someone who cannot sign in. The
// challenge and the strength of the new password are checked first, so a weak password is refused
// before the code is sent.
std::expected<void, AppError> reset_password(const lib::App& app, std::string_view address, std::string_view challenge,
                                             std::string_view code, const kyv_base::SecretText& new_password) {
  auto id = kyv_client::personal::parse_hex_id(challenge);
  if (!id) return std::unexpected(AppError(kyv_client::ClientError::invalid("ask for a new code")));
  KYV_TRY_LET(target, app.target());
  KYV_TRY(check_strength(new_password, {std::string(address)}));
  // Address and code lose surrounding spaces, which are easily picked up when pasting. The new
  // password goes on exactly as given, because spaces in it are part of it.
  auto r = kyv_client::personal::reset_password(target, kyv_protocol::text::trim_unicode_space(address), *id,
                                                kyv_protocol::text::trim_unicode_space(code), new_password);
  if (!r) return std::unexpected(AppError(r.error()));
  return {};
}

// Checks the strength, asks for presence, then makes the change, so a weak password is refused
// before any prompt appears. The account's own address is passed to the strength rule as an input.
std::expected<void, AppError> change_password(const lib::App& app, const kyv_base::SecretText& current,
                                              const kyv_base::SecretText& new_password) {
  KYV_TRY_LET(client, app.client());
  auto account = client->account_config();
  if (!account) return std::unexpected(AppError(account.error()));
  KYV_TRY(check_strength(new_password, {account->get().email}));
  // Forced: a confirmation a moment ago must not let someone else change the password.
  auto present = client->present("change your password", true);
  if (!present) return std::unexpected(AppError(present.error()));
  // Whether the current password is right is not decided here; a refusal by the client comes back
  // as an error.
  auto r = client->change_password(current, new_password);
  if (!r) return std::unexpected(AppError(r.error()));
  return {};
}

std::expected<kyv_protocol::personal::AccountName, AppError> account_name(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  auto r = client->account_name();
  if (!r) return std::unexpected(AppError(r.error()));
  return std::move(*r);
}

// Returns the name as the client reports it after the change, not an echo of the arguments, so
// callers should show the returned value.
std::expected<kyv_protocol::personal::AccountName, AppError> set_account_name(const lib::App& app,
                                                                              std::string_view first,
                                                                              std::string_view last) {
  KYV_TRY_LET(client, app.client());
  auto r = client->set_account_name(first, last);
  if (!r) return std::unexpected(AppError(r.error()));
  return std::move(*r);
}

// Rates a password without refusing it. check_strength uses the same rule, so with equal inputs
// the rating shown and a later refusal agree.
email::PasswordStrength password_strength(std::string_view password, const std::vector<std::string>& inputs) {
  return email::password_strength(password, inputs);
}

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

// Passwords are read with secret rather than text, here and in the commands below, so they reach
// the typed functions as SecretText. Success carries no data and is answered with null.
Reply reset_password(const lib::App& app, const Json& args) {
  const detail::Args a("reset_password", args);
  KYV_TRY_LET(address, a.text("email"));
  KYV_TRY_LET(challenge, a.text("challenge"));
  KYV_TRY_LET(code, a.text("code"));
  KYV_TRY_LET(password, a.secret("newPassword"));
  KYV_TRY(personal::reset_password(app, address, challenge, code, password));
  return Json(nullptr);
}

// The new password is named "new" here but "newPassword" in reset_password; callers depend on both
// names.
Reply change_password(const lib::App& app, const Json& args) {
  const detail::Args a("change_password", args);
  KYV_TRY_LET(current, a.secret("current"));
  KYV_TRY_LET(password, a.secret("new"));
  KYV_TRY(personal::change_password(app, current, password));
  return Json(nullptr);
}

Reply account_name(const lib::App& app, const Json&) {
  KYV_TRY_LET(n, personal::account_name(app));
  return personal::name_json(n);
}

Reply set_account_name(const lib::App& app, const Json& args) {
  const detail::Args a("set_account_name", args);
  KYV_TRY_LET(first, a.text("first"));
  KYV_TRY_LET(last, a.text("last"));
  KYV_TRY_LET(n, personal::set_account_name(app, first, last));
  return personal::name_json(n);
}

namespace {

// The info supplies its own JSON text, which is parsed so that the reply holds an object and not a
// string with JSON inside. parse throws on malformed text, so this relies on to_json producing
// valid JSON.
Reply account_json(const kyv_client::personal::AccountInfo& info) { return Json::parse(info.to_json()); }

}  // namespace

Reply request_email_code(const lib::App& app, const Json& args) {
  const detail::Args a("request_email_code", args);
  KYV_TRY_LET(address, a.text("email"));
  KYV_TRY_LET(p, a.text("purpose"));
  KYV_TRY_LET(j, personal::request_email_code(app, address, p));
  return j;
}

Reply email_sign_up(lib::App& app, const Json& args) {
  const detail::Args a("email_sign_up", args);
  KYV_TRY_LET(form, a.record<personal::EmailForm>("form"));
  KYV_TRY_LET(reset, a.boolean("reset"));
  KYV_TRY_LET(replace, a.boolean("replace"));
  KYV_TRY_LET(info, personal::email_sign_up(app, form, reset, replace));
  return account_json(info);
}

// The arguments are decoded before the dialog opens, so a malformed call fails without showing
// one.
Reply email_restore(lib::App& app, Handle& handle, const Json& args) {
  const detail::Args a("email_restore", args);
  KYV_TRY_LET(form, a.record<personal::EmailForm>("form"));
  KYV_TRY_LET(recovery, a.secret("recoveryPassword"));
  KYV_TRY_LET(replace, a.boolean("replace"));
  KYV_TRY_LET(chosen, shell::dialog(handle, personal::backup_dialog()));
  // Closing the dialog without a choice is not an error: the answer is null, and no backup is
  // read.
  if (!chosen) return Json(nullptr);
  KYV_TRY_LET(info, personal::email_restore(app, form, *chosen, recovery, replace));
  return account_json(info);
}

Reply providers(const lib::App& app, const Json&) {
  KYV_TRY_LET(j, personal::providers(app));
  return j;
}

Reply sign_up(lib::App& app, const Json& args, kyv_client::login::UrlOpener opener) {
  const detail::Args a("sign_up", args);
  KYV_TRY_LET(issuer, a.opt_text("issuer"));
  KYV_TRY_LET(reset, a.boolean("reset"));
  KYV_TRY_LET(dev_user, a.opt_text("devUser"));
  KYV_TRY_LET(replace, a.boolean("replace"));
  // Neither choice involves a backup; keys from a backup come in through the restore command.
  auto keys = reset ? kyv_client::personal::KeyChoice::reset() : kyv_client::personal::KeyChoice::new_();
  KYV_TRY_LET(info, personal::sign_up_with(app, issuer, std::move(keys),
                                           lib::App::login_method(dev_user, std::move(opener), app.closing()), replace));
  return account_json(info);
}

// Provider counterpart of email_restore, with the same dialog and the same null when it is
// dismissed. The backup is read before sign_up_with, so a wrong password ends the call before the
// prompt to replace a setup and before the sign-up.
Reply restore(lib::App& app, Handle& handle, const Json& args, kyv_client::login::UrlOpener opener) {
  const detail::Args a("restore", args);
  KYV_TRY_LET(issuer, a.opt_text("issuer"));
  KYV_TRY_LET(password, a.secret("password"));
  KYV_TRY_LET(dev_user, a.opt_text("devUser"));
  KYV_TRY_LET(replace, a.boolean("replace"));
  KYV_TRY_LET(chosen, shell::dialog(handle, personal::backup_dialog()));
  if (!chosen) return Json(nullptr);
  auto method = lib::App::login_method(dev_user, std::move(opener), app.closing());
  KYV_TRY_LET(keys, kyv_client::personal::read_backup(*chosen, password));
  KYV_TRY_LET(info, personal::sign_up_with(app, issuer, kyv_client::personal::KeyChoice::restore(std::move(keys)),
                                           std::move(method), replace));
  return account_json(info);
}

Reply account(const lib::App& app, const Json&) {
  KYV_TRY_LET(info, personal::account(app));
  return account_json(info);
}

// Takes the window handle and views because signing out also closes the open views.
Reply sign_out(lib::App& app, Handle& handle, Views& views, const Json&) {
  KYV_TRY(personal::sign_out(app, handle, views));
  return Json(nullptr);
}

Reply requests(const lib::App& app, const Json&) {
  KYV_TRY_LET(j, personal::requests(app));
  return j;
}

// The reply is the request as it stands after the decision, in the same shape as the list entries
// except for file_name, which only requests adds.
Reply approve(const lib::App& app, const Json& args) {
  const detail::Args a("approve", args);
  KYV_TRY_LET(id, a.text("requestId"));
  KYV_TRY_LET(r, personal::approve(app, id));
  return personal::request_json(r);
}

Reply decline(const lib::App& app, const Json& args) {
  const detail::Args a("decline", args);
  KYV_TRY_LET(id, a.text("requestId"));
  KYV_TRY_LET(r, personal::decline(app, id));
  return personal::request_json(r);
}

// Answers with the path the user chose, or with null when the dialog is dismissed. The address in
// the app's state serves only to suggest a file name.
Reply save_backup(lib::App& app, Handle& handle, const Json& args) {
  const detail::Args a("save_backup", args);
  KYV_TRY_LET(password, a.secret("password"));
  KYV_TRY_LET(chosen, shell::dialog(handle, personal::save_backup_dialog(app.state().email)));
  if (!chosen) return Json(nullptr);
  KYV_TRY(personal::save_backup(app, *chosen, password));
  KYV_TRY_LET(j, detail::path_json(*chosen));
  return j;
}

// Needs no App, so a password can be rated before any account exists. Only the score, the verdict
// and the advice go back, not the password.
Reply password_strength(const Json& args) {
  const detail::Args a("password_strength", args);
  KYV_TRY_LET(password, a.secret("password"));
  KYV_TRY_LET(inputs, a.texts("inputs"));
  return personal::strength_json(personal::password_strength(password, inputs));
}

}  // namespace kyv_app::cmd
