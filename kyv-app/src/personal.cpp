#include "kyv_app/personal.hpp"

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "text.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_app::personal {

namespace email = kyv_protocol::email_account;

namespace {

// A password the rule refuses, with its advice.
std::expected<void, AppError> check_strength(std::string_view password, const std::vector<std::string>& inputs) {
  const auto s = email::password_strength(password, inputs);
  if (s.ok) return {};
  std::string text;
  for (const auto& f : s.feedback) text += (text.empty() ? "" : " ") + f;
  return std::unexpected(AppError(kyv_client::ClientError::invalid("choose a stronger password: " + text)));
}

}  // namespace

Json strength_json(const email::PasswordStrength& s) {
  Json j = Json::object();
  j["score"] = s.score;
  j["ok"] = s.ok;
  j["feedback"] = s.feedback;
  return j;
}

Json name_json(const kyv_protocol::personal::AccountName& n) {
  Json j = Json::object();
  j["first_name"] = detail::or_null(n.first_name);
  j["last_name"] = detail::or_null(n.last_name);
  return j;
}

std::expected<void, AppError> reset_password(const lib::App& app, std::string_view address, std::string_view challenge,
                                             std::string_view code, const kyv_base::SecretText& new_password) {
  auto id = kyv_client::personal::parse_hex_id(challenge);
  if (!id) return std::unexpected(AppError(kyv_client::ClientError::invalid("ask for a new code")));
  KYV_TRY_LET(target, app.target());
  KYV_TRY(check_strength(new_password, {std::string(address)}));
  auto r = kyv_client::personal::reset_password(target, kyv_protocol::text::trim_unicode_space(address), *id,
                                                kyv_protocol::text::trim_unicode_space(code), new_password);
  if (!r) return std::unexpected(AppError(r.error()));
  return {};
}

std::expected<void, AppError> change_password(const lib::App& app, const kyv_base::SecretText& current,
                                              const kyv_base::SecretText& new_password) {
  KYV_TRY_LET(client, app.client());
  auto account = client->account_config();
  if (!account) return std::unexpected(AppError(account.error()));
  KYV_TRY(check_strength(new_password, {account->get().email}));
  // Forced: a confirmation a moment ago must not let someone else change the password.
  auto present = client->present("change your password", true);
  if (!present) return std::unexpected(AppError(present.error()));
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

std::expected<kyv_protocol::personal::AccountName, AppError> set_account_name(const lib::App& app,
                                                                              std::string_view first,
                                                                              std::string_view last) {
  KYV_TRY_LET(client, app.client());
  auto r = client->set_account_name(first, last);
  if (!r) return std::unexpected(AppError(r.error()));
  return std::move(*r);
}

email::PasswordStrength password_strength(std::string_view password, const std::vector<std::string>& inputs) {
  return email::password_strength(password, inputs);
}

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

Reply reset_password(const lib::App& app, const Json& args) {
  const detail::Args a("reset_password", args);
  KYV_TRY_LET(address, a.text("email"));
  KYV_TRY_LET(challenge, a.text("challenge"));
  KYV_TRY_LET(code, a.text("code"));
  KYV_TRY_LET(password, a.secret("newPassword"));
  KYV_TRY(personal::reset_password(app, address, challenge, code, password));
  return Json(nullptr);
}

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

Reply password_strength(const Json& args) {
  const detail::Args a("password_strength", args);
  KYV_TRY_LET(password, a.secret("password"));
  KYV_TRY_LET(inputs, a.texts("inputs"));
  return personal::strength_json(personal::password_strength(password, inputs));
}

}  // namespace kyv_app::cmd
