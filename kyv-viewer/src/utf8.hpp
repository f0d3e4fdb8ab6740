#pragma once
// Strict UTF-8 decoding, one scalar value at a time (no overlong forms, no surrogates).
#include <cstddef>
#include <string>
#include <string_view>

namespace kyv_viewer::utf8 {

struct Step {
  char32_t cp;      // the scalar value; meaningless when !ok
  std::size_t len;  // bytes consumed: the sequence, or 1 for an invalid lead byte
  bool ok;
};

inline Step next(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t n;
  char32_t cp, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) n = 2, cp = c0 & 0x1F, min = 0x80;
  else if (c0 >= 0xE0 && c0 <= 0xEF) n = 3, cp = c0 & 0x0F, min = 0x800;
  else if (c0 >= 0xF0 && c0 <= 0xF4) n = 4, cp = c0 & 0x07, min = 0x10000;
  else return {0, 1, false};
  if (s.size() - i < n) return {0, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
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
