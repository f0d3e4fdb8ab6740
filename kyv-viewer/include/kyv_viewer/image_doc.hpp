#pragma once
// Image documents: PNG, JPEG, GIF (first frame) and WebP (first frame), recognised from the
// content, decoded under size and memory limits to straight RGBA, one page each.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "kyv_base/bytes.hpp"
#include "kyv_viewer/error.hpp"
#include "kyv_viewer/page.hpp"

namespace kyv_viewer::image_doc {

inline constexpr std::uint64_t kMaxPixels = 100'000'000;
inline constexpr std::uint32_t kMaxSide = 20000;
inline constexpr std::uint64_t kMaxDecoderBytes = 536'870'912;  // 512 MiB

enum class Format : std::uint8_t { Png, Jpeg, Gif, WebP };

struct Limits {
  std::uint32_t max_width;
  std::uint32_t max_height;
  std::uint64_t max_alloc;
};
// What the decoders allow of their own accord; the header is read under these.
inline constexpr Limits kDefaultLimits{1'000'000, 1'000'000, kMaxDecoderBytes};
inline constexpr Limits kDecodeLimits{kMaxSide, kMaxSide, kMaxDecoderBytes};

// Straight 8-bit RGBA, wiped when released.
class Rgba {
 public:
  Rgba() = default;
  // Storage of w x h pixels, left unset (mark what is written); none when memory runs out.
  static std::optional<Rgba> allocate(std::uint32_t w, std::uint32_t h);
  Rgba(Rgba&& o) noexcept;
  Rgba& operator=(Rgba&& o) noexcept;
  ~Rgba();

  std::uint32_t width() const noexcept { return w_; }
  std::uint32_t height() const noexcept { return h_; }
  std::uint8_t* data() noexcept { return p_.get(); }
  const std::uint8_t* data() const noexcept { return p_.get(); }
  std::size_t size() const noexcept { return std::size_t(w_) * h_ * 4; }
  // Bytes from the start that may hold picture data and are wiped on release.
  void mark_written(std::size_t n) noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  std::uint32_t w_ = 0;
  std::uint32_t h_ = 0;
  std::size_t written_ = 0;
};

class Reader;
// "not an image" when there are no bytes to look at; "only PNG, JPEG, GIF and WebP images can be
// shown" for any other content.
[[nodiscard]] std::expected<Reader, ViewError> reader(kyv_base::ByteView bytes);

// A reader over borrowed bytes with the format recognised from the leading bytes.
class Reader {
 public:
  Format format() const noexcept { return format_; }
  void set_limits(const Limits& l) noexcept { limits_ = l; }
  // The width and height from the header alone; "damaged image" when it cannot be read.
  [[nodiscard]] std::expected<PageSize, ViewError> dimensions() const;
  // The whole picture (an animation's first frame on a transparent canvas of the full size)
  // as straight RGBA; "damaged image" for a broken stream or a limit that is exceeded.
  [[nodiscard]] std::expected<Rgba, ViewError> decode() const;

 private:
  friend std::expected<Reader, ViewError> reader(kyv_base::ByteView bytes);
  Reader(kyv_base::ByteView b, Format f) noexcept : bytes_(b), format_(f) {}
  kyv_base::ByteView bytes_;
  Format format_;
  Limits limits_ = kDefaultLimits;
};

class ImageDoc {
 public:
  // Borrows `source` (the caller wipes it); a JPEG keeps a copy of its bytes, wiped with the
  // document, to decode smaller pages from. The header is read first: more than 100,000,000
  // pixels is TooLarge "image size" before anything is decoded; the decode then runs with sides
  // of at most 20000 and at most 512 MiB of decoder memory.
  [[nodiscard]] static std::expected<ImageDoc, ViewError> open(kyv_base::ByteView source);

  ImageDoc(ImageDoc&&) noexcept;
  ImageDoc& operator=(ImageDoc&&) noexcept;
  ~ImageDoc();

  std::uint32_t width() const noexcept { return image_.width(); }
  std::uint32_t height() const noexcept { return image_.height(); }
  const Rgba& image() const noexcept { return image_; }

  // Exactly width x height (each at least 1), Catmull-Rom resampled unless it is the image's
  // own size, composited over white. A JPEG page at most half the image's width is resampled
  // from libjpeg's scaled decoding (1/2, 1/4 or 1/8, the smallest still as large as the page),
  // which is kept for the next page of that scale.
  PageBitmap render(std::uint32_t width, std::uint32_t height) const;

 private:
  struct Scaled;
  ImageDoc(Rgba img, kyv_base::SecretVec jpeg);
  Rgba image_;
  kyv_base::SecretVec jpeg_;  // a JPEG's own bytes; empty for the other formats
  std::unique_ptr<Scaled> scaled_;
};

}  // namespace kyv_viewer::image_doc
