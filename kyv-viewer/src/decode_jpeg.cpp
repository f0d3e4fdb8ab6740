// JPEG through libjpeg-turbo. Errors arrive by longjmp, so the functions that call libjpeg keep
// no C++ object of their own between setjmp and the calls.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "decoders.hpp"

namespace kyv_viewer::image_doc::detail {

namespace {

// Progressive files may carry any number of scans; a few hundred is far more than any encoder
// writes, and each scan costs a pass over the whole picture.
constexpr int kMaxScans = 500;

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }

// Missing data is a broken stream, not a warning: it would show a grey remainder.
void emit_message(j_common_ptr c, int level) {
  if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER)) error_exit(c);
}

void progress(j_common_ptr c) {
  if (c->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxScans) error_exit(c);
  }
}

struct JpegSession {
  jpeg_decompress_struct cinfo{};
  ErrorJump err{};
  jpeg_progress_mgr prog{};
  bool created = false;
  ~JpegSession() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool start(JpegSession& s, kyv_base::ByteView b) {
  s.cinfo.err = jpeg_std_error(&s.err.mgr);
  s.err.mgr.error_exit = error_exit;
  s.err.mgr.emit_message = emit_message;
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  jpeg_mem_src(&s.cinfo, b.data(), static_cast<unsigned long>(b.size()));
  s.prog.progress_monitor = progress;
  s.cinfo.progress = &s.prog;
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

std::uint8_t mul255(unsigned a, unsigned b) { return std::uint8_t((a * b + 127) / 255); }

// The picture at 1 / `denom` of its size in each direction (denom 1, 2, 4 or 8), each side
// rounded up, as libjpeg's scaled inverse transforms give it.
bool read_jpeg(JpegSession& s, const Limits& lim, unsigned denom, std::optional<Rgba>& out) {
  if (setjmp(s.err.jump)) return false;
  if (!fits(s.cinfo.image_width, s.cinfo.image_height, lim, 1)) return false;
  const std::uint32_t w = (s.cinfo.image_width + denom - 1) / denom, h = (s.cinfo.image_height + denom - 1) / denom;
  if (!fits(w, h, lim, 4)) return false;
  const std::uint64_t ours = std::uint64_t(w) * h * 4;
  s.cinfo.mem->max_memory_to_use = long(lim.max_alloc - ours);  // libjpeg's own buffers
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = denom;
  jpeg_start_decompress(&s.cinfo);
  if (s.cinfo.output_width != w || s.cinfo.output_height != h || s.cinfo.output_components != 4) return false;
  out = Rgba::allocate(w, h);
  if (!out) return false;
  const std::size_t stride = std::size_t(w) * 4;
  while (s.cinfo.output_scanline < h) {
    JSAMPROW row = out->data() + std::size_t(s.cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) return false;
    out->mark_written(std::size_t(s.cinfo.output_scanline) * stride);
  }
  if (cmyk) {
    // Adobe's encoders store CMYK inverted (0 is full ink); plain files store ink directly.
    const bool inverted = s.cinfo.saw_Adobe_marker;
    std::uint8_t* p = out->data();
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i, p += 4) {
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = mul255(c, k);
      p[1] = mul255(m, k);
      p[2] = mul255(y, k);
      p[3] = 255;
    }
  }
  jpeg_abort_decompress(&s.cinfo);
  return true;
}

}  // namespace

std::optional<PageSize> jpeg_size(kyv_base::ByteView b) {
  JpegSession s;
  if (!start(s, b)) return std::nullopt;
  return PageSize{s.cinfo.image_width, s.cinfo.image_height};
}

std::optional<Rgba> jpeg_decode(kyv_base::ByteView b, const Limits& lim) { return jpeg_decode_scaled(b, lim, 1); }

std::optional<Rgba> jpeg_decode_scaled(kyv_base::ByteView b, const Limits& lim, unsigned denom) {
  JpegSession s;
  std::optional<Rgba> out;
  if (!start(s, b) || !read_jpeg(s, lim, denom, out)) return std::nullopt;
  return out;
}

}  // namespace kyv_viewer::image_doc::detail
