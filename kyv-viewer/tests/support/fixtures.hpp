#pragma once
// Documents made at test time with the libraries' own encoders: PDFs through cairo's PDF
// surface, images through libpng, libjpeg, giflib and libwebp.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kyv_base/bytes.hpp"

namespace fixtures {

using kyv_base::Bytes;

// Draws one page of a PDF; the context is cairo's, in points.
using PageDrawer = std::function<void(void* cairo, int page)>;

// A PDF of `pages` pages of w x h points; `draw` paints each page (none: blank pages).
Bytes pdf(int pages, double w, double h, const PageDrawer& draw = {});
// A PDF of `pages` pages of Letter size, each a page of running text in a sans-serif font.
Bytes text_pdf(int pages);
// A PDF whose opening needs a user password.
Bytes encrypted_pdf();
// A well-formed PDF with an empty page tree.
Bytes pageless_pdf();
// Two Letter pages. The first draws form 1, where form i draws form i + 1 twice, `depth` forms
// deep; the second holds a blue square of 200 points at (100, 100).
Bytes nested_forms_pdf(int depth);
// Two Letter pages: the first filled by an RGB image of side x side pixels, all zero, deflated;
// the second as in nested_forms_pdf.
Bytes zero_image_pdf(std::uint32_t side);
// Cairo helper for drawers: a filled rectangle in an RGBA colour (0..1).
void fill_rect(void* cairo, double x, double y, double w, double h, double r, double g, double b, double a = 1);

// Straight RGBA pixels of w x h.
struct Picture {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::uint8_t> rgba;
  static Picture solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t a = 255);
  static Picture photo(std::uint32_t w, std::uint32_t h);  // smooth gradients and some detail
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &rgba[(std::size_t(y) * w + x) * 4]; }
};

Bytes png(const Picture& p);
// Only the signature, IHDR (8-bit RGBA) and IEND: the size can be read, the pixels cannot.
Bytes png_header_only(std::uint32_t w, std::uint32_t h);
Bytes jpeg(const Picture& p, int quality = 90);
// A CMYK JPEG of one ink colour; `adobe` writes an Adobe marker with inverted samples.
Bytes jpeg_cmyk(std::uint32_t w, std::uint32_t h, const std::uint8_t cmyk[4], bool adobe);

struct GifFrame {
  std::uint32_t left = 0, top = 0, w = 0, h = 0;
  std::vector<std::uint8_t> indexes;  // w * h, top row first
  bool interlaced = false;            // rows stored in the four passes of an interlaced GIF
};
// A GIF of the logical size w x h with a 4-colour palette (black, red, green, blue) and the
// given frames; index `transparent` (or none, -1) is see-through in every frame.
Bytes gif(std::uint32_t w, std::uint32_t h, const std::vector<GifFrame>& frames, int transparent = -1);
Bytes webp(const Picture& p, bool lossless = true);
// An animated WebP with the given frames, each the full canvas.
Bytes webp_animated(const std::vector<Picture>& frames);
Bytes bmp(std::uint32_t w, std::uint32_t h);

}  // namespace fixtures
