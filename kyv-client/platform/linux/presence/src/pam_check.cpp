/*
 * Checks a password by running a PAM service's auth stack and reduces PAM's result codes to four
 * outcomes. check_password gives PAM a callback and a pointer to a Conversation on its own stack;
 * while pam_authenticate runs, PAM calls converse for the answers. preflight starts no PAM
 * transaction and looks only at the service file and the account's password field, so a caller can
 * learn beforehand whether a prompt makes sense.
 */
#include "kyv_client/platform/pam_check.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kyv_base/bytes.hpp"

namespace kyv_client::platform::pam {
namespace {

// Holds views only, so the caller's strings must outlive the PAM transaction.
struct Conversation {
  std::string_view user;
  std::string_view password;
};

// Uses malloc because PAM releases answers with free, and adds the terminator that a string_view
// need not have.
char* copy_of(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

// Answers hidden prompts with the password and shown ones with the user name; messages are
// acknowledged. PAM frees the answers (its modules wipe the password answer).
int converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* c = static_cast<const Conversation*>(data);
  // Zeroed, so entries for plain messages keep a null answer and the cleanup below can tell which
  // ones were filled.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: out[i].resp = copy_of(c->password); break;
      case PAM_PROMPT_ECHO_ON: out[i].resp = copy_of(c->user); break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;
      default:
        // On an error PAM takes no answers, so those already made are wiped and freed here:
        // failing at i = 2 releases entries 0 and 1.
        for (int k = 0; k < i; ++k) {
          if (out[k].resp) {
            kyv_base::cleanse(out[k].resp, std::strlen(out[k].resp));
            std::free(out[k].resp);
          }
        }
        std::free(out);
        return PAM_CONV_ERR;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

bool service_file_exists(const Options& o) {
  std::error_code ec;
  // A given confdir replaces the system folders. With the error code overload, a folder that can't
  // be examined counts as having no file instead of throwing.
  if (o.confdir) return std::filesystem::is_regular_file(*o.confdir / o.service, ec);
  for (const char* dir : {"/etc/pam.d", "/usr/lib/pam.d"})
    if (std::filesystem::is_regular_file(std::filesystem::path(dir) / o.service, ec)) return true;
  return false;
}

// Only the first character matters for a lock mark: "!abc" is unusable although text follows it.
bool unusable_hash(const char* h) { return !h || !*h || *h == '!' || *h == '*'; }

// What can be known without privileges: the passwd entry, and the shadow entry where it can
// be read. Unknown stays usable and PAM decides.
bool has_usable_password(std::string_view user) {
  const std::string name(user);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user gives return value 0 with a null result, so both are checked.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  // "x" means the hash is kept in the shadow file; any other value is judged directly.
  if (std::strcmp(pw.pw_passwd, "x") != 0) return !unusable_hash(pw.pw_passwd);
  spwd sp{};
  spwd* sfound = nullptr;
  // Reuses buf, which overwrites the strings pw points to, so pw must not be read after this call.
  if (::getspnam_r(name.c_str(), &sp, buf.data(), buf.size(), &sfound) != 0 || !sfound) return true;
  return !unusable_hash(sp.sp_pwdp);
}

}  // namespace

std::optional<std::string> current_user() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(pw.pw_name);
}

Outcome preflight(const Options& options, std::string_view user) {
  // Without its own file PAM would fall back to the "other" service: refuse instead.
  if (!service_file_exists(options)) return Outcome::Unavailable;
  if (options.require_account_password && !has_usable_password(user)) return Outcome::NoPassword;
  return Outcome::Accepted;
}

Outcome check_password(const Options& options, std::string_view user, std::string_view password) {
  if (!service_file_exists(options)) return Outcome::Unavailable;
  Conversation c{user, password};
  const pam_conv conv{&converse, &c};
  pam_handle_t* h = nullptr;
  const std::string name(user);
  const std::string confdir = options.confdir ? options.confdir->string() : std::string();
  int rc = ::pam_start_confdir(options.service.c_str(), name.c_str(), &conv, options.confdir ? confdir.c_str() : nullptr,
                               &h);
  if (rc != PAM_SUCCESS) {
    if (h) ::pam_end(h, rc);
    return Outcome::Unavailable;
  }
  // The flag makes an account with an empty password fail instead of being accepted.
  rc = ::pam_authenticate(h, PAM_DISALLOW_NULL_AUTHTOK);
  ::pam_end(h, rc);
  switch (rc) {
    case PAM_SUCCESS: return Outcome::Accepted;
    case PAM_AUTH_ERR:
    case PAM_MAXTRIES:
    case PAM_PERM_DENIED: return Outcome::Refused;
    case PAM_USER_UNKNOWN:
    case PAM_CRED_INSUFFICIENT:
    case PAM_AUTHTOK_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD: return Outcome::NoPassword;
    // Everything not listed, such as PAM_AUTHINFO_UNAVAIL, is reported as a failure of PAM and not
    // as a wrong password.
    default: return Outcome::Unavailable;
  }
}

}  // namespace kyv_client::platform::pam
