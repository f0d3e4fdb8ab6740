#pragma once
// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace kyv_base::utf8 {

// The length (1 to 4) of the well-formed sequence that starts at s[i], with its code point in
// cp; 0 (cp unspecified) when s[i] starts none. Requires i < s.size().
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// True when the whole of s is well-formed.
bool valid(std::string_view s) noexcept;

}  // namespace kyv_base::utf8
