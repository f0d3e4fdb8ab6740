/*
 * The matchers take a result that tests true on success and otherwise offers error().message();
 * the pixel helpers rely on four bytes per pixel, alpha last, with no padding between rows.
 */
#pragma once
// Matchers and helpers shared by the viewer's tests.
#include <gmock/gmock.h>

#include <string>

#include "kyv_viewer/document.hpp"

MATCHER(IsOk, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

// The whole message must be equal; a matching part is not enough.
MATCHER_P(FailsWith, text, std::string("fails with \"") + text + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == text;
}

namespace viewer_test {

// Built on the first call, then shared by later callers.
inline const kyv_viewer::watermark::Watermark& no_watermark() {
  static const auto wm = kyv_viewer::watermark::Watermark::new_(std::vector<std::string>{});
  return wm;
}

inline bool all_opaque(const kyv_viewer::PageBitmap& bm) {
  for (std::size_t i = 3; i < bm.pixels.size(); i += 4)
    if (bm.pixels[i] != 255) return false;
  return true;
}

// Coordinates are not checked, and the pointer lasts only while the bitmap's pixel storage stays
// put.
inline const std::uint8_t* pixel(const kyv_viewer::PageBitmap& bm, std::uint32_t x, std::uint32_t y) {
  return &bm.pixels[(std::size_t(y) * bm.width + x) * 4];
}

}  // namespace viewer_test
