#pragma once
// Character-level helpers shared by the readers of key files and manifests.
#include <cstddef>
#include <string_view>

namespace kyv_core::detail {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length, or 0 when s[i] does not
// start a well-formed one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// The value of a hex digit of either case, or -1.
int hex_digit(char c) noexcept;

}  // namespace kyv_core::detail
