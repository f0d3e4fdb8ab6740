#pragma once
// A valid company configuration pinned to the service double's registry key, and a scoped
// environment variable. For test binaries that link kyv_client. Test code only.
#include <cstdlib>
#include <optional>
#include <string>

#include "kyv_base/codec.hpp"
#include "kyv_client/config.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

inline kyv_client::ClientConfig company_config(std::string service_url = "https://svc.example") {
  const auto vk = service_double_keys().registry.verifying_key();
  kyv_client::ClientConfig c;
  c.service_url = std::move(service_url);
  c.registry_key = kyv_base::hex_encode(vk.fingerprint());
  c.registry_public = kyv_base::hex_encode(vk.to_vec());
  c.org_id = "acme";
  c.idp_issuer = "https://idp.example";
  c.idp_client_id = "kyv-desktop";
  return c;
}

// A personal account's configuration (bob@example.com) on the same registry; `dev` allows
// plain http to the loopback double (with KYV_DEV=1).
inline kyv_client::ClientConfig personal_config(std::string service_url = "https://svc.example", bool dev = false) {
  kyv_client::ClientConfig c = company_config(std::move(service_url));
  c.org_id = "u.bob";
  c.dev = dev;
  c.account = kyv_client::config::AccountConfig{"bob@example.com", "kyv-device/" + std::string(32, 'a'),
                                                std::string(32, 'b')};
  return c;
}

// Sets (or unsets) a variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kyv_testing
