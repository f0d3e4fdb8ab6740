#pragma once
// E-mail accounts: the code exchange that proves an address, sign-up and sign-in with a
// password, password reset and change; and the local checks of names and passwords that run
// before any of them is sent.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"

namespace kyv_protocol::email_account {

namespace json = kyv_base::json;

using Challenge = std::array<std::uint8_t, 16>;

enum class CodePurpose : std::uint8_t { SignUp, SignIn, ResetPassword };
enum class KeyMode : std::uint8_t { Keep, Reset };

// Body of POST /v1/auth/email/code.
struct EmailCodeRequest {
  std::string email;
  CodePurpose purpose = CodePurpose::SignUp;
  void write_json(json::RecordWriter& w) const;
};

// Its answer: both keys required, nothing else allowed.
struct EmailCodeResponse {
  Challenge challenge{};
  std::int64_t expires_at = 0;
  [[nodiscard]] static json::Result<EmailCodeResponse> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const EmailCodeResponse&) const = default;
};

// Body of POST /v1/accounts/email (sign-up with names, sign-in without).
struct EmailAccountRequest {
  Challenge challenge{};
  std::string code;
  std::string email;
  std::string password;
  std::optional<std::string> first_name;  // left out when absent, never null
  std::optional<std::string> last_name;
  kyv_base::Bytes signing_public;
  kyv_base::Bytes kem_public;
  KeyMode keys = KeyMode::Keep;
  void write_json(json::RecordWriter& w) const;
};

// Body of POST /v1/auth/email/reset.
struct PasswordResetRequest {
  Challenge challenge{};
  std::string code;
  std::string email;
  std::string new_password;
  void write_json(json::RecordWriter& w) const;
};

// Body of POST /v1/me/password.
struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
  void write_json(json::RecordWriter& w) const;
};

struct PasswordStrength {
  std::uint8_t score = 0;  // 0 to 4
  bool ok = false;
  std::vector<std::string> feedback;  // most important first
  void write_json(json::RecordWriter& w) const;
  bool operator==(const PasswordStrength&) const = default;
};

inline constexpr std::size_t kMinPasswordChars = 12;
inline constexpr std::size_t kMaxPasswordChars = 128;

// A person's first or last name: 1 to 64 code points once trimmed, without control
// characters and without '"', '<', '>', '@' or '\'.
bool valid_name(std::string_view name);

// Rates a password with the zxcvbn estimator and our own rules. `user_inputs` are texts the
// password should not be built from (e-mail address, first and last name). Never fails.
PasswordStrength password_strength(std::string_view password, const std::vector<std::string>& user_inputs);

}  // namespace kyv_protocol::email_account

template <>
struct kyv_base::json::EnumNames<kyv_protocol::email_account::CodePurpose> {
  static constexpr std::array<std::string_view, 3> names{"sign_up", "sign_in", "reset_password"};
};
template <>
struct kyv_base::json::EnumNames<kyv_protocol::email_account::KeyMode> {
  static constexpr std::array<std::string_view, 2> names{"keep", "reset"};
};
