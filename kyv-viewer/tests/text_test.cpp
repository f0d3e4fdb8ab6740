/*
 * Checks how TextDoc turns raw bytes into rows, pages and pixels. Layout, page-count and refusal
 * tests compare rows, counts or error messages; the last compares a rendered page with a canvas
 * drawn directly through font::draw. A result is tested for success before it is dereferenced,
 * since a refusal carries an error instead.
 */
#include "kyv_viewer/text_doc.hpp"

#include <gtest/gtest.h>

#include "kyv_viewer/font.hpp"
#include "viewer_test_util.hpp"

using kyv_viewer::text_doc::TextDoc;

namespace {

// A refused text is reported here and yields no rows, unlike the single blank row of an empty
// file, so the caller's comparison fails too.
std::vector<std::string> rows_of(std::string_view text) {
  auto doc = TextDoc::open(kyv_base::as_bytes(text));
  EXPECT_THAT(doc, IsOk());
  std::vector<std::string> out;
  if (doc)
    for (std::size_t i = 0; i < doc->row_count(); ++i) out.emplace_back(doc->row(i));
  return out;
}

using Rows = std::vector<std::string>;

}  // namespace

TEST(TextDoc, Layout) {
  // A row holds 74 columns, so 75 letters wrap to 74 + 1. A tab takes four, leaving room for 70 of
  // the 72 letters after it. A final line break ends a row without opening another.
  const std::string x74(74, 'x'), x75(75, 'x');
  const struct {
    const char* name;
    std::string text;
    Rows want;
  } cases[] = {
      {"empty file", "", {""}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {""}},
      {"CRLF", "a\r\nb\n", {"a", "b"}},
      {"blank middle line", "a\n\nb", {"a", "", "b"}},
      {"single LF", "\n", {""}},
      {"lone CR stays, then is cleaned", "a\rb", {"ab"}},
      {"NUL vanishes", std::string("a\0b", 3), {"ab"}},
      {"C1 controls vanish", "a\xC2\x85" "b\x7F", {"ab"}},
      {"75 characters", x75, {x74, "x"}},
      {"148 characters", x74 + x74, {x74, x74}},
      {"TAB then 72 letters", "\t" + std::string(72, 'y'), {"    " + std::string(70, 'y'), "yy"}},
      {"byte-order mark later is a character", "a\xEF\xBB\xBF", {"a\xEF\xBB\xBF"}},
      {"euro is one column", "\xE2\x82\xAC" + std::string(73, 'e') + "f",
       {"\xE2\x82\xAC" + std::string(73, 'e'), "f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.text), c.want) << c.name;
}

TEST(TextDoc, RowCapAndPages) {
  const struct {
    std::size_t lines;
    std::size_t pages;  // 0: refused
  } cases[] = {{41, 1}, {42, 2}, {82000, 2000}, {82001, 0}};
  // A page holds 41 rows, so 42 lines need a second page and 82000 fill exactly 2000; one more is
  // refused.
  for (const auto& c : cases) {
    const std::string text(c.lines, '\n');  // empty rows count like any other
    auto doc = TextDoc::open(kyv_base::as_bytes(text));
    if (c.pages == 0) {
      EXPECT_THAT(doc, FailsWith("this file is too large to show (pages)")) << c.lines;
      continue;
    }
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(doc->page_count(), c.pages) << c.lines;
  }
  // Long lines reach the cap through their wrapped rows too.
  EXPECT_THAT(TextDoc::open(kyv_base::as_bytes(std::string(82000 * 74 + 1, 'z'))),
              FailsWith("this file is too large to show (pages)"));
}

TEST(TextDoc, RefusesInvalidUtf8) {
  // In order: a lead byte with nothing after it, an overlong slash, a surrogate, a code point
  // above U+10FFFF, and a sequence cut short.
  for (std::string_view bad : {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82"})
    EXPECT_THAT(TextDoc::open(kyv_base::as_bytes(bad)), FailsWith("this file can't be shown: not UTF-8 text"));
  // Judged before the row cap, wherever the invalid byte lies.
  for (std::string over : {std::string(82001, '\n'), std::string(82000 * 74 + 1, 'z')})
    EXPECT_THAT(TextDoc::open(kyv_base::as_bytes(over + "\xE9")), FailsWith("this file can't be shown: not UTF-8 text"));
}

TEST(TextDoc, RendersRowsInGreyInk) {
  auto doc = TextDoc::open(kyv_base::as_bytes(std::string_view("\xC2\xB6 \xE2\x82\xAC")));
  ASSERT_THAT(doc, IsOk());
  const auto bm = doc->render(0, 816, 816 * 1056 / 816);
  ASSERT_EQ(bm.width, 816u);
  ASSERT_EQ(bm.height, 1056u);
  EXPECT_TRUE(viewer_test::all_opaque(bm));

  // The page is exactly the coverage canvas of the row, mapped to grey 255 - v * 231 / 255.
  std::vector<std::uint8_t> canvas(816 * 1056, 0);
  // The euro lies beyond U+00FF, so the font draws '?' in its place.
  kyv_viewer::font::draw(canvas, 816, 72, 72, "\xC2\xB6 ?", 1);
  std::size_t inked = 0, darkest = 255;
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    // The division truncates before the subtraction: coverage 0 gives 255, 128 gives 140 and 255
    // gives 24.
    const std::uint8_t want = std::uint8_t(255 - canvas[i] * 231 / 255);
    ASSERT_EQ(bm.pixels[i * 4], want) << i;
    inked += want != 255;
    darkest = std::min<std::size_t>(darkest, want);
  }
  // A blank page would match a blank canvas, so some ink is required.
  EXPECT_GT(inked, 20u);
  EXPECT_EQ(darkest, 24u);  // full ink is grey, not black

  const auto big = doc->render(0, 1632, 2112);
  EXPECT_EQ(big.width, 1632u);
  EXPECT_EQ(big.height, 2112u);
  EXPECT_EQ(big.pixels.size(), 1632u * 2112 * 4);
  EXPECT_EQ(viewer_test::pixel(big, 0, 0)[0], 255);
}
