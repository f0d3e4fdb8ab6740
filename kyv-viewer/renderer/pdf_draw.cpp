/*
 * Renders a PDF page straight into the caller's buffer, then rewrites those pixels in place as
 * opaque RGBA. Tall pages go in horizontal bands, each a full poppler render shifted up by the
 * rows above it. A failed band turns the result false but the remaining bands are still drawn.
 */
#include "pdf_draw.hpp"

#include <algorithm>
#include <cstring>

#include <cairo.h>

namespace kyv_viewer::pdf_draw {

namespace {

constexpr std::uint32_t kMaxPixmapSide = 65535;
constexpr std::uint32_t kMaxBandRows = 32767;  // cairo's image surfaces stop at this height

}  // namespace

Drawing drawing_size(PopplerPage* page) {
  double w = 0, h = 0;
  poppler_page_get_size(page, &w, &h);
  return {float(w), float(h)};
}

std::uint32_t pixmap_side(float side, float scale) {
  const float px = side * scale;
  // Testing before the cast sends a NaN, negative or sub-pixel side to 1; 612 points at 1.5 gives
  // 918.
  return std::clamp<std::uint32_t>(px >= 1.0f ? std::uint32_t(px) : 1, 1, kMaxPixmapSide);
}

bool draw(PopplerPage* page, float scale, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
  const std::size_t stride = std::size_t(width) * 4;  // cairo's own stride for ARGB32 at this width
  bool whole = true;
  for (std::uint32_t top = 0; top < height; top += kMaxBandRows) {
    // A height of 40000 makes bands of 32767 and 7233 rows.
    const std::uint32_t rows = std::min(kMaxBandRows, height - top);
    std::uint8_t* band = rgba + std::size_t(top) * stride;
    std::memset(band, 0, std::size_t(rows) * stride);  // transparent, as a new surface is
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(band, CAIRO_FORMAT_ARGB32, int(width), int(rows), int(stride));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      std::memset(band, 255, std::size_t(rows) * stride);
      whole = false;
      continue;
    }
    cairo_t* cr = cairo_create(surface);
    // Translating before scaling keeps the shift in pixels; the other way round, top would be
    // multiplied by scale.
    cairo_translate(cr, 0, -double(top));
    cairo_scale(cr, scale, scale);
    poppler_page_render(page, cr);
    whole = whole && cairo_status(cr) != CAIRO_STATUS_NO_MEMORY;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);

    // Premultiplied ARGB in native words, turned in place into RGBA over white.
    for (std::size_t i = 0, n = std::size_t(rows) * width; i < n; ++i) {
      std::uint8_t* p = band + i * 4;
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      // Half-transparent red 0x80800000 has alpha 128, so white is 127 and the pixel becomes 255,
      // 127, 127.
      const std::uint32_t white = 255 - (v >> 24);
      p[0] = std::uint8_t(std::min<std::uint32_t>(255, ((v >> 16) & 0xFF) + white));
      p[1] = std::uint8_t(std::min<std::uint32_t>(255, ((v >> 8) & 0xFF) + white));
      p[2] = std::uint8_t(std::min<std::uint32_t>(255, (v & 0xFF) + white));
      p[3] = 255;
    }
  }
  return whole;
}

}  // namespace kyv_viewer::pdf_draw
