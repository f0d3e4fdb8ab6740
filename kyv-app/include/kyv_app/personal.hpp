#pragma once
// The personal account's password and name operations: resetting a forgotten password with an
// e-mailed code (no configuration needed), changing it on a signed-in device, reading and
// setting the names recipients see, and rating a password as it is typed. Passwords arrive
// and stay in wiping buffers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <optional>

#include "kyv_app/error.hpp"
#include "kyv_app/shell.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/personal_account.hpp"

namespace kyv_app::personal {

// The e-mail sign-up form as the interface sends it: an object, or an array of its six values
// in field order. The password is wiped with the value.
struct EmailForm {
  std::string email;
  kyv_base::SecretText password;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string challenge;
  std::string code;

  [[nodiscard]] static kyv_base::json::Result<EmailForm> read_json(const Json& v);
  // Invalid "ask for a new code" for a challenge that is not 32 hex digits once trimmed,
  // "enter your first and last name" for one name without the other.
  [[nodiscard]] std::expected<kyv_client::personal::EmailCredentials, AppError> credentials() const;
};

// "sign_up", "sign_in" or "reset_password" exactly, else Invalid "unknown code purpose".
[[nodiscard]] std::expected<kyv_client::personal::CodePurpose, AppError> purpose(std::string_view text);
// {"challenge": 32 lower-case hex digits, "expires_at"}.
[[nodiscard]] std::expected<Json, AppError> request_email_code(const lib::App& app, std::string_view email,
                                                               std::string_view purpose_text);
// The e-mail sign-up with these keys; replacing an existing configuration asks a forced
// prompt first. The object's client is rebuilt from the new configuration.
[[nodiscard]] std::expected<kyv_client::personal::AccountInfo, AppError> email_with(
    lib::App& app, const EmailForm& form, kyv_client::personal::KeyChoice keys, bool replace);
[[nodiscard]] std::expected<kyv_client::personal::AccountInfo, AppError> email_sign_up(lib::App& app,
                                                                                       const EmailForm& form,
                                                                                       bool reset, bool replace);
// The backup opens first: a wrong recovery password fails before the form is read.
[[nodiscard]] std::expected<kyv_client::personal::AccountInfo, AppError> email_restore(
    lib::App& app, const EmailForm& form, const std::filesystem::path& backup,
    const kyv_base::SecretText& recovery_password, bool replace);
// {"service_url", "dev", "providers": [{"name", "issuer"}]} of the object's service target.
[[nodiscard]] std::expected<Json, AppError> providers(const lib::App& app);
// A sign-up through the provider with this issuer (none: the first offered); replacing an
// existing configuration asks a forced prompt first. The object's client is rebuilt.
[[nodiscard]] std::expected<kyv_client::personal::AccountInfo, AppError> sign_up_with(
    lib::App& app, const std::optional<std::string>& issuer, kyv_client::personal::KeyChoice keys,
    kyv_client::LoginMethod method, bool replace);
[[nodiscard]] std::expected<kyv_client::personal::AccountInfo, AppError> account(const lib::App& app);
// Forced presence, then the keys and the configuration go; the client is dropped and every
// open view closed.
[[nodiscard]] std::expected<void, AppError> sign_out(lib::App& app, Handle& handle, Views& views);
// The request as the service wrote it: "kind", "request_id", "artifact_id", "requester",
// "requester_email" (or null), "requested_at", "expires_at".
Json request_json(const kyv_protocol::personal::ApprovalRequest& r);
// The pending requests about this account's files, each with "file_name" (the name this
// computer remembers for the file, or null) after its own keys.
[[nodiscard]] std::expected<Json, AppError> requests(const lib::App& app);
// A forced presence prompt every time, then the approval.
[[nodiscard]] std::expected<kyv_protocol::personal::ApprovalRequest, AppError> approve(const lib::App& app,
                                                                                      std::string_view request_id);
// No prompt.
[[nodiscard]] std::expected<kyv_protocol::personal::ApprovalRequest, AppError> decline(const lib::App& app,
                                                                                      std::string_view request_id);

// "kyv-{}.kyvbackup" with the address, its "." and "@" made "-", else "account".
std::string backup_file_name(const std::optional<std::string>& email);
// The save dialog for a backup of this address.
shell::Dialog save_backup_dialog(const std::optional<std::string>& email);
// The client writes the backup (forced presence, a new 0600 file); then it counts as produced.
[[nodiscard]] std::expected<void, AppError> save_backup(lib::App& app, const std::filesystem::path& path,
                                                        const kyv_base::SecretText& password);
// The dialog that chooses a backup to restore.
shell::Dialog backup_dialog();

// {"score", "ok", "feedback"}.
Json strength_json(const kyv_protocol::email_account::PasswordStrength& s);
// {"first_name", "last_name"}, absent names null.
Json name_json(const kyv_protocol::personal::AccountName& n);

// The challenge must be 32 hex digits (Invalid "ask for a new code"), then the target, then
// the new password's rating against the address; the address and code go trimmed, the
// password as typed, without authentication.
[[nodiscard]] std::expected<void, AppError> reset_password(const lib::App& app, std::string_view email,
                                                           std::string_view challenge, std::string_view code,
                                                           const kyv_base::SecretText& new_password);
// Rated against the configured account's address, then a forced presence prompt, then the
// signed change.
[[nodiscard]] std::expected<void, AppError> change_password(const lib::App& app,
                                                            const kyv_base::SecretText& current,
                                                            const kyv_base::SecretText& new_password);
[[nodiscard]] std::expected<kyv_protocol::personal::AccountName, AppError> account_name(const lib::App& app);
// Both names trimmed and checked, first name first.
[[nodiscard]] std::expected<kyv_protocol::personal::AccountName, AppError> set_account_name(const lib::App& app,
                                                                                            std::string_view first,
                                                                                            std::string_view last);
kyv_protocol::email_account::PasswordStrength password_strength(std::string_view password,
                                                                const std::vector<std::string>& inputs);

// ---- Sending to e-mail recipients

// The argument "req" of send_personal: an object (other keys ignored), or an array of the
// seven values in this order, the last three optional.
struct PersonalSendRequest {
  std::filesystem::path input;
  std::vector<std::string> to;
  bool require_approval = false;
  bool one_time = false;
  std::optional<std::int64_t> expires_at;
  bool view_only = false;
  bool allow_share_requests = false;

  [[nodiscard]] static kyv_base::json::Result<PersonalSendRequest> read_json(const Json& v);
};

// The directory's verified record of the address, as a contact; nothing stored, no prompt.
[[nodiscard]] std::expected<kyv_client::personal::Contact, AppError> lookup(const lib::App& app,
                                                                            std::string_view email);
// Sealed beside the input (never replacing a file), registered, then recorded as produced and
// its name remembered under its id.
[[nodiscard]] std::expected<kyv_client::personal::SendResult, AppError> send_personal(
    lib::App& app, const PersonalSendRequest& request);
// {"path", "artifact_id", "recipients", "rules", "expires_at", "protection"}.
[[nodiscard]] std::expected<Json, AppError> send_result_json(const kyv_client::personal::SendResult& r);

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

// Tasks. {"email", "challenge", "code", "newPassword"}; null.
[[nodiscard]] Reply reset_password(const lib::App& app, const Json& args);
// {"current", "new"}; null.
[[nodiscard]] Reply change_password(const lib::App& app, const Json& args);
[[nodiscard]] Reply account_name(const lib::App& app, const Json& args);
// {"first", "last"}.
[[nodiscard]] Reply set_account_name(const lib::App& app, const Json& args);
// Tasks. {"email", "purpose"}: CodeSent.
[[nodiscard]] Reply request_email_code(const lib::App& app, const Json& args);
// {"form", "reset", "replace"}: the account.
[[nodiscard]] Reply email_sign_up(lib::App& app, const Json& args);
// {"form", "recoveryPassword", "replace"}: the account, or null when no backup was chosen.
[[nodiscard]] Reply email_restore(lib::App& app, Handle& handle, const Json& args);
[[nodiscard]] Reply providers(const lib::App& app, const Json& args);
// {"issuer"?, "reset", "devUser"?, "replace"}: the account.
[[nodiscard]] Reply sign_up(lib::App& app, const Json& args, kyv_client::login::UrlOpener opener);
// {"issuer"?, "password", "devUser"?, "replace"}: the account, or null when no backup was chosen.
[[nodiscard]] Reply restore(lib::App& app, Handle& handle, const Json& args, kyv_client::login::UrlOpener opener);
[[nodiscard]] Reply account(const lib::App& app, const Json& args);
// Synchronous: null.
[[nodiscard]] Reply sign_out(lib::App& app, Handle& handle, Views& views, const Json& args);
[[nodiscard]] Reply requests(const lib::App& app, const Json& args);
// {"requestId"}: the answered request.
[[nodiscard]] Reply approve(const lib::App& app, const Json& args);
[[nodiscard]] Reply decline(const lib::App& app, const Json& args);
// A task; {"password"}: the backup's path, or null when the dialog was cancelled.
[[nodiscard]] Reply save_backup(lib::App& app, Handle& handle, const Json& args);
// Synchronous. {"password": text, "inputs": list of texts}.
[[nodiscard]] Reply password_strength(const Json& args);
// Tasks. {"email"}: the contact.
[[nodiscard]] Reply lookup(const lib::App& app, const Json& args);
// {"req"}: the send result.
[[nodiscard]] Reply send_personal(lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
