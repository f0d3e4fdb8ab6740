#pragma once
// The glyph table of the built-in font, written by tools/gen_font.cpp: per size, 224 glyphs
// (U+0020 to U+00FF) of cell height rows of cell width coverage bytes.
#include <cstdint>

namespace kyv_viewer::font::detail {

extern const std::uint8_t kGlyphs0[224 * 16 * 7];
extern const std::uint8_t kGlyphs1[224 * 20 * 9];
extern const std::uint8_t kGlyphs2[224 * 24 * 11];
extern const std::uint8_t kGlyphs3[224 * 32 * 14];

}  // namespace kyv_viewer::font::detail
