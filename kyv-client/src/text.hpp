#pragma once
// Small text helpers of the client.
#include <cstdint>
#include <string>
#include <string_view>

namespace kyv_client::detail {

// ASCII white space, as the configuration and environment rules trim it.
std::string_view trim(std::string_view s);
inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The text in quotes with quotes, backslashes and control characters escaped ("a\"b",
// "\u{7f}"), as error messages show a value that was refused.
std::string debug_quoted(std::string_view s);
// The same escapes without the quotes; `also` names further characters shown as "\u{..}".
std::string escaped(std::string_view s, bool (*also)(char32_t) = nullptr);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view s);
// A size in decimal units as people read it: "812 bytes", "1.0 GB", "200 MB" (one decimal
// below 10).
std::string size_text(std::uint64_t bytes);

}  // namespace kyv_client::detail
