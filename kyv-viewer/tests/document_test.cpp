/*
 * Checks documents through their public interface: the kind taken from a file name, error texts,
 * page counts and sizes, and rendered bitmaps. Small text and PNG documents are built in memory by
 * two helpers, then tables of cases or single calls compare the results, including which error is
 * given.
 */
#include "kyv_viewer/document.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "viewer_test_util.hpp"

using kyv_viewer::Document;
using kyv_viewer::Kind;
using kyv_viewer::ViewError;
using viewer_test::no_watermark;

namespace {

// The text must be valid UTF-8 and within the row limit; otherwise value() throws and the test
// fails.
Document text_document(std::string_view s) {
  return Document(kyv_viewer::text_doc::TextDoc::open(kyv_base::as_bytes(s)).value());
}

Document image_document(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  const auto png = fixtures::png(fixtures::Picture::solid(w, h, 10, 20, 30, alpha));
  return Document(kyv_viewer::image_doc::ImageDoc::open(png).value());
}

}  // namespace

// The last extension decides, in either case of ASCII letters, so "archive.tar.gz" and "a.pdf."
// have no kind while a bare ".txt" has one. The last name is split before its F because F is a hex
// digit and would otherwise join the escape.
TEST(Kind, FromFileName) {
  const struct {
    const char* name;
    std::optional<Kind> want;
  } cases[] = {
      {"Report.PDF", Kind::Pdf},     {"photo.JPEG", Kind::Image}, {"x.WebP", Kind::Image}, {"a.png", Kind::Image},
      {"b.jpg", Kind::Image},        {"c.gif", Kind::Image},      {"notes.Md", Kind::Text}, {".txt", Kind::Text},
      {"x.log", Kind::Text},         {"x.csv", Kind::Text},       {"x.text", Kind::Text},   {"archive.tar.gz", {}},
      {"README", {}},                {"file.", {}},               {"a.pdf.", {}},           {"scan.tiff", {}},
      {"page.htm", {}},              {"", {}},                    {"x.P\xC3\x84" "F", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Kind::from_file_name(c.name), c.want) << c.name;
}

TEST(ViewError, DisplayTexts) {
  EXPECT_EQ(ViewError::too_large("bytes").message(), "this file is too large to show (bytes)");
  EXPECT_EQ(ViewError::unreadable("not UTF-8 text").message(), "this file can't be shown: not UTF-8 text");
  EXPECT_EQ(ViewError::no_such_page().message(), "no such page");
}

// Widths are held to 64 to 4096 and heights are cut to whole pixels, but never below 1. Text at 64
// gives 64 * 1056 / 816 = 82.8, so 82; 100x1 at 64 gives 0.64, so 1. The 1x20000 picture would be
// 1,280,000 high at 64 and is refused.
TEST(Document, WidthClampHeightAndCap) {
  const Document text = text_document("one page");
  const Document wide = image_document(100, 1);
  const Document tall = image_document(1, 20000);
  const Document strip = image_document(10, 1);
  const struct {
    const char* name;
    const Document* doc;
    std::uint32_t width;
    std::uint32_t want_w, want_h;  // 0: fails with "page size"
  } cases[] = {
      {"text at 0", &text, 0, 64, 82},          {"text at 10", &text, 10, 64, 82},
      {"text at 816", &text, 816, 816, 1056},   {"text at 1000", &text, 1000, 1000, 1294},
      {"10x1 at 5000", &strip, 5000, 4096, 409},
      {"100x1 at 64", &wide, 64, 64, 1},        {"1x20000 at 64", &tall, 64, 0, 0},
      {"1x20000 at 4096", &tall, 4096, 0, 0},
  };
  for (const auto& c : cases) {
    auto bm = c.doc->render(0, c.width, no_watermark());
    if (c.want_w == 0) {
      EXPECT_THAT(bm, FailsWith("this file is too large to show (page size)")) << c.name;
      continue;
    }
    // Stops the test here on failure, since the next lines read the bitmap.
    ASSERT_THAT(bm, IsOk()) << c.name;
    EXPECT_EQ(bm->width, c.want_w) << c.name;
    EXPECT_EQ(bm->height, c.want_h) << c.name;
    EXPECT_EQ(bm->pixels.size(), std::size_t(c.want_w) * c.want_h * 4) << c.name;
  }
}

// The newline that ends the last row opens no 84th. Pages count from 0, so an index equal to the
// page count is the first bad one.
TEST(Document, PagesAndSizesByKind) {
  std::string rows;
  for (int i = 0; i < 83; ++i) rows += "row\n";
  const Document text = text_document(rows);  // 83 rows: 3 pages
  EXPECT_EQ(text.kind(), Kind::Text);
  EXPECT_EQ(text.page_count(), 3u);
  EXPECT_EQ(text.page_size(2).value(), (kyv_viewer::PageSize{816, 1056}));
  EXPECT_THAT(text.page_size(3), FailsWith("no such page"));
  EXPECT_THAT(text.render(3, 64, no_watermark()), FailsWith("no such page"));

  const Document img = image_document(30, 20);
  EXPECT_EQ(img.kind(), Kind::Image);
  EXPECT_EQ(img.page_count(), 1u);
  EXPECT_EQ(img.page_size(0).value(), (kyv_viewer::PageSize{30, 20}));
  EXPECT_THAT(img.page_size(1), FailsWith("no such page"));
  // A bad index wins over a width that would break the cap.
  EXPECT_THAT(image_document(1, 20000).render(1, 4096, no_watermark()), FailsWith("no such page"));
}

// The source has alpha 0 over colour 10, 20, 30, so a red value of 255 shows that the hidden
// colour doesn't leak through. The corner pixel samples the corner of the watermark's tile,
// outside the margin where its text starts, so the mark leaves it white.
TEST(Document, EveryPixelOpaqueEvenForTransparentImages) {
  const auto wm = kyv_viewer::watermark::Watermark::new_(std::vector<std::string>{"someone@example.org"});
  // The widths all enlarge the picture, and 700 falls in a larger watermark size class than 64 and
  // 120.
  for (std::uint32_t w : {64u, 30u * 4, 700u}) {
    auto bm = image_document(30, 20, 0).render(0, w, wm);
    ASSERT_THAT(bm, IsOk());
    EXPECT_TRUE(viewer_test::all_opaque(*bm)) << w;
    EXPECT_EQ(viewer_test::pixel(*bm, 0, 0)[0], 255);  // transparent shows white
  }
}
