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
