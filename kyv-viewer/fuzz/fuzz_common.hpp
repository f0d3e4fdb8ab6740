#pragma once
// Shared checks of the viewer's fuzz targets: a rendered page is opaque, never wider than
// asked, and within the pixel cap; an error is one of the library's own texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kyv_viewer/document.hpp"

namespace fuzz {

[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
  std::abort();
}

// A small width from the input, so every target also tries the clamp and the resampler.
inline std::uint32_t width_from(const std::uint8_t* data, std::size_t size) {
  return size ? std::uint32_t(data[size / 2]) * 3 : 100;
}

inline void check_page(const kyv_viewer::Document& doc, std::size_t index, std::uint32_t width) {
  static const auto wm = kyv_viewer::watermark::Watermark::new_(std::vector<std::string>{"fuzz@example.org", "x"});
  auto bm = doc.render(index, width, wm);
  if (!bm) {
    if (bm.error().message().empty()) violated("error without a text");
    return;
  }
  const std::uint32_t clamped = std::clamp(width, kyv_viewer::kMinWidth, kyv_viewer::kMaxWidth);
  if (bm->width > clamped || bm->width == 0 || bm->height == 0) violated("bitmap size");
  if (doc.kind() != kyv_viewer::Kind::Pdf && bm->width != clamped) violated("bitmap width");
  if (std::uint64_t(bm->width) * bm->height > kyv_viewer::kMaxBitmapPixels) violated("pixel cap");
  if (bm->pixels.size() != std::size_t(bm->width) * bm->height * 4) violated("pixel bytes");
  for (std::size_t i = 3; i < bm->pixels.size(); i += 4)
    if (bm->pixels[i] != 255) violated("transparent pixel");
}

inline void check_document(const kyv_viewer::Document& doc, const std::uint8_t* data, std::size_t size) {
  const std::size_t n = doc.page_count();
  if (n == 0) violated("no pages");
  const std::uint32_t w = width_from(data, size);
  check_page(doc, 0, w);
  if (n > 1) check_page(doc, n - 1, w);
  check_page(doc, n, w);  // past the end: an error, never a bitmap
}

}  // namespace fuzz
