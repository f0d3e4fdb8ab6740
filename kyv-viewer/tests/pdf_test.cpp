#include "kyv_viewer/pdf_doc.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "kyv_viewer/document.hpp"
#include "viewer_test_util.hpp"

using kyv_viewer::PageSize;
using kyv_viewer::pdf_doc::PdfDoc;

namespace {

kyv_base::SecretVec secret(const kyv_base::Bytes& b) { return kyv_base::SecretVec(b.begin(), b.end()); }

const kyv_base::Bytes& letter() {
  static const auto b = fixtures::pdf(1, 612, 792);
  return b;
}

kyv_base::Bytes shifted(std::size_t junk) {
  kyv_base::Bytes b(junk, ' ');
  b.insert(b.end(), letter().begin(), letter().end());
  return b;
}

const kyv_base::Bytes& too_many_pages() {
  static const auto b = fixtures::pdf(2001, 10, 10);
  return b;
}

}  // namespace

TEST(PdfDoc, Opening) {
  const auto two_thousand = fixtures::pdf(2000, 10, 10);
  const auto& too_many = too_many_pages();
  const struct {
    const char* name;
    kyv_base::Bytes bytes;
    const char* want;  // nullptr: opens
  } cases[] = {
      {"signature at 1023", shifted(1023), nullptr},
      {"signature first at 1024", shifted(1024), "this file can't be shown: not a PDF"},
      {"4 bytes", {'%', 'P', 'D', 'F'}, "this file can't be shown: not a PDF"},
      {"signature, then nothing", {'%', 'P', 'D', 'F', '-'}, "this file can't be shown: damaged or password-protected PDF"},
      {"user password", fixtures::encrypted_pdf(), "this file can't be shown: damaged or password-protected PDF"},
      {"no pages", fixtures::pageless_pdf(), "this file can't be shown: the PDF has no pages"},
      {"2000 pages", two_thousand, nullptr},
      {"2001 pages", too_many, "this file is too large to show (pages)"},
  };
  for (const auto& c : cases) {
    auto doc = PdfDoc::open(secret(c.bytes));
    if (c.want) EXPECT_THAT(doc, FailsWith(c.want)) << c.name;
    else EXPECT_THAT(doc, IsOk()) << c.name;
  }
}

TEST(PdfDoc, SourceLivesExactlyAsLongAsTheDocument) {
  namespace detail = kyv_viewer::pdf_doc::detail;
  const std::size_t before = detail::live_sources();
  {
    auto doc = PdfDoc::open(secret(letter()));
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(detail::live_sources(), before + 1);  // shared with the parser, not copied
    PdfDoc moved = *std::move(doc);
    EXPECT_EQ(detail::live_sources(), before + 1);
    EXPECT_THAT(moved.page_size(0), IsOk());
  }
  EXPECT_EQ(detail::live_sources(), before);
  // Every failed open has let go of (and so wiped) the bytes by the time it returns.
  for (const auto& bad : {fixtures::encrypted_pdf(), fixtures::pageless_pdf(), too_many_pages(),
                          kyv_base::Bytes{'%', 'P', 'D', 'F', '-', 'x'}}) {
    EXPECT_FALSE(PdfDoc::open(secret(bad)));
    EXPECT_EQ(detail::live_sources(), before);
  }
}

TEST(PdfDoc, PageSizes) {
  const struct {
    double w, h;
    PageSize want;  // {0, 0}: "unusable page size"
  } cases[] = {
      {612, 792, {612, 792}}, {595.28, 841.89, {596, 842}}, {20000, 1, {20000, 1}}, {1, 20000, {1, 20000}},
      {0.5, 792, {0, 0}},     {612, 20000.5, {0, 0}},
  };
  for (const auto& c : cases) {
    auto doc = PdfDoc::open(secret(fixtures::pdf(1, c.w, c.h)));
    ASSERT_THAT(doc, IsOk());
    auto size = doc->page_size(0);
    if (c.want.width == 0) EXPECT_THAT(size, FailsWith("this file can't be shown: unusable page size")) << c.w;
    else EXPECT_EQ(size.value(), c.want) << c.w << " x " << c.h;
    EXPECT_THAT(doc->page_size(1), FailsWith("no such page"));
  }
}

TEST(PdfDoc, RenderScaleAndSize) {
  const struct {
    double w, h;
    std::uint32_t width;
    std::uint32_t want_w, want_h;
  } cases[] = {
      {612, 792, 612, 612, 792},        {612, 792, 413, 412, 534},     {595.28, 841.89, 596, 595, 841},
      {595.28, 841.89, 1000, 998, 1412}, {20000, 1, 64, 64, 1},
  };
  for (const auto& c : cases) {
    const kyv_viewer::Document doc(PdfDoc::open(secret(fixtures::pdf(1, c.w, c.h))).value());
    auto bm = doc.render(0, c.width, viewer_test::no_watermark());
    ASSERT_THAT(bm, IsOk());
    EXPECT_EQ(bm->width, c.want_w) << c.w << " at " << c.width;
    EXPECT_EQ(bm->height, c.want_h) << c.w << " at " << c.width;
    EXPECT_EQ(bm->pixels.size(), std::size_t(bm->width) * bm->height * 4);
  }
}

TEST(PdfDoc, CompositesOverWhite) {
  // A red square, a half-transparent blue band, and nothing elsewhere.
  const auto bytes = fixtures::pdf(1, 100, 100, [](void* c, int) {
    fixtures::fill_rect(c, 0, 0, 50, 50, 1, 0, 0);
    fixtures::fill_rect(c, 0, 60, 100, 20, 0, 0, 1, 0.5);
  });
  auto doc = PdfDoc::open(secret(bytes));
  ASSERT_THAT(doc, IsOk());
  const auto bm = doc->render(0, 100, 100);
  ASSERT_EQ(bm.width, 100u);
  EXPECT_TRUE(viewer_test::all_opaque(bm));
  const auto rgb = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = viewer_test::pixel(bm, x, y);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(10, 10), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(rgb(90, 10), (std::array<int, 3>{255, 255, 255}));
  const auto band = rgb(50, 70);
  EXPECT_NEAR(band[0], 127, 2);
  EXPECT_NEAR(band[2], 255, 1);
}

TEST(PdfDoc, TallPagesRenderInBands) {
  // 40 x 20000 points at width 64: 32000 rows, past what one cairo surface holds.
  const auto bytes = fixtures::pdf(1, 40, 20000, [](void* c, int) { fixtures::fill_rect(c, 0, 19000, 40, 1000, 0, 0, 0); });
  const kyv_viewer::Document doc(PdfDoc::open(secret(bytes)).value());
  auto bm = doc.render(0, 64, viewer_test::no_watermark());
  ASSERT_THAT(bm, IsOk());
  ASSERT_EQ(bm->height, 32000u);
  EXPECT_EQ(viewer_test::pixel(*bm, 30, 100)[0], 255);
  EXPECT_EQ(viewer_test::pixel(*bm, 30, 31500)[0], 0);
}
