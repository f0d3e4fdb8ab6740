/*
 * Supplies the service URL and registry fingerprint fixed at build time, and reads the environment
 * through a lookup function passed in as a value.
 */
#include "kyv_client/defaults.hpp"

#include <cstdlib>

#ifndef KYV_DEFAULT_SERVICE_URL
#error "KYV_DEFAULT_SERVICE_URL must be set by the build"
#endif
#ifndef KYV_DEFAULT_REGISTRY_FINGERPRINT
#error "KYV_DEFAULT_REGISTRY_FINGERPRINT must be set by the build"
#endif

namespace kyv_client::defaults {

const Builtins& builtins() {
  static const Builtins b{KYV_DEFAULT_SERVICE_URL, KYV_DEFAULT_REGISTRY_FINGERPRINT};
  return b;
}

const Environment& process_environment() {
  static const Environment env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // An unset variable gives nullopt; one set to nothing gives an empty string.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return env;
}

bool process_dev_mode(const Environment& env) {
  auto v = env("KYV_DEV");
  // Exact match: "true" or "01" leaves it off.
  return v && *v == "1";
}

}  // namespace kyv_client::defaults
