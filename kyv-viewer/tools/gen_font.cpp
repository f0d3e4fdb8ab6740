// Writes the glyph table of the built-in bitmap font (src/font_glyphs.cpp) from DejaVu Sans Mono:
// four cell sizes, 224 grey-level glyphs each for U+0020 to U+00FF. Run by hand when the font
// changes; the output is committed and the build never reads a font file.
//   kyv_viewer_gen_font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf kyv-viewer/src/font_glyphs.cpp
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Cell {
  int width;
  int height;
  int cap_top;   // first row of a capital
  int baseline;  // last row above the baseline
};
constexpr Cell kCells[4] = {{7, 16, 3, 10}, {9, 20, 4, 13}, {11, 24, 5, 16}, {14, 32, 6, 22}};

bool substituted(unsigned cp) { return (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD; }

constexpr const char* kLicence = R"(// Glyph shapes rasterised from DejaVu Sans Mono (fonts-dejavu-core) by tools/gen_font.cpp.
// Do not edit; run the generator again instead.
//
// Copyright (c) 2003 by Bitstream, Inc. All Rights Reserved. Bitstream Vera is a trademark of
// Bitstream, Inc. DejaVu changes are in public domain.
//
// Permission is hereby granted, free of charge, to any person obtaining a copy of the fonts
// accompanying this license ("Fonts") and associated documentation files (the "Font Software"),
// to reproduce and distribute the Font Software, including without limitation the rights to use,
// copy, merge, publish, distribute, and/or sell copies of the Font Software, and to permit persons
// to whom the Font Software is furnished to do so, subject to the following conditions:
//
// The above copyright and trademark notices and this permission notice shall be included in all
// copies of one or more of the Font Software typefaces.
//
// The Font Software may be modified, altered, or added to, and in particular the designs of
// glyphs or characters in the Fonts may be modified and additional glyphs or characters may be
// added to the Fonts, only if the fonts are renamed to names not containing either the words
// "Bitstream" or the word "Vera".
//
// This License becomes null and void to the extent applicable to Fonts or Font Software that has
// been modified and is distributed under the "Bitstream Vera" names.
//
// The Font Software may be sold as part of a larger software package but no copy of one or more
// of the Font Software typefaces may be sold by itself.
//
// THE FONT SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,
// INCLUDING BUT NOT LIMITED TO ANY WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE
// AND NONINFRINGEMENT OF COPYRIGHT, PATENT, TRADEMARK, OR OTHER RIGHT. IN NO EVENT SHALL
// BITSTREAM OR THE GNOME FOUNDATION BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY,
// INCLUDING ANY GENERAL, SPECIAL, INDIRECT, INCIDENTAL, OR CONSEQUENTIAL DAMAGES, WHETHER IN AN
// ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF THE USE OR INABILITY TO USE THE FONT
// SOFTWARE OR FROM OTHER DEALINGS IN THE FONT SOFTWARE.
//
// Except as contained in this notice, the names of Gnome, the Gnome Foundation, and Bitstream
// Inc., shall not be used in advertising or otherwise to promote the sale, use or other dealings
// in this Font Software without prior written authorization from the Gnome Foundation or
// Bitstream Inc., respectively. For further information, contact: fonts at gnome dot org.
)";

// Renders one glyph into a cell with the baseline below row `cell.baseline`.
bool render(FT_Face face, unsigned cp, const Cell& cell, double advance_px, std::vector<std::uint8_t>& out) {
  out.assign(std::size_t(cell.width * cell.height), 0);
  if (cp == 0x20) return true;
  if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT)) return false;
  const FT_Bitmap& bm = face->glyph->bitmap;
  const int x0 = int((cell.width - advance_px) / 2 + 0.5) + face->glyph->bitmap_left;
  const int y0 = cell.baseline + 1 - face->glyph->bitmap_top;
  for (unsigned r = 0; r < bm.rows; ++r)
    for (unsigned c = 0; c < bm.width; ++c) {
      const int x = x0 + int(c), y = y0 + int(r);
      if (x < 0 || y < 0 || x >= cell.width || y >= cell.height) continue;
      auto& dst = out[std::size_t(y * cell.width + x)];
      dst = std::max(dst, bm.buffer[r * unsigned(bm.pitch) + c]);
    }
  return true;
}

// Capital height in rows of the rendered 'H' at the face's current size.
int cap_rows(FT_Face face) {
  if (FT_Load_Char(face, 'H', FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT)) return -1;
  return int(face->glyph->bitmap.rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <DejaVuSansMono.ttf> <font_glyphs.cpp>\n", argv[0]);
    return 2;
  }
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::string src = kLicence;
  src += "#include \"font_glyphs.hpp\"\n\nnamespace kyv_viewer::font::detail {\n";
  for (int s = 0; s < 4; ++s) {
    const Cell& cell = kCells[s];
    const int want_cap = cell.baseline - cell.cap_top + 1;
    // The largest size, in 1/64 pixel steps, whose 'H' fills exactly the capital rows and whose
    // advance still fits the cell: the widest strokes the cell allows.
    int size64 = 0;
    for (int t = 64 * 4; t < 64 * 64; ++t) {
      FT_Set_Char_Size(face, 0, t, 72, 72);
      if (cap_rows(face) > want_cap) break;
      FT_Load_Char(face, 'M', FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT);
      if (cap_rows(face) == want_cap && face->glyph->advance.x <= 64 * cell.width) size64 = t;
    }
    if (size64 == 0) {
      std::fprintf(stderr, "no size fits cell %d\n", s);
      return 1;
    }
    FT_Set_Char_Size(face, 0, size64, 72, 72);
    FT_Load_Char(face, 'M', FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT);
    const double advance_px = double(face->glyph->advance.x) / 64.0;
    std::fprintf(stderr, "size %d: %.3f px em, cap %d rows, advance %.2f px in a %d px cell\n", s, size64 / 64.0,
                 cap_rows(face), advance_px, cell.width);

    std::vector<std::uint8_t> question, glyph;
    render(face, '?', cell, advance_px, question);
    src += "\nconst std::uint8_t kGlyphs" + std::to_string(s) + "[224 * " + std::to_string(cell.height) + " * " +
           std::to_string(cell.width) + "] = {\n";
    for (unsigned cp = 0x20; cp <= 0xFF; ++cp) {
      if (substituted(cp)) glyph = question;
      else if (!render(face, cp, cell, advance_px, glyph)) {
        std::fprintf(stderr, "no glyph for U+%04X\n", cp);
        return 1;
      }
      char note[32];
      std::snprintf(note, sizeof note, "    // U+%04X\n", cp);
      src += note;
      for (int r = 0; r < cell.height; ++r) {
        src += "    ";
        for (int c = 0; c < cell.width; ++c) src += std::to_string(glyph[std::size_t(r * cell.width + c)]) + ",";
        src += "\n";
      }
    }
    src += "};\n";
  }
  src += "\n}  // namespace kyv_viewer::font::detail\n";
  std::ofstream(argv[2], std::ios::binary | std::ios::trunc) << src;
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return 0;
}
