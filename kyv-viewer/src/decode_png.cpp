// PNG through libpng. libpng reports errors by longjmp: the functions that call it keep no
// C++ object of their own between setjmp and the calls, and write into storage owned by the
// caller's frame.
#include <csetjmp>
#include <cstring>

#include <png.h>
#include <zlib.h>

#include "decoders.hpp"

namespace kyv_viewer::image_doc::detail {

namespace {

void read_fn(png_structp png, png_bytep out, std::size_t len) {
  auto* s = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (s->left() < len) png_error(png, "truncated");
  std::memcpy(out, s->p + s->at, len);
  s->at += len;
}

void error_fn(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void warning_fn(png_structp, png_const_charp) {}

struct PngSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemorySource src;
  explicit PngSession(kyv_base::ByteView b) : src(b) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_fn, warning_fn);
    if (png) info = png_create_info_struct(png);
    if (info) png_set_read_fn(png, &src, read_fn);
  }
  ~PngSession() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  PngSession(const PngSession&) = delete;
  PngSession& operator=(const PngSession&) = delete;
  bool ok() const { return info != nullptr; }
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Decodes into `out`, which it allocates once the header has passed the limits.
bool read_png(PngSession& s, const Limits& lim, std::optional<Rgba>& out) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_user_limits(s.png, lim.max_width, lim.max_height);
  png_read_info(s.png, s.info);
  const png_uint_32 w = png_get_image_width(s.png, s.info), h = png_get_image_height(s.png, s.info);
  if (!fits(w, h, lim, 4)) return false;
  png_set_expand(s.png);  // palette, low-bit grey and tRNS to 8-bit channels with alpha
  png_set_strip_16(s.png);
  png_set_gray_to_rgb(s.png);
  png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  if (png_get_rowbytes(s.png, s.info) != std::size_t(w) * 4) return false;
  out = Rgba::allocate(w, h);
  if (!out) return false;
  std::uint8_t* base = out->data();
  const std::size_t stride = std::size_t(w) * 4;
  if (passes > 1) out->mark_written(out->size());  // every pass revisits every row
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(s.png, base + y * stride, nullptr);
      if (passes == 1) out->mark_written((y + 1) * stride);
    }
  return true;
}

}  // namespace

// The size is the first chunk's business alone, so it is read from IHDR (length, type, 13 bytes,
// CRC) without libpng, which would go on to look for the pixel data.
std::optional<PageSize> png_size(kyv_base::ByteView b) {
  constexpr std::size_t kSig = 8, kIhdr = 4 + 4 + 13 + 4;
  if (b.size() < kSig + kIhdr) return std::nullopt;
  const std::uint8_t* c = b.data() + kSig;
  if (be32(c) != 13 || std::memcmp(c + 4, "IHDR", 4) != 0) return std::nullopt;
  if (crc32(crc32(0, nullptr, 0), c + 4, 4 + 13) != be32(c + 4 + 4 + 13)) return std::nullopt;
  const std::uint32_t w = be32(c + 8), h = be32(c + 12);
  if (w == 0 || h == 0 || w > PNG_UINT_31_MAX || h > PNG_UINT_31_MAX) return std::nullopt;
  return PageSize{w, h};
}

std::optional<Rgba> png_decode(kyv_base::ByteView b, const Limits& lim) {
  PngSession s(b);
  std::optional<Rgba> out;
  if (!s.ok() || !read_png(s, lim, out)) return std::nullopt;
  return out;
}

}  // namespace kyv_viewer::image_doc::detail
