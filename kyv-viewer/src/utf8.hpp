#pragma once
// Strict UTF-8 decoding, one scalar value at a time (no overlong forms, no surrogates).
#include <cstddef>
#include <string>
#include <string_view>
#include "kyv_base/utf8.hpp"

namespace kyv_viewer::utf8 {

struct Step {
  char32_t cp;      // the scalar value; meaningless when !ok
  std::size_t len;  // bytes consumed: the sequence, or 1 for an invalid lead byte
  bool ok;
};

inline Step next(std::string_view s, std::size_t i) noexcept {
  char32_t cp = 0;
  const std::size_t n = kyv_base::utf8::decode(s, i, cp);
  if (n == 0) return {0, 1, false};
  return {cp, n, true};
}

// Writes the encoding of a scalar value to `out`; gives its length (1 to 4).
inline std::size_t encode(char32_t cp, char out[4]) noexcept {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

inline void append(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, encode(cp, buf));
}

}  // namespace kyv_viewer::utf8
