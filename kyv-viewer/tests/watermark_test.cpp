#include "kyv_viewer/watermark.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kyv_viewer/font.hpp"
#include "viewer_test_util.hpp"

namespace font = kyv_viewer::font;
namespace wmk = kyv_viewer::watermark;
using kyv_viewer::PageBitmap;

namespace {

using Canvas = std::vector<std::uint8_t>;

// Columns of `canvas` (width w) holding any ink within rows [y0, y1).
std::vector<std::size_t> inked_columns(const Canvas& canvas, std::size_t w, std::size_t y0, std::size_t y1) {
  std::vector<std::size_t> cols;
  for (std::size_t x = 0; x < w; ++x)
    for (std::size_t y = y0; y < y1; ++y)
      if (canvas[y * w + x]) {
        cols.push_back(x);
        break;
      }
  return cols;
}

PageBitmap solid(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::uint8_t a = 255) {
  PageBitmap bm{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, v)};
  for (std::size_t i = 3; i < bm.pixels.size(); i += 4) bm.pixels[i] = a;
  return bm;
}

wmk::Watermark marks(std::vector<std::string> lines) { return wmk::Watermark::new_(lines); }

}  // namespace

TEST(Font, CellsAdvanceByTheCellWidth) {
  // "AB" at x = 72, size 1: the cell of B is columns 81 to 89; drawn alone there it matches.
  Canvas both(200 * 20, 0), b_alone(200 * 20, 0);
  font::draw(both, 200, 72, 0, "AB", 1);
  font::draw(b_alone, 200, 81, 0, "B", 1);
  const auto cols = inked_columns(b_alone, 200, 0, 20);
  ASSERT_FALSE(cols.empty());
  EXPECT_GE(cols.front(), 81u);
  EXPECT_LE(cols.back(), 89u);
  for (std::size_t y = 0; y < 20; ++y)
    for (std::size_t x = 81; x < 90; ++x) EXPECT_EQ(both[y * 200 + x], b_alone[y * 200 + x]) << x << "," << y;
}

TEST(Font, SubstitutesClipsAndIsIdempotent) {
  for (unsigned size = 0; size < 4; ++size) {
    const std::size_t cw = font::kSizes[size].cell_width, ch = font::kSizes[size].cell_height;
    const std::size_t w = cw * 4;
    Canvas q(w * ch, 0), other(w * ch, 0);
    font::draw(q, w, 0, 0, "????", size);
    // Beyond U+00FF, U+00A0, U+00AD, U+007F and a stray byte all draw '?', one cell each.
    font::draw(other, w, 0, 0, "\xE2\x82\xAC\xC2\xA0\xC2\xAD\xFF", size);
    EXPECT_EQ(q, other) << size;

    Canvas again = q;
    font::draw(again, w, 0, 0, "????", size);
    EXPECT_EQ(again, q) << "drawing twice, size " << size;
    font::draw(again, w, 0, 0, "", size);
    EXPECT_EQ(again, q) << "empty string, size " << size;
  }
  // The right edge cuts a cell; a y near the bottom keeps only the rows that fit.
  Canvas full(40 * 20, 0), cut(13 * 20, 0), low(40 * 20, 0);
  font::draw(full, 40, 0, 0, "MMMM", 1);
  font::draw(cut, 13, 0, 0, "MMMM", 1);
  for (std::size_t y = 0; y < 20; ++y)
    for (std::size_t x = 0; x < 13; ++x) EXPECT_EQ(cut[y * 13 + x], full[y * 40 + x]);
  font::draw(low, 40, 0, 16, "MMMM", 1);
  for (std::size_t y = 16; y < 20; ++y)
    for (std::size_t x = 0; x < 40; ++x) EXPECT_EQ(low[y * 40 + x], full[(y - 16) * 40 + x]);
}

TEST(Font, GlyphsSitOnTheirRows) {
  const struct {
    unsigned size;
    std::size_t cap_top, baseline;
  } cases[] = {{0, 3, 10}, {1, 4, 13}, {2, 5, 16}, {3, 6, 22}};
  for (const auto& c : cases) {
    const std::size_t cw = font::kSizes[c.size].cell_width, ch = font::kSizes[c.size].cell_height;
    Canvas h(cw * ch, 0);
    font::draw(h, cw, 0, 0, "H", c.size);
    std::size_t first = ch, last = 0;
    for (std::size_t y = 0; y < ch; ++y)
      for (std::size_t x = 0; x < cw; ++x)
        if (h[y * cw + x] > 64) first = std::min(first, y), last = std::max(last, y);
    EXPECT_EQ(first, c.cap_top) << c.size;
    EXPECT_EQ(last, c.baseline) << c.size;
  }
}

TEST(Watermark, CleansLines) {
  const struct {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {"controls removed, empty dropped", {"a\tb", "", "x"}, {"ab", "x"}},
      {"64 characters kept", {std::string(100, 'c')}, {std::string(64, 'c')}},
      {"bytes that are not UTF-8", {"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}},
      {"four lines kept", {"1", "2", "3", "4", "5", "6"}, {"1", "2", "3", "4"}},
      {"a control-only line gives way", {"\x01\x02", "\xC2\x9F", "next"}, {"next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(marks(c.in).lines(), c.want) << c.name;
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(marks({accents}).lines().at(0).size(), 128u);  // 64 two-byte characters
}

TEST(Watermark, SizeClassesByWidth) {
  const struct {
    std::uint32_t width;
    unsigned font_size;
    std::uint32_t margin, advance, line_height;
  } cases[] = {{1, 0, 36, 7, 18},     {599, 0, 36, 7, 18},   {600, 1, 44, 9, 22},  {999, 1, 44, 9, 22},
               {1000, 2, 52, 11, 26}, {1799, 2, 52, 11, 26}, {1800, 3, 68, 14, 34}, {4096, 3, 68, 14, 34}};
  for (const auto& c : cases) {
    const auto sc = wmk::size_class(c.width);
    EXPECT_EQ(sc.font_size, c.font_size) << c.width;
    EXPECT_EQ(sc.margin, c.margin) << c.width;
    EXPECT_EQ(sc.advance, c.advance) << c.width;
    EXPECT_EQ(sc.advance, font::kSizes[c.font_size].cell_width) << c.width;
    EXPECT_EQ(sc.line_height, font::kSizes[c.font_size].cell_height + 2) << c.width;
    EXPECT_EQ(sc.line_height, c.line_height) << c.width;
  }
}

TEST(Watermark, BlendsTowardsTheInkAtMostAFifth) {
  // The pilcrow has fully inked 2 x 2 blocks at every size, so some pixels get k = 0.2.
  const auto wm = marks({"\xC2\xB6\xC2\xB6\xC2\xB6\xC2\xB6"});
  const struct {
    std::uint8_t paper;
    std::uint8_t extreme;  // full coverage
  } cases[] = {{255, 208}, {0, 47}, {141, 117}};
  for (std::uint32_t width : {599u, 600u, 1000u, 1800u}) {
    for (const auto& c : cases) {
      PageBitmap bm = solid(width, 700, c.paper);
      wmk::apply(bm, wm);
      int lo = 255, hi = 0;
      std::size_t changed = 0;
      for (std::size_t i = 0; i < bm.pixels.size(); i += 4) {
        lo = std::min<int>(lo, bm.pixels[i]);
        hi = std::max<int>(hi, bm.pixels[i]);
        changed += bm.pixels[i] != c.paper;
        ASSERT_EQ(bm.pixels[i], bm.pixels[i + 1]);
        ASSERT_EQ(bm.pixels[i], bm.pixels[i + 2]);
      }
      EXPECT_GT(changed, 0u);
      // Dark ink on light (and on the grey 141 with L = 1410), light ink on dark.
      EXPECT_EQ(c.paper == 0 ? hi : lo, c.extreme) << int(c.paper) << " at " << width;
      EXPECT_EQ(c.paper == 0 ? lo : hi, c.paper) << int(c.paper) << " at " << width;
      EXPECT_EQ(viewer_test::pixel(bm, 0, 0)[0], c.paper);  // the top-left lies in the margin
    }
  }
}

TEST(Watermark, LeavesAlphaAndEmptyCasesAlone) {
  const auto wm = marks({"someone@example.org", "2026-01-01 00:00 UTC"});
  PageBitmap bm = solid(640, 480, 255);
  for (std::size_t i = 3; i < bm.pixels.size(); i += 4) bm.pixels[i] = std::uint8_t(i / 4 % 256);
  const PageBitmap before = bm;
  wmk::apply(bm, wm);
  EXPECT_NE(bm.pixels, before.pixels);
  for (std::size_t i = 3; i < bm.pixels.size(); i += 4) ASSERT_EQ(bm.pixels[i], before.pixels[i]);

  PageBitmap untouched = before;
  wmk::apply(untouched, marks({}));
  EXPECT_EQ(untouched.pixels, before.pixels);
  PageBitmap zero{0, 5, {}}, flat{5, 0, {}};
  wmk::apply(zero, wm);
  wmk::apply(flat, wm);
  EXPECT_TRUE(zero.pixels.empty() && flat.pixels.empty());
}

namespace {

// The stamp as plainly written as it can be: fmodf, floor and the bilinear sample per pixel.
void reference_apply(PageBitmap& bm, const std::vector<std::string>& lines) {
  const auto sc = wmk::size_class(bm.width);
  std::size_t widest = 0;
  for (const auto& l : lines) widest = std::max(widest, l.size());  // ASCII lines only
  const std::uint32_t tw = std::uint32_t(widest) * sc.advance + 2 * sc.margin;
  const std::uint32_t th = 2 * sc.margin + std::uint32_t(lines.size()) * sc.line_height;
  Canvas tile(std::size_t(tw) * th, 0);
  for (std::size_t l = 0; l < lines.size(); ++l)
    font::draw(tile, tw, sc.margin, sc.margin + l * sc.line_height, lines[l], sc.font_size);
  const auto T = [&](std::uint32_t r, std::uint32_t c) { return float(tile[std::size_t(r) * tw + c]) / 255.0f; };
  for (std::size_t i = 0; i < std::size_t(bm.width) * bm.height; ++i) {
    const float x = float(i % bm.width), y = float(i / bm.width);
    float u = std::fmod(x * 0.8660254f - y * 0.5f, float(tw));
    if (u < 0) u += float(tw);
    const float v = std::fmod(x * 0.5f + y * 0.8660254f, float(th));
    const std::uint32_t c0 = std::uint32_t(std::floor(u)) % tw, r0 = std::uint32_t(std::floor(v)) % th;
    const std::uint32_t c1 = c0 + 1 == tw ? 0 : c0 + 1, r1 = r0 + 1 == th ? 0 : r0 + 1;
    const float fu = u - std::trunc(u), fv = v - std::trunc(v);
    const float s = (1 - fv) * ((1 - fu) * T(r0, c0) + fu * T(r0, c1)) + fv * ((1 - fu) * T(r1, c0) + fu * T(r1, c1));
    const float k = s * 0.2f;
    if (k <= 0) continue;
    std::uint8_t* p = &bm.pixels[i * 4];
    const float ink = 3 * p[0] + 6 * p[1] + p[2] < 1410 ? 235.0f : 20.0f;
    for (int c = 0; c < 3; ++c)
      p[c] = std::uint8_t(std::clamp(std::round(float(p[c]) + k * (ink - float(p[c]))), 0.0f, 255.0f));
  }
}

}  // namespace

TEST(Watermark, MatchesThePlainFormulaEverywhere) {
  const std::vector<std::string> lines = {"viewer@example.org", "2026-12-16 01:30 UTC", "file 3f2a9c1e"};
  const auto wm = marks(lines);
  // One watermark for all: each class's first bitmap works its pattern out, later ones reuse it,
  // and a wider or taller one than before extends it; a copy shares it.
  const auto copy = wm;
  const struct {
    std::uint32_t w, h;
    const wmk::Watermark* wm;
  } sizes[] = {{599, 260, &wm}, {600, 260, &wm},  {1000, 260, &wm}, {1800, 260, &wm}, {1000, 260, &wm},
               {1720, 140, &wm}, {1000, 400, &copy}, {1799, 401, &wm}, {64, 1, &copy},  {599, 300, &wm}};
  for (const auto& size : sizes) {
    PageBitmap bm = solid(size.w, size.h, 0);
    for (std::size_t i = 0; i < bm.pixels.size(); ++i) bm.pixels[i] = std::uint8_t(i * 2654435761u >> 13);
    PageBitmap want = bm;
    wmk::apply(bm, *size.wm);
    reference_apply(want, lines);
    EXPECT_EQ(bm.pixels, want.pixels) << size.w << " x " << size.h;
  }
}

TEST(Watermark, KeptPatternStaysWithinOnePage) {
  // All in the widest class. A tall page after a wide one would keep the wide one's columns for
  // every row of the tall one; a bitmap beyond the page cap would keep all of its rows.
  const std::vector<std::string> lines = {"viewer@example.org", "2026-12-16 01:30 UTC", "file 3f2a9c1e"};
  const auto wm = marks(lines);
  const struct {
    std::uint32_t w, h;
    bool compare;  // with a stamp from a fresh watermark; not for the oversized one, to spare memory
  } pages[] = {{4096, 1, true}, {1800, 10000, true}, {4096, 9766, false}, {2000, 300, true}};
  for (const auto& page : pages) {
    PageBitmap bm = solid(page.w, page.h, 0);
    for (std::size_t i = 0; i < bm.pixels.size(); ++i) bm.pixels[i] = std::uint8_t(i * 2654435761u >> 13);
    PageBitmap want = page.compare ? bm : PageBitmap{};
    wmk::apply(bm, wm);
    EXPECT_LE(wm.cached_pixels(page.w), kyv_viewer::kMaxBitmapPixels) << page.w << " x " << page.h;
    if (!page.compare) continue;
    wmk::apply(want, marks(lines));
    EXPECT_TRUE(bm.pixels == want.pixels) << page.w << " x " << page.h;
  }
}
