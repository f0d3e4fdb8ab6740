#pragma once
// Shared pieces of the client tests: a valid configuration pinned to the service double's
// registry key, a file's contents, and a scoped environment variable.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kyv_base/codec.hpp"
#include "kyv_client/config.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_client_test {

inline kyv_client::ClientConfig company_config(std::string service_url = "https://svc.example") {
  const auto vk = kyv_testing::service_double_keys().registry.verifying_key();
  kyv_client::ClientConfig c;
  c.service_url = std::move(service_url);
  c.registry_key = kyv_base::hex_encode(vk.fingerprint());
  c.registry_public = kyv_base::hex_encode(vk.to_vec());
  c.org_id = "acme";
  c.idp_issuer = "https://idp.example";
  c.idp_client_id = "kyv-desktop";
  return c;
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

}  // namespace kyv_client_test
