/*
 * Parses JSON while a callback watches the parser's events, and turns a repeated member or a
 * syntax error into an error text. Exceptions used inside do not leave parse_strict for these two
 * cases.
 */
#include "strict_json.hpp"

#include <set>
#include <vector>
#include <fmt/format.h>

namespace kyv_oidc::detail {
namespace {

// Thrown from the callback to abandon the parse at once, carrying the repeated name to the
// handler.
struct Duplicate {
  std::string key;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the rest.
std::string strip_prefix(const char* what) {
  std::string s = what;
  if (!s.empty() && s.front() == '[') {
    auto end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // One set of names per open object, innermost last. In {"a":{"a":1}} the two names land in
  // different sets and pass; {"a":1,"a":2} fails on the second.
  std::vector<std::set<std::string>> seen;
  auto cb = [&seen](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start: seen.emplace_back(); break;
      case E::object_end: seen.pop_back(); break;
      case E::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) throw Duplicate{parsed.get<std::string>()};
        break;
      default: break;
    }
    // True keeps the parsed value; false would drop it from the result.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const Duplicate& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(strip_prefix(e.what()));
  }
}

}  // namespace kyv_oidc::detail
