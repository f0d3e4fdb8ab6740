// The view registry and the view commands without a display: opening documents within the
// size limit, views and their page answers, numbering and ownership, the viewer windows'
// steps and navigation filter, and view_open from a scripted session to its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_commands.hpp"
#include "view_session.hpp"
#include "pool.hpp"
#include "viewer.hpp"

namespace {

namespace viewer = kyv_desktop::viewer;
namespace kv = kyv_viewer;
using kyv_app::AppError;
using kyv_app::Json;

kyv_base::SecretVec secret(const kyv_base::Bytes& b) { return kyv_base::SecretVec(b.begin(), b.end()); }

std::string error_of(const auto& r) { return r ? std::string("no error") : r.error().message(); }

std::shared_ptr<viewer::View> view_of(const kyv_base::Bytes& bytes, kv::Kind kind, std::string name = "report.pdf") {
  auto doc = viewer::open_view_document(secret(bytes), kind);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  const std::vector<std::string> lines{"bob@example.com", "2025-12-31 23:59 UTC", "file 0123abcd"};
  auto view = viewer::View::new_(std::move(*doc), kv::watermark::Watermark::new_(lines), std::string(32, 'a'),
                                 "/in/report.kyv", std::move(name), "Ada Lovelace");
  EXPECT_TRUE(view);
  return *view;
}

// A place, then the view in it.
std::expected<std::uint64_t, AppError> add(viewer::Views& views, std::shared_ptr<viewer::View> view) {
  auto slot = views.reserve();
  if (!slot) return std::unexpected(slot.error());
  return views.add(std::move(*slot), std::move(view));
}

std::shared_ptr<viewer::View> small_view() {
  return view_of(fixtures::png(fixtures::Picture::solid(64, 1, 10, 20, 30)), kv::Kind::Image);
}

TEST(ViewDocument, RefusesOneByteOverTheLimitAndOpensEachKind) {
  // One byte over is refused unparsed (a buffer of exactly the limit is read; filling two such
  // buffers byte by byte costs seconds in a test build, so only the refusal is run).
  kyv_base::SecretVec over(viewer::kMaxDocumentBytes + 1, 0);
  auto refused = viewer::open_view_document(std::move(over), kv::Kind::Pdf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kv::ViewError::too_large("bytes"));

  auto text = viewer::open_view_document(secret(kyv_base::Bytes{'h', 'i'}), kv::Kind::Text);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind(), kv::Kind::Text);
  EXPECT_EQ(error_of(viewer::open_view_document(secret(kyv_base::Bytes{'x'}), kv::Kind::Pdf)),
            "this file can't be shown: not a PDF");
}

TEST(View, PagesOnceAndThePageAnswer) {
  auto pdf = view_of(fixtures::pdf(2, 612, 792), kv::Kind::Pdf);
  EXPECT_EQ(pdf->pages(), (std::vector<kv::PageSize>{{612, 792}, {612, 792}}));
  viewer::Views views;
  const auto n = *add(views, pdf);
  auto info = kyv_desktop::view_info(viewer::view_label(n), views, n);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->dump(), R"({"file_name":"report.pdf","sender":"Ada Lovelace","pages":[[612,792],[612,792]]})");
  EXPECT_EQ(error_of(pdf->render(2, 100)), "no such page");

  auto image = small_view();
  auto page = image->render(0, 64);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 264u);
  EXPECT_TRUE(std::equal(page->begin(), page->begin() + 8, std::begin({0x40, 0, 0, 0, 1, 0, 0, 0})));
  // The widths are clamped by the library; the answer states the one used and its own length.
  struct Case {
    std::uint32_t asked, width;
  };
  for (const auto c : {Case{0, 64}, Case{10000, 4096}, Case{300, 300}}) {
    auto r = viewer::render_view_page(image, 0, c.asked);
    ASSERT_TRUE(r) << r.error().message();
    const std::uint32_t w = (*r)[0] | (*r)[1] << 8 | (*r)[2] << 16 | std::uint32_t((*r)[3]) << 24;
    const std::uint32_t h = (*r)[4] | (*r)[5] << 8 | (*r)[6] << 16 | std::uint32_t((*r)[7]) << 24;
    EXPECT_EQ(w, c.width) << c.asked;
    EXPECT_EQ(r->size(), 8 + std::size_t(4) * w * h) << c.asked;
  }
}

TEST(View, APageWhoseSizeFailsIsNeverAView) {
  // A page 30000 points wide has no usable size.
  auto doc = viewer::open_view_document(secret(fixtures::pdf(1, 30000, 100)), kv::Kind::Pdf);
  ASSERT_TRUE(doc);
  auto view = viewer::View::new_(std::move(*doc), kv::watermark::Watermark::new_({}), "", "", "", "");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind_name(), "other");
  EXPECT_EQ(view.error().message(), "this file can't be shown: unusable page size");
}

TEST(Views, NumbersFromOneNeverReusedAndOnlyTheOwnWindow) {
  viewer::Views views;
  EXPECT_EQ(add(views, small_view()), 1u);
  views.remove(1);
  views.remove(1);   // harmless
  views.remove(99);  // never registered
  EXPECT_EQ(add(views, small_view()), 2u);
  views.clear();
  views.clear();
  EXPECT_EQ(add(views, small_view()), 3u);

  struct Case {
    std::uint64_t number;
    const char* label;
    const char* text;
  };
  const Case cases[] = {
      {3, "view-2", "not your view"},
      {4, "view-2", "not your view"},  // never registered: the label decides first
      {3, "view-03", "not your view"},
      {3, "view-+3", "not your view"},
      {3, "main", "not your view"},
      {2, "view-2", "this view has been closed"},
      {3, "view-3", "no error"},
  };
  for (const auto& c : cases) {
    auto v = views.get(c.number, c.label);
    EXPECT_EQ(error_of(v), c.text) << c.number << " from " << c.label;
    if (!v) {
      EXPECT_EQ(v.error().kind_name(), "other");
    }
  }

  // A view taken before its window went stays usable until its holder lets go.
  auto held = views.get(3, "view-3");
  views.remove(3);
  ASSERT_TRUE(held);
  EXPECT_TRUE((*held)->render(0, 64));
  EXPECT_EQ(error_of(views.get(3, "view-3")), "this view has been closed");
}

TEST(Views, AtMostSixteenOpenOrOnTheirWay) {
  viewer::Views views;
  auto view = small_view();
  for (std::size_t i = 0; i + 1 < viewer::kMaxViews; ++i) ASSERT_TRUE(add(views, view));
  // The last place, taken by an open under way, counts as open.
  auto last = views.reserve();
  ASSERT_TRUE(last);
  EXPECT_EQ(error_of(views.reserve()), viewer::kTooManyViews);
  {
    auto unused = std::move(*last);  // an open that failed gives its place back
  }
  auto again = views.reserve();
  ASSERT_TRUE(again);
  EXPECT_EQ(views.add(std::move(*again), view), 16u);
  EXPECT_EQ(error_of(add(views, view)), viewer::kTooManyViews);
  views.remove(5);
  EXPECT_EQ(add(views, view), 17u);  // the refusal used no number
}

TEST(Views, AClearWinsOverAnOpenUnderWay) {
  viewer::Views views;
  int swept = 0;
  views.on_clear([&] { ++swept; });
  auto before = views.reserve();
  ASSERT_TRUE(before);
  views.clear();
  EXPECT_EQ(swept, 1);
  auto view = small_view();
  EXPECT_EQ(error_of(views.add(std::move(*before), view)), viewer::kClosedWhileOpening);
  EXPECT_EQ(views.size(), 0u);
  // The refused open gave its place back and used no number.
  EXPECT_EQ(add(views, view), 1u);
  EXPECT_TRUE(views.contains(1));
  views.clear();
  EXPECT_FALSE(views.contains(1));
}

TEST(Views, PageRequestsOfOneViewQueueBehindOneBlockingJob) {
  auto view = small_view();
  std::vector<std::function<void()>> submitted;
  const viewer::Submit later = [&](std::function<void()> job) {
    submitted.push_back(std::move(job));
    return true;
  };
  std::vector<std::string> answers;
  const auto record = [&](std::string tag) {
    return [&answers, tag](viewer::PageResult r) {
      answers.push_back(tag + ": " + (r ? std::to_string(r->size()) : r.error().message()));
    };
  };
  viewer::View::request_page(view, 0, 64, later, record("a"));
  viewer::View::request_page(view, 1, 64, later, record("b"));
  viewer::View::request_page(view, 0, 128, later, record("c"));
  // Three requests, one job: the two waiting hold no thread.
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_TRUE(answers.empty());
  submitted[0]();
  EXPECT_EQ(answers, (std::vector<std::string>{"a: 264", "b: no such page", "c: 1032"}));
  // The queue empty, the next request starts a job again.
  viewer::View::request_page(view, 0, 64, later, record("d"));
  ASSERT_EQ(submitted.size(), 2u);

  // Requests still queued when the view leaves the registry are not drawn; a pool that is full
  // refuses at once.
  viewer::Views views;
  const auto n = *add(views, view);
  views.remove(n);
  submitted[1]();
  EXPECT_EQ(answers.back(), "d: this view has been closed");
  const viewer::Submit full = [](std::function<void()>) { return false; };
  viewer::View::request_page(small_view(), 0, 64, full, record("e"));
  EXPECT_EQ(answers.back(), "e: " + std::string(kyv_desktop::kTooManyWaits));
}

TEST(Views, LabelNumbers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"view-1", 1},
      {"view-+3", 3},
      {"view-007", 7},
      {"view-18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"view-18446744073709551616", std::nullopt},
      {"view-", std::nullopt},
      {"view-+", std::nullopt},
      {"view--1", std::nullopt},
      {"view-abc", std::nullopt},
      {"view-1 ", std::nullopt},
      {"main", std::nullopt},
  };
  for (const auto& [label, number] : cases) EXPECT_EQ(viewer::view_number(label), number) << label;
}

TEST(ViewerWindows, NavigationStaysOnTheViewerPage) {
  const std::pair<const char*, bool> cases[] = {
      {"kyv://localhost/viewer.html?id=1", true},
      {"kyv://localhost/viewer.html?id=7#top", true},
      {"kyv://localhost/viewer.html", true},
      {"kyv://localhost/index.html", false},
      {"kyv://localhost/", false},
      {"kyv://localhost/viewer.htmlx", false},
      {"kyv://localhost/assets/viewer.html", false},
      {"kyv://localhost:8080/viewer.html", false},
      {"kyv://localhost.evil.example/viewer.html", false},
      {"kyv://user@localhost/viewer.html", false},
      {"http://localhost/viewer.html", false},
      {"https://example.com/viewer.html", false},
      {"kyv:/viewer.html", false},
      {"about:blank", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(kyv_desktop::viewer_page(url), allowed) << url;
}

// The shell's window steps, recorded; one of them may be made to fail.
struct FakeWindows final : kyv_desktop::ViewerWindows {
  std::vector<std::string> calls;
  std::vector<Settings> made;
  std::string failing;

  std::expected<void, std::string> step(const std::string& what, std::string_view label) {
    calls.push_back(what + " " + std::string(label));
    if (failing == what) return std::unexpected("no " + what);
    return {};
  }
  std::expected<void, std::string> create_viewer(const Settings& s) override {
    made.push_back(s);
    if (on_create) on_create();
    return step("create", s.label);
  }
  std::function<void()> on_create;
  std::expected<void, std::string> protect(std::string_view l) override { return step("protect", l); }
  std::expected<void, std::string> show(std::string_view l) override { return step("show", l); }
  std::expected<void, std::string> focus(std::string_view l) override { return step("focus", l); }
};

class ViewOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new kyv_testing::TempDir;
    artifact = new kyv_core::verify::VerifiedArtifact(view_session::sealed(dir->path / "a.kyv"));
  }
  static void TearDownTestSuite() {
    delete artifact;
    delete dir;
  }
  // Made when the suite starts: every run of this binary would otherwise leave one behind.
  static inline kyv_testing::TempDir* dir = nullptr;
  static inline kyv_core::verify::VerifiedArtifact* artifact = nullptr;

  kyv_testing::ScriptedHandle handle;
  FakeWindows windows;
  viewer::Views views;
  int started = 0;
  std::string display_name = "display.pdf";
  kyv_base::Bytes display = fixtures::pdf(2, 612, 792);

  kyv_desktop::StartView start = [this](const std::filesystem::path&, const kyv_app::lib::ProgressSink& progress)
      -> std::expected<kyv_client::view::ViewSession, AppError> {
    ++started;
    progress({"verifying", 1, std::nullopt});
    progress({"signature_valid", 2, "Ada Lovelace"});
    return view_session::make(*artifact, display_name, display);
  };
  std::expected<void, AppError> open() { return kyv_desktop::view_open(handle, windows, views, "/in/r.kyv", start); }
};

TEST_F(ViewOpen, RegistersTheViewAndOpensItsWindowHiddenProtectedThenShown) {
  ASSERT_TRUE(open());
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"create view-1", "protect view-1", "show view-1", "focus view-1"}));
  ASSERT_EQ(windows.made.size(), 1u);
  const auto& s = windows.made[0];
  EXPECT_EQ(s.page, "viewer.html?id=1");
  EXPECT_EQ(s.title, "report.pdf (view only)");
  EXPECT_EQ(std::tie(s.width, s.height, s.min_width, s.min_height), std::make_tuple(920, 1000, 480, 360));
  ASSERT_EQ(handle.events.size(), 2u);
  EXPECT_EQ(handle.events[0].first, "open-progress");
  EXPECT_EQ(handle.events[1].second.dump(), R"({"step":"signature_valid","index":2,"sender":"Ada Lovelace"})");

  auto view = views.get(1, "view-1");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->path(), "/in/r.kyv");
  EXPECT_EQ((*view)->sender(), "Ada Lovelace");
  EXPECT_EQ((*view)->artifact_id().size(), 32u);
  EXPECT_EQ((*view)->pages().size(), 2u);

  // The same file again is a view and a window of its own.
  ASSERT_TRUE(open());
  EXPECT_EQ(windows.made.back().label, "view-2");
  EXPECT_EQ(windows.made.back().title, "report.pdf (view only)");
  EXPECT_EQ(views.size(), 2u);
}

TEST_F(ViewOpen, AWindowThatFailsLeavesNoView) {
  struct Case {
    const char* failing;
    const char* label;  // each attempt is registered under a number of its own first
    const char* text;
    bool destroyed;
  };
  const Case cases[] = {
      {"create", "view-1", "can't open the viewer: no create", false},
      {"protect", "view-2", "can't open the viewer: this computer can't block screen capture (no protect)", true},
      {"show", "view-3", "can't open the viewer: no show", false},
  };
  for (const auto& c : cases) {
    windows.failing = c.failing;
    handle.destroyed.clear();
    auto r = open();
    EXPECT_EQ(error_of(r), c.text);
    EXPECT_EQ(r.error().kind_name(), "other");
    EXPECT_EQ(views.size(), 0u) << c.failing;
    EXPECT_EQ(handle.destroyed, c.destroyed ? std::vector<std::string>{c.label} : std::vector<std::string>{})
        << c.failing;
    EXPECT_EQ(windows.calls.back(), std::string(c.failing) + " " + c.label);  // nothing after the failure
  }
  windows.failing = "focus";
  EXPECT_TRUE(open());  // a window that is not brought forward still works
  EXPECT_EQ(views.size(), 1u);
}

TEST_F(ViewOpen, DocumentsThatCannotBeShownAreNeverRegistered) {
  struct Case {
    const char* name;
    kyv_base::Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"display.bin", {'x'}, "this kind of file can't be shown"},
      {"display.pdf", {'x'}, "this file can't be shown: not a PDF"},
      {"display.pdf", fixtures::pdf(1, 30000, 10), "this file can't be shown: unusable page size"},
  };
  for (const auto& c : cases) {
    display_name = c.name;
    display = c.bytes;
    EXPECT_EQ(error_of(open()), c.text) << c.name;
  }
  EXPECT_EQ(views.size(), 0u);
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(ViewOpen, ASeventeenthViewIsRefusedBeforeAnythingIsReleased) {
  display_name = "display.txt";
  display = {'h', 'i'};
  for (std::size_t i = 0; i < viewer::kMaxViews; ++i) ASSERT_TRUE(open());
  const int before = started;
  EXPECT_EQ(error_of(open()), viewer::kTooManyViews);
  EXPECT_EQ(started, before);
}

TEST_F(ViewOpen, TheSixteenthPlaceIsTakenOnceBeforeTheRelease) {
  display_name = "display.txt";
  display = {'h', 'i'};
  for (std::size_t i = 0; i + 1 < viewer::kMaxViews; ++i) ASSERT_TRUE(open());
  // A second open starts while the first is inside its release: the one free place is the
  // first's, so the second is refused before anything is released for it.
  const auto plain_start = start;
  std::string inner;
  int inner_started = -1;
  bool nested = false;
  start = [&](const std::filesystem::path& p, const kyv_app::lib::ProgressSink& progress) {
    if (!std::exchange(nested, true)) {
      const int before = started;
      inner = error_of(open());
      inner_started = started - before;
    }
    return plain_start(p, progress);
  };
  EXPECT_TRUE(open());
  EXPECT_EQ(inner, viewer::kTooManyViews);
  EXPECT_EQ(inner_started, 0);
  EXPECT_EQ(views.size(), viewer::kMaxViews);
}

TEST_F(ViewOpen, ALockDuringTheOpenDropsTheView) {
  // Cleared while the release runs: the view is dropped and no window is asked for.
  start = [this, inner = start](const std::filesystem::path& p, const kyv_app::lib::ProgressSink& progress) {
    views.clear();
    return inner(p, progress);
  };
  EXPECT_EQ(error_of(open()), viewer::kClosedWhileOpening);
  EXPECT_EQ(views.size(), 0u);
  EXPECT_TRUE(windows.calls.empty());
  // Cleared while its window is made (the shell then refuses the window): the same answer.
  start = [this](const std::filesystem::path&, const kyv_app::lib::ProgressSink&)
      -> std::expected<kyv_client::view::ViewSession, AppError> { return view_session::make(*artifact, display_name, display); };
  windows.on_create = [this] { views.clear(); };
  windows.failing = "create";
  EXPECT_EQ(error_of(open()), viewer::kClosedWhileOpening);
  EXPECT_EQ(views.size(), 0u);
}

TEST_F(ViewOpen, TheViewCommandsOnlyServeTheirOwnWindow) {
  ASSERT_TRUE(open());
  auto page = kyv_desktop::view_page("view-1", views, 1, 0, 200);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(error_of(kyv_desktop::view_page("view-2", views, 1, 0, 200)), "not your view");
  EXPECT_EQ(error_of(kyv_desktop::view_info("main", views, 1)), "not your view");

  // Closing asks for the window's destruction; the view goes with the window.
  kyv_desktop::view_close(handle, "view-1");
  EXPECT_EQ(handle.destroyed, std::vector<std::string>{"view-1"});
  views.remove(1);
  EXPECT_EQ(error_of(kyv_desktop::view_page("view-1", views, 1, 0, 200)), "this view has been closed");
}

}  // namespace
