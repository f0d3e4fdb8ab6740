#pragma once
// Checks the signed-in user's own password through PAM, with the project's PAM service.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyv_client::platform::pam {

struct Options {
  std::string service = "kyv-desktop";
  // A folder of service files used instead of the system's (/etc/pam.d, /usr/lib/pam.d).
  std::optional<std::filesystem::path> confdir;
  // Refuse up front when the account has no usable password (locked, or empty).
  bool require_account_password = true;
};

enum class Outcome {
  Accepted,
  Refused,      // wrong password
  Unavailable,  // no PAM service file, or PAM or its helper failed
  NoPassword,   // the account has no usable password
};

// Whether a prompt can be offered at all: Unavailable without the service file, NoPassword
// for an account without a usable password; Accepted otherwise.
Outcome preflight(const Options& options, std::string_view user);
// Runs the service's auth stack for `user`, answering its password prompts with `password`.
Outcome check_password(const Options& options, std::string_view user, std::string_view password);
// The name of the current process's user (its real uid), or none.
std::optional<std::string> current_user();

}  // namespace kyv_client::platform::pam
