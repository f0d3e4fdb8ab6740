#pragma once
// The service endpoint built into the program, and the environment that may replace it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kyv_client::defaults {

// Build settings: the default service address (https, port 8443, no path) and the pinned
// fingerprint of that service's registry key (64 lower-case hex digits).
struct Builtins {
  std::string_view service_url;
  std::string_view registry_fingerprint;
};
const Builtins& builtins();

// Looks a variable up: its bytes, or none when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
const Environment& process_environment();

// Whether the process runs in development mode: KYV_DEV is exactly "1".
bool process_dev_mode(const Environment& env = process_environment());

}  // namespace kyv_client::defaults
