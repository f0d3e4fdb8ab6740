/*
 * Draws a line of text into a canvas of one coverage byte per pixel, taking fixed-size cells from
 * the built-in glyph tables and clipping them at the right and bottom edges.
 */
#include "kyv_viewer/font.hpp"

#include <algorithm>

#include "font_glyphs.hpp"
#include "utf8.hpp"

namespace kyv_viewer::font {

namespace {

constexpr const std::uint8_t* kTables[4] = {detail::kGlyphs0, detail::kGlyphs1, detail::kGlyphs2,
                                            detail::kGlyphs3};

}  // namespace

void draw(std::span<std::uint8_t> canvas, std::size_t canvas_width, std::size_t x, std::size_t y,
          std::string_view text, unsigned size) {
  if (text.empty() || size > 3) return;
  const std::size_t cw = kSizes[size].cell_width, ch = kSizes[size].cell_height;
  // The height follows from the span's length, so an incomplete last row is left out.
  const std::size_t canvas_height = canvas.size() / std::max<std::size_t>(canvas_width, 1);
  if (y >= canvas_height) return;
  const std::size_t rows = std::min(ch, canvas_height - y);
  std::size_t col = x;
  for (std::size_t at = 0; at < text.size() && col < canvas_width; col += cw) {
    const utf8::Step st = utf8::next(text, at);
    at += st.len;
    // Malformed UTF-8, control characters below U+0020 and anything above U+00FF become '?', which
    // keeps the glyph index within 0 to 223.
    const char32_t cp = st.ok && st.cp >= 0x20 && st.cp <= 0xFF ? st.cp : U'?';
    const std::uint8_t* glyph = kTables[size] + (cp - 0x20) * cw * ch;
    const std::size_t cols = std::min(cw, canvas_width - col);
    for (std::size_t j = 0; j < rows; ++j) {
      std::uint8_t* dst = canvas.data() + (y + j) * canvas_width + col;
      const std::uint8_t* src = glyph + j * cw;
      // The larger value wins, so overlapping text never weakens coverage already there.
      for (std::size_t k = 0; k < cols; ++k) dst[k] = std::max(dst[k], src[k]);
    }
    if (canvas_width - col < cw) break;  // the next cell starts past the edge
  }
}

}  // namespace kyv_viewer::font
