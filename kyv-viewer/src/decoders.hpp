#pragma once
// The image decoders behind image_doc::Reader, one pair per format: the size from the header
// alone, and the whole picture as straight RGBA under limits. Both give nothing on failure.
#include <optional>

#include "kyv_viewer/image_doc.hpp"

namespace kyv_viewer::image_doc::detail {

// Bytes read front to back by a decoder's read callback.
struct MemorySource {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at;
  explicit MemorySource(kyv_base::ByteView b) noexcept : p(b.data()), n(b.size()), at(0) {}
  std::size_t left() const noexcept { return n - at; }
};

std::optional<PageSize> png_size(kyv_base::ByteView b);
std::optional<Rgba> png_decode(kyv_base::ByteView b, const Limits& lim);
std::optional<PageSize> jpeg_size(kyv_base::ByteView b);
std::optional<Rgba> jpeg_decode(kyv_base::ByteView b, const Limits& lim);
// Through libjpeg's scaled decoding at 1 / denom (2, 4 or 8) of each side, rounded up.
std::optional<Rgba> jpeg_decode_scaled(kyv_base::ByteView b, const Limits& lim, unsigned denom);
std::optional<PageSize> gif_size(kyv_base::ByteView b);
std::optional<Rgba> gif_decode(kyv_base::ByteView b, const Limits& lim);
std::optional<PageSize> webp_size(kyv_base::ByteView b);
std::optional<Rgba> webp_decode(kyv_base::ByteView b, const Limits& lim);

// Whether a w x h picture may be decoded: no zero side, within the side limits, and the
// decoder's memory (`bytes_per_pixel` for each pixel plus `extra`) within the allocation limit.
bool fits(std::uint64_t w, std::uint64_t h, const Limits& lim, std::uint64_t bytes_per_pixel,
          std::uint64_t extra = 0) noexcept;

}  // namespace kyv_viewer::image_doc::detail
