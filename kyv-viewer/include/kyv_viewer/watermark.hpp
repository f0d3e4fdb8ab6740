#pragma once
// The watermark stamped on every page bitmap: up to four short lines repeated as a seamless
// tile, rotated by 30 degrees and blended faintly with an ink chosen per pixel.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kyv_viewer/page.hpp"

namespace kyv_viewer::watermark {

inline constexpr std::size_t kMaxLines = 4;
inline constexpr std::size_t kMaxLineChars = 64;

class Watermark {
 public:
  // Removes control characters (U+0000 to U+001F, U+007F to U+009F) from each line, keeps its
  // first 64 characters, drops lines left empty and keeps the first four. Bytes that are not
  // UTF-8 become U+FFFD. Cannot fail.
  static Watermark new_(std::span<const std::string> lines);

  const std::vector<std::string>& lines() const noexcept { return lines_; }

  // The stamp's strength at each pixel depends only on the lines and the size class, so it is
  // worked out once per class, as far as the bitmaps stamped so far reach, and kept; copies of a
  // Watermark share it, and stamping from several threads at once is safe. What a class keeps
  // covers at most kMaxBitmapPixels pixels.
  struct Patterns;

  // Pixels (columns times rows) the kept pattern of `bitmap_width`'s size class covers.
  std::uint64_t cached_pixels(std::uint32_t bitmap_width) const;

 private:
  friend void apply(PageBitmap& bitmap, const Watermark& wm);
  std::vector<std::string> lines_;  // UTF-8
  std::shared_ptr<Patterns> patterns_;
};

// Geometry of the stamp, chosen from the width of the bitmap.
struct SizeClass {
  std::uint32_t margin;
  std::uint32_t advance;
  std::uint32_t line_height;
  unsigned font_size;
};
SizeClass size_class(std::uint32_t bitmap_width) noexcept;

// Stamps the watermark onto `bitmap` in place; A is never changed. No lines, or a bitmap with
// a zero side, leaves it as it is. The first bitmap of a size class (or one wider or taller than
// any before it) also works out that part of the class's pattern; one whose height at the kept
// width would pass kMaxBitmapPixels works the pattern out again at its own width.
void apply(PageBitmap& bitmap, const Watermark& wm);

}  // namespace kyv_viewer::watermark
