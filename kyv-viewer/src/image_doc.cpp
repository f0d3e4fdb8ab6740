/*
 * Recognises an image by its first bytes, decodes it in full when the document is opened, and
 * draws pages by scaling that picture and laying it over white. A JPEG's compressed bytes are kept
 * as well, so small pages can come from a cheaper reduced decode, cached under a mutex. Pixel
 * buffers track how far they were written and wipe that much before they are freed.
 */
#include "kyv_viewer/image_doc.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "decoders.hpp"
#include "kyv_base/try.hpp"
#include "resample.hpp"

namespace kyv_viewer::image_doc {

namespace {

enum class Sniffed : std::uint8_t { Png, Jpeg, Gif, WebP, Other };

// Input too short to hold the magic at that offset is no match, so memcmp stays in bounds.
bool starts(kyv_base::ByteView b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The formats the viewer shows, and anything else (BMP, TIFF, ...) alike as "other".
Sniffed sniff(kyv_base::ByteView b) {
  if (starts(b, "\x89PNG\r\n\x1a\n")) return Sniffed::Png;
  if (starts(b, "\xFF\xD8\xFF")) return Sniffed::Jpeg;
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return Sniffed::Gif;
  // The four bytes between the two tags are the RIFF size; other RIFF files, such as WAV, fall
  // through to Other.
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return Sniffed::WebP;
  return Sniffed::Other;
}

// The decoders give only an empty optional, so every failure to decode reads the same.
ViewError damaged() { return ViewError::unreadable("damaged image"); }

}  // namespace

// The bytes start uninitialised, and a refused allocation gives nullopt instead of throwing.
// Whatever fills them has to call mark_written, since wiping goes only as far as that mark.
std::optional<Rgba> Rgba::allocate(std::uint32_t w, std::uint32_t h) {
  Rgba r;
  r.p_.reset(new (std::nothrow) std::uint8_t[std::size_t(w) * h * 4]);
  if (!r.p_) return std::nullopt;
  r.w_ = w;
  r.h_ = h;
  return r;
}

Rgba::Rgba(Rgba&& o) noexcept
    : p_(std::move(o.p_)), w_(std::exchange(o.w_, 0)), h_(std::exchange(o.h_, 0)), written_(std::exchange(o.written_, 0)) {}

Rgba& Rgba::operator=(Rgba&& o) noexcept {
  // Without this test a self-move would wipe the picture it is meant to keep.
  if (this != &o) {
    if (p_) kyv_base::cleanse(p_.get(), written_);
    p_ = std::move(o.p_);
    w_ = std::exchange(o.w_, 0);
    h_ = std::exchange(o.h_, 0);
    written_ = std::exchange(o.written_, 0);
  }
  return *this;
}

Rgba::~Rgba() {
  if (p_) kyv_base::cleanse(p_.get(), written_);
}

// The mark only grows and stops at the buffer's size: reporting 100 after 400 leaves it at 400.
void Rgba::mark_written(std::size_t n) noexcept { written_ = std::max(written_, std::min(n, size())); }

namespace detail {

bool fits(std::uint64_t w, std::uint64_t h, const Limits& lim, std::uint64_t bytes_per_pixel,
          std::uint64_t extra) noexcept {
  if (w == 0 || h == 0 || w > lim.max_width || h > lim.max_height) return false;
  // Dividing the budget avoids a product with bytes_per_pixel that could wrap: with max_alloc
  // 1000, extra 200 and 4 bytes a pixel, up to 200 pixels fit. The min keeps the subtraction from
  // wrapping when extra is over the limit, and the last test then refuses.
  return w * h <= (lim.max_alloc - std::min(extra, lim.max_alloc)) / std::max<std::uint64_t>(bytes_per_pixel, 1) &&
         extra <= lim.max_alloc;
}

}  // namespace detail

std::expected<Reader, ViewError> reader(kyv_base::ByteView bytes) {
  if (bytes.empty()) return std::unexpected(ViewError::unreadable("not an image"));
  switch (sniff(bytes)) {
    case Sniffed::Png: return Reader(bytes, Format::Png);
    case Sniffed::Jpeg: return Reader(bytes, Format::Jpeg);
    case Sniffed::Gif: return Reader(bytes, Format::Gif);
    case Sniffed::WebP: return Reader(bytes, Format::WebP);
    case Sniffed::Other: break;
  }
  return std::unexpected(ViewError::unreadable("only PNG, JPEG, GIF and WebP images can be shown"));
}

std::expected<PageSize, ViewError> Reader::dimensions() const {
  std::optional<PageSize> s;
  switch (format_) {
    case Format::Png: s = detail::png_size(bytes_); break;
    case Format::Jpeg: s = detail::jpeg_size(bytes_); break;
    case Format::Gif: s = detail::gif_size(bytes_); break;
    case Format::WebP: s = detail::webp_size(bytes_); break;
  }
  if (!s) return std::unexpected(damaged());
  return *s;
}

std::expected<Rgba, ViewError> Reader::decode() const {
  std::optional<Rgba> img;
  switch (format_) {
    case Format::Png: img = detail::png_decode(bytes_, limits_); break;
    case Format::Jpeg: img = detail::jpeg_decode(bytes_, limits_); break;
    case Format::Gif: img = detail::gif_decode(bytes_, limits_); break;
    case Format::WebP: img = detail::webp_decode(bytes_, limits_); break;
  }
  if (!img) return std::unexpected(damaged());
  return *std::move(img);
}

// The last picture decoded at a reduced scale, for the pages after it.
struct ImageDoc::Scaled {
  std::mutex mu;
  unsigned denom = 0;  // under mu; 0 while there is none
  Rgba picture;        // under mu
};

// The cache sits behind a pointer because a mutex can't be moved and the document can.
ImageDoc::ImageDoc(Rgba img, kyv_base::SecretVec jpeg)
    : image_(std::move(img)), jpeg_(std::move(jpeg)), scaled_(std::make_unique<Scaled>()) {}
ImageDoc::ImageDoc(ImageDoc&&) noexcept = default;
ImageDoc& ImageDoc::operator=(ImageDoc&&) noexcept = default;
ImageDoc::~ImageDoc() = default;

std::expected<ImageDoc, ViewError> ImageDoc::open(kyv_base::ByteView source) {
  // The area is judged on the header before the side limits apply and before any pixel is
  // decoded, so an oversized picture costs nothing.
  KYV_TRY_LET(probe, reader(source));
  KYV_TRY_LET(size, probe.dimensions());
  if (std::uint64_t(size.width) * size.height > kMaxPixels) return std::unexpected(ViewError::too_large("image size"));
  KYV_TRY_LET(full, reader(source));
  full.set_limits(kDecodeLimits);
  KYV_TRY_LET(img, full.decode());
  kyv_base::SecretVec jpeg;
  // For other formats this stays empty, which is how render knows there is no reduced decode to
  // try.
  if (full.format() == Format::Jpeg) jpeg.assign(source.begin(), source.end());
  return ImageDoc(std::move(img), std::move(jpeg));
}

PageBitmap ImageDoc::render(std::uint32_t width, std::uint32_t height) const {
  PageBitmap bm{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  const Rgba* from = &image_;
  std::unique_lock<std::mutex> hold;
  if (!jpeg_.empty() && std::uint64_t(width) * 2 <= image_.width()) {
    // The scale whose picture is the smallest still covering the page; 1/2 always does.
    const auto side = [](std::uint32_t n, unsigned d) { return (n + d - 1) / d; };
    // For a 4000 x 3000 picture on a 600 x 450 page, 1/8 gives 500 x 375, too small, so 1/4 with
    // 1000 x 750 is taken.
    unsigned denom = 8;
    while (denom > 2 && (side(image_.width(), denom) < width || side(image_.height(), denom) < height)) denom /= 2;
    // Held until render returns, because `from` may point into the shared picture and another
    // thread's decode would replace it.
    hold = std::unique_lock(scaled_->mu);
    if (scaled_->denom != denom) {
      // The old picture is dropped before the new decode, so the two are never in memory together,
      // and a failed decode leaves the cache marked empty.
      scaled_->denom = 0;
      scaled_->picture = Rgba();
      if (auto pic = detail::jpeg_decode_scaled(jpeg_, kDecodeLimits, denom)) {
        scaled_->picture = *std::move(pic);
        scaled_->denom = denom;
      }
    }
    if (scaled_->denom == denom) from = &scaled_->picture;  // else the full picture, as ever
  }
  const std::uint8_t* src = from->data();
  if (width != from->width() || height != from->height()) {
    resample::resize(from->data(), from->width(), from->height(), bm.pixels.data(), width, height, 4);
    // From here the blend below works in place; it reads a pixel's alpha before overwriting that
    // pixel.
    src = bm.pixels.data();
  }
  std::uint8_t* dst = bm.pixels.data();
  for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i, src += 4, dst += 4) {
    const unsigned a = src[3];
    // Blends over white: black at alpha 128 gives 255 * 127 / 255 = 127, and alpha 255 keeps the
    // colour as it is.
    for (int c = 0; c < 3; ++c) dst[c] = std::uint8_t((src[c] * a + 255 * (255 - a)) / 255);
    dst[3] = 255;
  }
  return bm;
}

}  // namespace kyv_viewer::image_doc
