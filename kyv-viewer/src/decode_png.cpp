// PNG through libpng. libpng reports errors by longjmp: the functions that call it keep no
// C++ object of their own between setjmp and the calls, and write into storage owned by the
// caller's frame.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "decoders.hpp"

namespace kyv_viewer::image_doc::detail {

namespace {

struct Source {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at;
};

void read_fn(png_structp png, png_bytep out, std::size_t len) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (s->n - s->at < len) png_error(png, "truncated");
  std::memcpy(out, s->p + s->at, len);
  s->at += len;
}

void error_fn(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void warning_fn(png_structp, png_const_charp) {}

struct Session {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Source src;
  explicit Session(kyv_base::ByteView b) : src{b.data(), b.size(), 0} {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_fn, warning_fn);
    if (png) info = png_create_info_struct(png);
    if (info) png_set_read_fn(png, &src, read_fn);
  }
  ~Session() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return info != nullptr; }
};

bool read_header(Session& s, PageSize& out) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_read_info(s.png, s.info);
  out = {png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info)};
  return true;
}

// Decodes into `out`, which it allocates once the header has passed the limits.
bool read_image(Session& s, const Limits& lim, std::optional<Rgba>& out) {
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

std::optional<PageSize> png_size(kyv_base::ByteView b) {
  Session s(b);
  PageSize size;
  if (!s.ok() || !read_header(s, size)) return std::nullopt;
  return size;
}

std::optional<Rgba> png_decode(kyv_base::ByteView b, const Limits& lim) {
  Session s(b);
  std::optional<Rgba> out;
  if (!s.ok() || !read_image(s, lim, out)) return std::nullopt;
  return out;
}

}  // namespace kyv_viewer::image_doc::detail
