#pragma once
// Readings of the commands' replies and a sign-in that never reaches a browser, for the
// application tests.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "kyv_app/error.hpp"
#include "kyv_client/login.hpp"

namespace kyv_app_test {

// "kind: message" of a failed command, "arg: ..." for a refused argument, or "no error".
template <class T>
std::string error_of(const std::expected<T, kyv_app::CommandError>& r) {
  if (r) return "no error";
  if (auto* e = r.error().app_error()) return std::string(e->kind_name()) + ": " + e->message();
  return "arg: " + r.error().arg_error()->message;
}

// The keys of an object in their order.
inline std::vector<std::string> keys_of(const kyv_app::Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// An opener that fails as a machine without a browser does.
inline kyv_client::login::UrlOpener no_browser() {
  return [](const std::string&) -> std::optional<std::string> { return "no browser in tests"; };
}

}  // namespace kyv_app_test
