#include "kyv_viewer/image_doc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <new>

#include "fixtures.hpp"
#include "resample.hpp"
#include "viewer_test_util.hpp"

using kyv_viewer::image_doc::ImageDoc;
using fixtures::Picture;

namespace {

constexpr const char* kOnlyFormats = "this file can't be shown: only PNG, JPEG, GIF and WebP images can be shown";
constexpr const char* kDamaged = "this file can't be shown: damaged image";

std::array<int, 4> px(const ImageDoc& d, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = d.image().data() + (std::size_t(y) * d.width() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool near(std::array<int, 4> a, std::array<int, 4> b, int tol) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > tol) return false;
  return true;
}

// The largest array asked for without throwing, as the decoders ask for their buffers, while a
// LargestBuffer is alive in this thread.
thread_local bool g_buffers_counted = false;
thread_local std::size_t g_largest_buffer = 0;

struct LargestBuffer {
  LargestBuffer() {
    g_largest_buffer = 0;
    g_buffers_counted = true;
  }
  ~LargestBuffer() { g_buffers_counted = false; }
  LargestBuffer(const LargestBuffer&) = delete;
  LargestBuffer& operator=(const LargestBuffer&) = delete;
  std::size_t bytes() const { return g_largest_buffer; }
};

}  // namespace

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (g_buffers_counted) g_largest_buffer = std::max(g_largest_buffer, n);
  try {
    return ::operator new[](n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

void put_le16(kyv_base::Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}

void put_le24(kyv_base::Bytes& b, std::uint32_t v) {
  put_le16(b, v);
  b.push_back(std::uint8_t(v >> 16));
}

void put_le32(kyv_base::Bytes& b, std::uint32_t v) {
  put_le16(b, v);
  put_le16(b, v >> 16);
}

// GIF's variable-length LZW over 2-bit indexes, codes packed from the low bit up.
kyv_base::Bytes gif_lzw(const std::vector<std::uint8_t>& indexes) {
  constexpr std::uint32_t kMinBits = 2, kClear = 1u << kMinBits, kEnd = kClear + 1;
  std::uint32_t next = kClear + 2, bits = kMinBits + 1, acc = 0, held = 0;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> dict;
  kyv_base::Bytes out;
  const auto emit = [&](std::uint32_t code) {
    acc |= code << held;
    for (held += bits; held >= 8; held -= 8, acc >>= 8) out.push_back(std::uint8_t(acc));
  };
  const auto grow = [&] {
    if (next >= (1u << bits) && bits < 12) ++bits;
  };
  emit(kClear);
  std::uint32_t prefix = indexes.at(0);
  for (std::size_t i = 1; i < indexes.size(); ++i) {
    if (const auto it = dict.find({prefix, indexes[i]}); it != dict.end()) {
      prefix = it->second;
      continue;
    }
    emit(prefix);
    grow();
    if (next < 4095) {
      dict[{prefix, indexes[i]}] = next++;
    } else {
      emit(kClear);
      dict.clear();
      next = kClear + 2;
      bits = kMinBits + 1;
    }
    prefix = indexes[i];
  }
  emit(prefix);
  grow();
  emit(kEnd);
  if (held > 0) out.push_back(std::uint8_t(acc));
  return out;
}

// A GIF of a cw x ch canvas (black, red, green, blue) with one fw x fh frame at (left, top) whose
// stream holds `stream` (indexes in the stream's row order, as many as wanted) and then ends.
kyv_base::Bytes gif_by_hand(std::uint32_t cw, std::uint32_t ch, std::uint32_t left, std::uint32_t top,
                            std::uint32_t fw, std::uint32_t fh, bool interlaced,
                            const std::vector<std::uint8_t>& stream) {
  kyv_base::Bytes b{'G', 'I', 'F', '8', '9', 'a'};
  put_le16(b, cw);
  put_le16(b, ch);
  b.insert(b.end(), {0x81, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});  // a 4-colour table
  b.push_back(',');
  for (std::uint32_t v : {left, top, fw, fh}) put_le16(b, v);
  b.push_back(interlaced ? 0x40 : 0);
  b.push_back(2);
  const kyv_base::Bytes data = gif_lzw(stream);
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    b.push_back(std::uint8_t(n));
    b.insert(b.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
  }
  b.insert(b.end(), {0, ';'});
  return b;
}

// RIFF WEBP around a VP8X header for a still w x h canvas (alpha flag set) and `rest`.
kyv_base::Bytes webp_canvas_only(std::uint32_t w, std::uint32_t h, const kyv_base::Bytes& rest) {
  kyv_base::Bytes body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  body.insert(body.end(), {0x10, 0, 0, 0});
  put_le24(body, w - 1);
  put_le24(body, h - 1);
  body.insert(body.end(), rest.begin(), rest.end());
  kyv_base::Bytes b{'R', 'I', 'F', 'F'};
  put_le32(b, std::uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace

TEST(ImageDoc, RecognisesFormatsByContent) {
  Picture p = Picture::solid(6, 4, 200, 100, 50);
  const struct {
    const char* name;
    kyv_base::Bytes bytes;
    int tol;  // lossy formats
  } cases[] = {
      {"png", fixtures::png(p), 0},
      {"jpeg", fixtures::jpeg(p, 100), 3},
      {"webp lossless", fixtures::webp(p, true), 0},
      {"webp lossy", fixtures::webp(p, false), 8},
      {"gif", fixtures::gif(6, 4, {{0, 0, 6, 4, std::vector<std::uint8_t>(24, 1)}}), 0},
  };
  for (const auto& c : cases) {
    auto doc = ImageDoc::open(c.bytes);  // the name plays no part: a JPEG called photo.png shows
    ASSERT_THAT(doc, IsOk()) << c.name;
    EXPECT_EQ(doc->width(), 6u) << c.name;
    EXPECT_EQ(doc->height(), 4u) << c.name;
    const auto want = std::string(c.name) == "gif" ? std::array<int, 4>{255, 0, 0, 255}
                                                   : std::array<int, 4>{200, 100, 50, 255};
    EXPECT_TRUE(near(px(*doc, 3, 2), want, c.tol)) << c.name;
  }
}

TEST(ImageDoc, RefusalsInOrder) {
  auto truncated = fixtures::png(Picture::photo(64, 64));
  truncated.resize(truncated.size() / 2);
  const struct {
    const char* name;
    kyv_base::Bytes bytes;
    const char* want;
  } cases[] = {
      {"empty", {}, "this file can't be shown: not an image"},
      {"bmp", fixtures::bmp(4, 4), kOnlyFormats},
      {"tiff", {'I', 'I', 42, 0, 8, 0, 0, 0}, kOnlyFormats},
      {"text", {'h', 'e', 'l', 'l', 'o'}, kOnlyFormats},
      {"10000 x 10001", fixtures::png_header_only(10000, 10001), "this file is too large to show (image size)"},
      {"10000 x 10000 passes the area cap", fixtures::png_header_only(10000, 10000), kDamaged},
      {"20001 x 100", fixtures::png_header_only(20001, 100), kDamaged},
      {"truncated png", truncated, kDamaged},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, kDamaged},
      {"jpeg marker only", {0xFF, 0xD8, 0xFF}, kDamaged},
      {"gif header only", {'G', 'I', 'F', '8', '9', 'a'}, kDamaged},
      {"webp riff only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, kDamaged},
  };
  for (const auto& c : cases) EXPECT_THAT(ImageDoc::open(c.bytes), FailsWith(c.want)) << c.name;

  auto jpg = fixtures::jpeg(Picture::photo(64, 48));
  jpg.resize(jpg.size() * 2 / 3);
  EXPECT_THAT(ImageDoc::open(jpg), FailsWith(kDamaged)) << "truncated jpeg";
}

TEST(ImageDoc, CompositesOverWhite) {
  Picture p = Picture::solid(4, 2, 255, 0, 0, 128);
  p.at(1, 0)[3] = 0;
  p.at(2, 0)[3] = 255;
  auto doc = ImageDoc::open(fixtures::png(p));
  ASSERT_THAT(doc, IsOk());
  const auto bm = doc->render(4, 2);  // its own size: no resampling
  const auto at = [&](std::uint32_t x) {
    const std::uint8_t* q = viewer_test::pixel(bm, x, 0);
    return std::array<int, 4>{q[0], q[1], q[2], q[3]};
  };
  EXPECT_EQ(at(0), (std::array<int, 4>{255, 127, 127, 255}));
  EXPECT_EQ(at(1), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(at(2), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST(ImageDoc, ResamplesAnyOtherSize) {
  // A smooth ramp keeps its ends and order when scaled either way.
  Picture p = Picture::solid(40, 8, 0, 0, 0);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) p.at(x, y)[0] = p.at(x, y)[1] = p.at(x, y)[2] = std::uint8_t(x * 6);
  auto doc = ImageDoc::open(fixtures::png(p));
  ASSERT_THAT(doc, IsOk());
  for (const auto& [w, h] : {std::pair{400u, 80u}, {10u, 2u}, {64u, 1u}}) {
    const auto bm = doc->render(w, h);
    ASSERT_EQ(bm.pixels.size(), std::size_t(w) * h * 4);
    EXPECT_TRUE(viewer_test::all_opaque(bm));
    for (std::uint32_t x = 1; x < w; ++x)
      EXPECT_GE(viewer_test::pixel(bm, x, 0)[0] + 1, viewer_test::pixel(bm, x - 1, 0)[0]) << w << " at " << x;
    EXPECT_LE(viewer_test::pixel(bm, 0, 0)[0], 12) << w;
    EXPECT_GE(viewer_test::pixel(bm, w - 1, 0)[0], 222) << w;
  }
}

TEST(ImageDoc, AnimationsShowTheirFirstFrame) {
  // GIF: a 4 x 2 red frame at (2, 1) on a 10 x 6 canvas, its index 0 transparent, then a
  // second frame that must not show.
  fixtures::GifFrame first{2, 1, 4, 2, {1, 1, 1, 0, 1, 1, 1, 1}};
  fixtures::GifFrame second{0, 0, 10, 6, std::vector<std::uint8_t>(60, 3)};
  auto gif = ImageDoc::open(fixtures::gif(10, 6, {first, second}, 0));
  ASSERT_THAT(gif, IsOk());
  EXPECT_EQ(gif->width(), 10u);
  EXPECT_EQ(gif->height(), 6u);
  EXPECT_EQ(px(*gif, 2, 1), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(*gif, 5, 1)[3], 0);  // the transparent index
  EXPECT_EQ(px(*gif, 0, 0)[3], 0);  // outside the frame
  const auto page = gif->render(10, 6);
  EXPECT_EQ(viewer_test::pixel(page, 0, 0)[1], 255);  // white, not the second frame's blue

  auto webp = ImageDoc::open(fixtures::webp_animated(
      {Picture::solid(12, 10, 0, 200, 0), Picture::solid(12, 10, 0, 0, 200), Picture::solid(12, 10, 9, 9, 9)}));
  ASSERT_THAT(webp, IsOk());
  EXPECT_EQ(webp->width(), 12u);
  EXPECT_EQ(px(*webp, 11, 9), (std::array<int, 4>{0, 200, 0, 255}));
}

TEST(ImageDoc, InterlacedGifRowsLandInPlace) {
  fixtures::GifFrame f{0, 0, 3, 11, std::vector<std::uint8_t>(33), true};
  for (std::uint32_t y = 0; y < 11; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) f.indexes[y * 3 + x] = std::uint8_t(y % 4);
  auto doc = ImageDoc::open(fixtures::gif(3, 11, {f}));
  ASSERT_THAT(doc, IsOk());
  const std::array<int, 4> colours[4] = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (std::uint32_t y = 0; y < 11; ++y) EXPECT_EQ(px(*doc, 1, y), colours[y % 4]) << "row " << y;
}

TEST(ImageDoc, GifFramesLargerThanTheCanvasAreCutBeforeTheyCost) {
  // The control: a picture's own buffers are seen.
  {
    const LargestBuffer largest;
    ASSERT_THAT(ImageDoc::open(fixtures::gif(100, 100, {{0, 0, 100, 100, std::vector<std::uint8_t>(10000, 1)}})),
                IsOk());
    EXPECT_GE(largest.bytes(), 100u * 100 * 4);
  }
  // 18759 x 14406 red on a 1 x 2 canvas, its stream ending after the two rows that show.
  {
    const LargestBuffer largest;
    auto doc = ImageDoc::open(gif_by_hand(1, 2, 0, 0, 18759, 14406, false, std::vector<std::uint8_t>(2 * 18759, 1)));
    EXPECT_LE(largest.bytes(), 64u * 1024) << "a row, not the frame";
    ASSERT_THAT(doc, IsOk());
    ASSERT_EQ(doc->width(), 1u);
    ASSERT_EQ(doc->height(), 2u);
    EXPECT_EQ(px(*doc, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(*doc, 0, 1), (std::array<int, 4>{255, 0, 0, 255}));
  }
  // Interlaced, 5 x 12 at (1, 2) on 4 x 6: row y of the frame in colour y % 4, columns in the
  // frame's x, so what shows is the frame's top left 3 x 4, each row in its place.
  std::vector<std::uint8_t> stream;
  for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
    for (std::uint32_t y = start; y < 12; y += step)
      for (std::uint32_t x = 0; x < 5; ++x) stream.push_back(std::uint8_t(y % 4));
  auto doc = ImageDoc::open(gif_by_hand(4, 6, 1, 2, 5, 12, true, stream));
  ASSERT_THAT(doc, IsOk());
  const std::array<int, 4> colours[4] = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      const auto want = x >= 1 && y >= 2 ? colours[(y - 2) % 4] : std::array<int, 4>{0, 0, 0, 0};
      EXPECT_EQ(px(*doc, x, y), want) << x << "," << y;
    }
}

TEST(ImageDoc, WebpCanvasWithoutItsPictureCostsNothing) {
  // The control: a picture's own buffers are seen; its size is confirmed from its bitstream.
  {
    const LargestBuffer largest;
    auto doc = ImageDoc::open(fixtures::webp(Picture::solid(64, 48, 10, 20, 30, 128), false));  // VP8X, ALPH, VP8
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(doc->width(), 64u);
    EXPECT_GE(largest.bytes(), 64u * 48 * 4);
  }
  // A 6540 x 6540 canvas (within the area cap) whose header is all there is of the picture.
  const struct {
    const char* name;
    kyv_base::Bytes rest;
  } cases[] = {
      {"no picture", {}},
      {"an alpha chunk only", [] {
         kyv_base::Bytes alph{'A', 'L', 'P', 'H', 32, 0, 0, 0};
         alph.resize(alph.size() + 32, 0);
         return alph;
       }()},
      {"a cut-off VP8L chunk header", {'V', 'P', '8', 'L', 26, 0}},
  };
  for (const auto& c : cases) {
    const LargestBuffer largest;
    EXPECT_THAT(ImageDoc::open(webp_canvas_only(6540, 6540, c.rest)), FailsWith(kDamaged)) << c.name;
    EXPECT_LE(largest.bytes(), 64u * 1024) << c.name;
  }
}

TEST(ImageDoc, CmykJpegs) {
  const std::uint8_t cyan[4] = {255, 0, 0, 0};  // full cyan ink, no black
  for (bool adobe : {false, true}) {
    auto doc = ImageDoc::open(fixtures::jpeg_cmyk(16, 8, cyan, adobe));
    ASSERT_THAT(doc, IsOk()) << adobe;
    EXPECT_TRUE(near(px(*doc, 5, 5), {0, 255, 255, 255}, 3)) << "adobe " << adobe;
  }
}

TEST(ImageDoc, SmallJpegPagesAreDecodedSmallerAndStayCloseToTheFullDecode) {
  // Today's page: the same decoded pixels as a PNG take the full-size road.
  auto jpeg = ImageDoc::open(fixtures::jpeg(Picture::photo(1200, 800), 90));
  ASSERT_THAT(jpeg, IsOk());
  Picture decoded{1200, 800, std::vector<std::uint8_t>(jpeg->image().data(), jpeg->image().data() + jpeg->image().size())};
  auto full = ImageDoc::open(fixtures::png(decoded));
  ASSERT_THAT(full, IsOk());
  const struct {
    std::uint32_t w;
    bool same;  // more than half the width: the full picture, so the very same bytes
  } pages[] = {{601, true}, {1000, true}, {600, false}, {450, false}, {300, false}, {280, false},
               {150, false}, {64, false}, {600, false}};  // the last one again: from the kept scale
  for (const auto& page : pages) {
    const std::uint32_t h = page.w * 800 / 1200;
    const auto got = jpeg->render(page.w, h), want = full->render(page.w, h);
    ASSERT_EQ(got.pixels.size(), want.pixels.size()) << page.w;
    EXPECT_TRUE(viewer_test::all_opaque(got)) << page.w;
    if (page.same) {
      EXPECT_EQ(got.pixels, want.pixels) << page.w;
      continue;
    }
    int worst = 0;
    double total = 0;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
      const int d = std::abs(int(got.pixels[i]) - int(want.pixels[i]));
      worst = std::max(worst, d);
      total += d;
    }
    EXPECT_LE(worst, 4) << page.w;
    EXPECT_LE(total / double(got.pixels.size()), 0.75) << page.w;
  }
  // Scaled CMYK comes out in the same colours.
  const std::uint8_t cyan[4] = {255, 0, 0, 0};
  auto cmyk = ImageDoc::open(fixtures::jpeg_cmyk(64, 32, cyan, true));
  ASSERT_THAT(cmyk, IsOk());
  const auto small = cmyk->render(16, 8);
  EXPECT_TRUE(near({viewer_test::pixel(small, 8, 4)[0], viewer_test::pixel(small, 8, 4)[1],
                    viewer_test::pixel(small, 8, 4)[2], 255},
                   {0, 255, 255, 255}, 3));
}

TEST(Resample, VectorPassesGiveThePortableBytes) {
  // Shrinking and growing, odd and even tap counts, one and four channels.
  Picture p = Picture::photo(301, 203);
  for (std::size_t i = 0; i < p.rgba.size(); i += 7) p.rgba[i] = std::uint8_t(i * 2654435761u >> 24);  // some edges
  const struct {
    std::uint32_t w, h;
  } sizes[] = {{150, 101}, {97, 203}, {301, 64}, {640, 431}, {1, 1}, {302, 204}, {64, 1}, {33, 500}};
  for (unsigned channels : {1u, 4u}) {
    std::vector<std::uint8_t> src(std::size_t(p.w) * p.h * channels);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = p.rgba[channels == 4 ? i : i * 4];
    for (const auto& s : sizes) {
      std::vector<std::uint8_t> fast(std::size_t(s.w) * s.h * channels), plain(fast.size());
      kyv_viewer::resample::resize(src.data(), p.w, p.h, fast.data(), s.w, s.h, channels);
      kyv_viewer::resample::detail::resize_portable(src.data(), p.w, p.h, plain.data(), s.w, s.h, channels);
      EXPECT_EQ(fast, plain) << s.w << " x " << s.h << ", " << channels << " channels";
    }
  }
}
