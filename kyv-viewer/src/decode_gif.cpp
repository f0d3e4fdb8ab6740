// GIF through giflib, first frame only, read record by record and row by row so that nothing
// after that frame's last row on the canvas is ever decoded, and no more than a row of it held.
#include <cstring>
#include <memory>

#include <gif_lib.h>

#include "decoders.hpp"

namespace kyv_viewer::image_doc::detail {

namespace {

int read_fn(GifFileType* g, GifByteType* out, int len) {
  auto* s = static_cast<MemorySource*>(g->UserData);
  const std::size_t take = std::min(std::size_t(len < 0 ? 0 : len), s->left());
  std::memcpy(out, s->p + s->at, take);
  s->at += take;
  return int(take);
}

struct Closer {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using Gif = std::unique_ptr<GifFileType, Closer>;

Gif open(MemorySource& src) {
  int err = 0;
  return Gif(DGifOpen(&src, read_fn, &err));
}

// A frame's indexes are plaintext too: wiped before they are freed.
struct Indexes {
  std::unique_ptr<GifPixelType[]> p;
  std::size_t n;
  ~Indexes() {
    if (p) kyv_base::cleanse(p.get(), n);
  }
};

}  // namespace

std::optional<PageSize> gif_size(kyv_base::ByteView b) {
  MemorySource src(b);
  const Gif g = open(src);
  if (!g) return std::nullopt;
  return PageSize{std::uint32_t(g->SWidth), std::uint32_t(g->SHeight)};
}

std::optional<Rgba> gif_decode(kyv_base::ByteView b, const Limits& lim) {
  MemorySource src(b);
  const Gif g = open(src);
  if (!g) return std::nullopt;
  const std::uint32_t cw = std::uint32_t(std::max(g->SWidth, 0)), ch = std::uint32_t(std::max(g->SHeight, 0));
  if (!fits(cw, ch, lim, 4)) return std::nullopt;

  int transparent = -1;  // from the graphic control block before the first frame
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return std::nullopt;
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return std::nullopt;  // the file ends without a frame
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return std::nullopt;
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
    while (ext)
      if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return std::nullopt;
  }
  if (DGifGetImageDesc(g.get()) == GIF_ERROR) return std::nullopt;
  const GifImageDesc& d = g->Image;
  if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) return std::nullopt;
  const std::uint32_t fw = std::uint32_t(d.Width), fh = std::uint32_t(d.Height);
  // Judged as if the whole frame were held, which bounds the work of decoding it; only one row
  // of it is held at a time, so a frame larger than the canvas costs no more memory than a row.
  if (!fits(fw, fh, lim, 1, std::uint64_t(cw) * ch * 4)) return std::nullopt;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map || !map->Colors) return std::nullopt;

  // The frame on a transparent canvas of the logical size; what lies outside is cut off.
  std::optional<Rgba> out = Rgba::allocate(cw, ch);
  if (!out) return std::nullopt;
  std::memset(out->data(), 0, out->size());
  out->mark_written(out->size());
  const std::uint32_t left = std::min(std::uint32_t(d.Left), cw), top = std::min(std::uint32_t(d.Top), ch);
  const std::uint32_t shown_w = std::min(fw, cw - left), shown_h = std::min(fh, ch - top);
  Indexes row{std::unique_ptr<GifPixelType[]>(new (std::nothrow) GifPixelType[fw]), fw};
  if (!row.p) return std::nullopt;
  // Rows come in the stream's order; once the last row that lands on the canvas is in, the rest
  // of the frame is never decoded.
  std::uint32_t to_place = shown_w > 0 ? shown_h : 0;
  const auto take = [&](std::uint32_t y) {
    if (DGifGetLine(g.get(), row.p.get(), int(fw)) == GIF_ERROR) return false;
    if (y >= shown_h) return true;
    std::uint8_t* dst = out->data() + (std::size_t(top + y) * cw + left) * 4;
    for (std::uint32_t x = 0; x < shown_w; ++x, dst += 4) {
      const int i = row.p[x];
      if (i == transparent || i >= map->ColorCount) continue;
      dst[0] = map->Colors[i].Red;
      dst[1] = map->Colors[i].Green;
      dst[2] = map->Colors[i].Blue;
      dst[3] = 255;
    }
    --to_place;
    return true;
  };
  if (d.Interlace) {
    static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4 && to_place > 0; ++pass)
      for (std::uint32_t y = kStart[pass]; y < fh && to_place > 0; y += kStep[pass])
        if (!take(y)) return std::nullopt;
  } else {
    for (std::uint32_t y = 0; y < fh && to_place > 0; ++y)
      if (!take(y)) return std::nullopt;
  }
  return out;
}

}  // namespace kyv_viewer::image_doc::detail
