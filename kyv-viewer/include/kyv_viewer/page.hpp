#pragma once
// A rendered page and a page's size.
#include <cstdint>
#include <vector>

namespace kyv_viewer {

// No bitmap holds more pixels than this (160,000,000 bytes).
inline constexpr std::uint64_t kMaxBitmapPixels = 40'000'000;

// Rows from the top, each pixel R, G, B, A; A is 255 in every bitmap the library returns.
struct PageBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// In the kind's own units: whole points for a PDF, pixels for an image, 816 x 1056 for text.
struct PageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PageSize&, const PageSize&) = default;
};

}  // namespace kyv_viewer
