// WebP through libwebp; an animation's first frame through libwebpdemux, decoded straight into
// its place on a transparent canvas.
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "decoders.hpp"

namespace kyv_viewer::image_doc::detail {

namespace {

// Decodes one still picture of exactly w x h into `dst` with the given row stride.
bool decode_into(const std::uint8_t* data, std::size_t n, std::uint8_t* dst, std::size_t stride, std::uint32_t w,
                 std::uint32_t h) {
  WebPDecoderConfig cfg;
  if (!WebPInitDecoderConfig(&cfg)) return false;
  if (WebPGetFeatures(data, n, &cfg.input) != VP8_STATUS_OK) return false;
  if (std::uint32_t(cfg.input.width) != w || std::uint32_t(cfg.input.height) != h || cfg.input.has_animation)
    return false;
  cfg.output.colorspace = MODE_RGBA;
  cfg.output.is_external_memory = 1;
  cfg.output.u.RGBA.rgba = dst;
  cfg.output.u.RGBA.stride = int(stride);
  cfg.output.u.RGBA.size = stride * (h - 1) + std::size_t(w) * 4;
  const VP8StatusCode st = WebPDecode(data, n, &cfg);
  WebPFreeDecBuffer(&cfg.output);
  return st == VP8_STATUS_OK;
}

// A lossless picture is decoded into a full ARGB buffer of the decoder's own first.
std::uint64_t decoder_bytes_per_pixel(const WebPBitstreamFeatures& f) { return f.format == 2 ? 4 : 0; }

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// Whether the still picture's own bitstream header is there, whole, and says w x h.
bool picture_is(kyv_base::ByteView b, std::uint32_t w, std::uint32_t h) {
  const WebPData whole{b.data(), b.size()};
  const std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
  WebPIterator it;
  if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &it)) return false;
  const bool same = it.complete && std::uint32_t(it.width) == w && std::uint32_t(it.height) == h;
  WebPDemuxReleaseIterator(&it);
  return same;
}

}  // namespace

std::optional<PageSize> webp_size(kyv_base::ByteView b) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  return PageSize{std::uint32_t(f.width), std::uint32_t(f.height)};
}

std::optional<Rgba> webp_decode(kyv_base::ByteView b, const Limits& lim) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  const std::uint32_t w = std::uint32_t(f.width), h = std::uint32_t(f.height);
  if (!f.has_animation) {
    if (!fits(w, h, lim, 4 + decoder_bytes_per_pixel(f))) return std::nullopt;
    // An extended file's header gives its canvas size even when the picture after it is missing
    // or cut off, so the picture's own size is confirmed before anything is allocated.
    if (!picture_is(b, w, h)) return std::nullopt;
    std::optional<Rgba> out = Rgba::allocate(w, h);
    if (!out) return std::nullopt;
    out->mark_written(out->size());
    if (!decode_into(b.data(), b.size(), out->data(), std::size_t(w) * 4, w, h)) return std::nullopt;
    return out;
  }

  if (!fits(w, h, lim, 4)) return std::nullopt;
  const WebPData whole{b.data(), b.size()};
  const std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
  if (!demux || WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH) != w ||
      WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT) != h)
    return std::nullopt;
  WebPIterator it;
  if (!WebPDemuxGetFrame(demux.get(), 1, &it)) return std::nullopt;
  const auto fx = std::uint32_t(it.x_offset), fy = std::uint32_t(it.y_offset);
  const auto fw = std::uint32_t(it.width), fh = std::uint32_t(it.height);
  std::optional<Rgba> out;
  WebPBitstreamFeatures ff;
  const bool placed = fw > 0 && fh > 0 && fx + std::uint64_t(fw) <= w && fy + std::uint64_t(fh) <= h &&
                      WebPGetFeatures(it.fragment.bytes, it.fragment.size, &ff) == VP8_STATUS_OK &&
                      fits(fw, fh, lim, decoder_bytes_per_pixel(ff), std::uint64_t(w) * h * 4) &&
                      (out = Rgba::allocate(w, h)).has_value();
  if (placed) {
    std::memset(out->data(), 0, out->size());
    out->mark_written(out->size());
  }
  const bool ok = placed && decode_into(it.fragment.bytes, it.fragment.size,
                                        out->data() + (std::size_t(fy) * w + fx) * 4, std::size_t(w) * 4, fw, fh);
  WebPDemuxReleaseIterator(&it);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kyv_viewer::image_doc::detail
