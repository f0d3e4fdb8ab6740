/*
 * Opens PDFs built in memory and checks error texts, page sizes, pixels and process state. The
 * PdfDoc tests cover opening, how long the source bytes live, page sizes, scaling and compositing.
 * The PdfRenderer tests set limits in a Renderer (deadline, address space, program) and check how
 * a page drawn in a child process fails, and what the same document can still do afterwards. The
 * question about child processes covers the whole test process, so a document whose child still
 * runs must be gone or cancelled before no_children is asked.
 */
#include "kyv_viewer/pdf_doc.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures.hpp"
#include "kyv_viewer/document.hpp"
#include "viewer_test_util.hpp"

using kyv_viewer::PageSize;
using kyv_viewer::pdf_doc::PdfDoc;

namespace {

// Copies the bytes, so a fixture kept in a static can be opened again by another test.
kyv_base::SecretVec secret(const kyv_base::Bytes& b) { return kyv_base::SecretVec(b.begin(), b.end()); }

const kyv_base::Bytes& letter() {
  static const auto b = fixtures::pdf(1, 612, 792);
  return b;
}

// The PDF's signature lands at offset `junk`. The cross-reference offsets inside still count from
// the PDF's own start, so a case that opens also shows that leading junk is allowed for there.
kyv_base::Bytes shifted(std::size_t junk) {
  kyv_base::Bytes b(junk, ' ');
  b.insert(b.end(), letter().begin(), letter().end());
  return b;
}

// One page more than the 2000 that still open. Kept in a static because two tests use it.
const kyv_base::Bytes& too_many_pages() {
  static const auto b = fixtures::pdf(2001, 10, 10);
  return b;
}

}  // namespace

// The cases sit on both sides of each limit: a signature at offset 1023 opens and one at 1024 does
// not, 2000 pages open and 2001 do not. Four bytes lack the dash of the signature and are no PDF,
// while all five pass for one and then fail as damaged.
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
  // Compared with the count at the start rather than with zero, so sources that something else
  // holds do not matter.
  const std::size_t before = detail::live_sources();
  {
    auto doc = PdfDoc::open(secret(letter()));
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(detail::live_sources(), before + 1);  // shared with the parser, not copied
    // The moved-from document is still in scope here, so an unchanged count shows that the move
    // hands the source over and makes no second one.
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

// Fractions of a point round up: 595.28 x 841.89 gives 596 x 842. The limits, 1 and 20000, are
// themselves usable. A width of 0.5 is refused although it would round up to 1, so the lower limit
// applies to the unrounded size.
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

// The expected sizes fit a scale of the asked width over the page width rounded up, with both
// results rounded down but at least 1. For 595.28 x 841.89 at 1000, 1000 / 596 gives about 998.8 x
// 1412.6, so 998 x 1412. The 20000 x 1 page at 64 would be 0.0032 high and gets one row. A bitmap
// can therefore be narrower than asked, as 413 giving 412 shows.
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
  const auto bm = doc->render(0, 100, 100).value();
  ASSERT_EQ(bm.width, 100u);
  EXPECT_TRUE(viewer_test::all_opaque(bm));
  const auto rgb = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = viewer_test::pixel(bm, x, y);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Coordinates count from the top left: (10, 10) is in the red square, (90, 10) is in neither
  // shape, and (50, 70) is in the band, which spans rows 60 to 80. Half blue over white leaves red
  // at about 127 and blue full; the tolerance leaves room for rounding.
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
  // The scale is 64 / 40 = 1.6, so the black block that starts at 19000 points starts at row
  // 30400. Row 100 is blank paper and row 31500 is inside the block, which a band drawn at the
  // wrong offset would miss.
  EXPECT_EQ(viewer_test::pixel(*bm, 30, 100)[0], 255);
  EXPECT_EQ(viewer_test::pixel(*bm, 30, 31500)[0], 0);
}

namespace {

using kyv_viewer::pdf_doc::Renderer;

// The peak resident memory of this process so far, in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kb = 0;
  // Each round takes the first word of a line and skips the rest of it. The figure is in kB; with
  // no such line the result is 0.
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kb;
      break;
    }
    status.ignore(1 << 10, '\n');
  }
  return kb * 1024;
}

// True when every child process has been reaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A deadline that a plain page never comes near, short enough for a test to wait out.
Renderer quick() {
  Renderer r;
  r.deadline = std::chrono::seconds(3);
  return r;
}

}  // namespace

TEST(PdfRenderer, HostilePagesAnswerWithinTheirBudget) {
  const struct {
    const char* name;
    kyv_base::Bytes bytes;
    const char* want;
    bool killed;  // the child is killed, and reaped before the answer
  } cases[] = {
      {"40 nested forms, each drawing the next twice", fixtures::nested_forms_pdf(40),
       "this file can't be shown: the page takes too long to draw", true},
      {"20000 x 20000 image of deflated zeros", fixtures::zero_image_pdf(20000),
       "this file is too large to show (image size)", false},
  };
  // A peak never falls, so it has to be read before the first case. The check after the loop then
  // counts growth beyond it in this process alone, not in the children.
  const std::uint64_t start = peak_rss();
  for (const auto& c : cases) {
    {
      const kyv_viewer::Document doc(PdfDoc::open(secret(c.bytes), quick()).value());
      EXPECT_THAT(doc.render(0, 1720, viewer_test::no_watermark()), FailsWith(c.want)) << c.name;
      // Where the page is refused without a kill, the child may still be there for the next page,
      // so the question makes sense only for the killed case.
      if (c.killed) {
        // A running child makes waitpid return 0 and a dead one not yet reaped makes it return
        // that child's id, so either fails this.
        EXPECT_TRUE(no_children()) << c.name;
      }
      // The same document's next page renders, in a new child where the last one was killed.
      auto next = doc.render(1, 612, viewer_test::no_watermark());
      ASSERT_THAT(next, IsOk()) << c.name;
      // PDF coordinates start at the bottom left: the square from 100 to 300 points up covers rows
      // 492 to 692 of 792. At width 612 a point is a pixel, so (200, 600) is inside.
      EXPECT_EQ(viewer_test::pixel(*next, 200, 600)[2], 255) << c.name;  // the blue square
      EXPECT_EQ(viewer_test::pixel(*next, 200, 600)[0], 0) << c.name;
    }
    EXPECT_TRUE(no_children()) << c.name << ": the document's end ends its child";
  }
  EXPECT_LT(peak_rss(), start + (std::uint64_t{64} << 20));
  EXPECT_TRUE(no_children());
  const auto squares = fixtures::pdf(2, 612, 792, [](void* c, int) { fixtures::fill_rect(c, 50, 50, 300, 300, 1, 0, 0); });
  const kyv_viewer::Document normal(PdfDoc::open(secret(squares)).value());
  auto page = normal.render(1, 1720, viewer_test::no_watermark());
  ASSERT_THAT(page, IsOk());
  // At 1720 / 612, about 2.81 pixels a point, the square covers about 141 to 983 both ways. Zero
  // green tells its red from white paper.
  EXPECT_EQ(viewer_test::pixel(*page, 400, 400)[1], 0);
}

TEST(PdfRenderer, AddressSpaceLimit) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "skipped: the sanitizer's shadow memory rules out an address-space limit";
#endif
  // A 6000 x 6000 image is below the pixel cap, but its 144 MB surface is beyond this limit.
  Renderer tight = quick();
  // 128 MiB is 134,217,728 bytes, less than the 6000 x 6000 x 4 = 144,000,000 that the surface
  // needs. The second page needs far less and must still draw under the same limit.
  tight.address_space = std::uint64_t{128} << 20;
  const kyv_viewer::Document doc(PdfDoc::open(secret(fixtures::zero_image_pdf(6000)), tight).value());
  EXPECT_THAT(doc.render(0, 1720, viewer_test::no_watermark()), FailsWith("this file is too large to show (page size)"));
  EXPECT_THAT(doc.render(1, 612, viewer_test::no_watermark()), IsOk());
}

TEST(PdfRenderer, CancelStopsTheDrawingAndEveryLaterOne) {
  Renderer patient;
  patient.deadline = std::chrono::minutes(10);  // only the cancel can end this page
  const kyv_viewer::Document doc(PdfDoc::open(secret(fixtures::nested_forms_pdf(40)), patient).value());
  // Starts as an error that differs from the expected one, so the test fails if the thread never
  // stores its answer.
  std::expected<kyv_viewer::PageBitmap, kyv_viewer::ViewError> result = std::unexpected(kyv_viewer::ViewError::no_such_page());
  std::thread drawing([&] { result = doc.render(0, 1720, viewer_test::no_watermark()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // whether or not it started, the answer is the same
  doc.cancel();
  // The thread writes `result` and uses `doc` by reference, so it must end before either is looked
  // at from here.
  drawing.join();
  EXPECT_THAT(result, FailsWith("this file can't be shown: drawing was cancelled"));
  EXPECT_TRUE(no_children());
  // This page would draw quickly on its own; the refusal shows that a cancel holds for the
  // document's later pages too.
  EXPECT_THAT(doc.render(1, 612, viewer_test::no_watermark()), FailsWith("this file can't be shown: drawing was cancelled"));
  EXPECT_TRUE(no_children());

  // An idle child ends with the cancel; pages of other kinds have nothing to stop.
  const kyv_viewer::Document idle(PdfDoc::open(secret(letter())).value());
  // Drawing once first makes sure there is a child for the cancel to end.
  ASSERT_THAT(idle.render(0, 612, viewer_test::no_watermark()), IsOk());
  idle.cancel();
  EXPECT_THAT(idle.render(0, 612, viewer_test::no_watermark()), FailsWith("this file can't be shown: drawing was cancelled"));
  const kyv_viewer::Document text(kyv_viewer::text_doc::TextDoc::open(kyv_base::as_bytes(std::string_view("a"))).value());
  text.cancel();
  EXPECT_THAT(text.render(0, 816, viewer_test::no_watermark()), IsOk());
}

// Opening succeeds with each of these programs; the trouble shows at the first render. A path that
// can't be run and a program that runs but draws nothing give different answers. The document is
// still alive at the last check, so a failed render must itself leave no child behind.
TEST(PdfRenderer, ProgramThatCannotServe) {
  const struct {
    const char* program;
    const char* want;
  } cases[] = {
      {"kyv-pdf-renderer", "this file can't be shown: the PDF renderer can't be started"},  // relative: never searched
      {"/nonexistent/kyv-pdf-renderer", "this file can't be shown: the PDF renderer can't be started"},
      {"/bin/true", "this file can't be shown: the page could not be drawn"},
  };
  for (const auto& c : cases) {
    Renderer r = quick();
    r.program = c.program;
    const kyv_viewer::Document doc(PdfDoc::open(secret(letter()), r).value());
    EXPECT_THAT(doc.render(0, 612, viewer_test::no_watermark()), FailsWith(c.want)) << c.program;
    EXPECT_TRUE(no_children()) << c.program;
  }
}
