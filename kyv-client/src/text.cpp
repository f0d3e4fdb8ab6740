/*
 * Trims, escapes and measures text for display and for settings. The two UTF-8 walks, escaped and
 * lossy, share one decoder and take a length of zero as one bad byte, so they step past it instead
 * of stalling; debug_quoted wraps what escaped returns. No state is kept between calls.
 */
#include "text.hpp"

#include <fmt/format.h>

#include "kyv_base/utf8.hpp"

#include <cstdint>
#include <iterator>

namespace kyv_client::detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The result is a view into the caller's memory, so it lasts only as long as that text; input of
// white space alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string escaped(std::string_view s, bool (*also)(char32_t)) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // `also` may be null, so it is tested before the call; it can add characters to escape but
        // can't exempt a control character.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (also && also(cp)))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string debug_quoted(std::string_view s) { return "\"" + escaped(s) + "\""; }

std::string lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  double value = double(bytes) / 1000;
  std::size_t unit = 0;
  // Moved up where the rounding would show 1000 of a unit.
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  // 9960 bytes gives "10 KB" here, where one decimal would show "10.0 KB"; 999500 becomes 0.9995
  // in the loop and prints as "1.0 MB".
  if (value < 9.95) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

}  // namespace kyv_client::detail
