#pragma once
// The personal account's password and name operations: resetting a forgotten password with an
// e-mailed code (no configuration needed), changing it on a signed-in device, reading and
// setting the names recipients see, and rating a password as it is typed. Passwords arrive
// and stay in wiping buffers.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/personal_account.hpp"

namespace kyv_app::personal {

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

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

// Tasks. {"email", "challenge", "code", "newPassword"}; null.
[[nodiscard]] Reply reset_password(const lib::App& app, const Json& args);
// {"current", "new"}; null.
[[nodiscard]] Reply change_password(const lib::App& app, const Json& args);
[[nodiscard]] Reply account_name(const lib::App& app, const Json& args);
// {"first", "last"}.
[[nodiscard]] Reply set_account_name(const lib::App& app, const Json& args);
// Synchronous. {"password": text, "inputs": list of texts}.
[[nodiscard]] Reply password_strength(const Json& args);

}  // namespace kyv_app::cmd
