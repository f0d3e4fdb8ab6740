// Decrypted view-only content leaves no copy behind: every block this program frees while a
// probe is armed is scanned for the markers in the package (the replaced allocation functions
// serve this binary alone). The zip library's own buffers come from malloc and are not seen.
#include <gtest/gtest.h>

#include "kyv_client/open.hpp"
#include "kyv_client/view.hpp"
#include "kyv_testing/freed_scan.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

namespace view = kyv_client::view;
using view_test::make_zip;
using view_test::seal_view;

constexpr char kDisplayMarker[] = "Display-Marker-7f3a9c-visible-only-in-the-viewer";
constexpr char kOriginalMarker[] = "Original-Marker-c41d2e-never-kept-by-a-session";

class Probe {
 public:
  Probe() {
    kyv_testing::freed::scan.clear();
    kyv_testing::freed::scan.add(kDisplayMarker);
    kyv_testing::freed::scan.add(kOriginalMarker);
  }
  ~Probe() { kyv_testing::freed::scan.disarm(); }
  void arm() { kyv_testing::freed::scan.arm(); }
  int disarm() { return static_cast<int>(kyv_testing::freed::scan.disarm()); }
};

std::vector<view_test::Entry> entries() {
  return {{"display.pdf", std::string("%PDF ") + kDisplayMarker, 0, std::nullopt, true},
          {"original/deck.pptx", std::string("PK ") + kOriginalMarker, 0, std::nullopt, true}};
}

TEST(ViewSecretHygiene, ProbeSeesAPlainCopy) {
  Probe probe;
  probe.arm();
  { const std::string copy = std::string("%PDF ") + kDisplayMarker; }
  EXPECT_GT(probe.disarm(), 0);
}

TEST(ViewSecretHygiene, SessionsAndCopiesLeaveNoPlaintext) {
  kyv_testing::TempDir t, out;
  auto s = seal_view(t.path / "a.kyv", make_zip(entries()));
  Probe probe;
  probe.arm();
  {
    auto d = view::decrypt(s.path, s.artifact, s.service, s.recipient);
    ASSERT_TRUE(d.has_value());
    view::ViewSession session(s.artifact, "sender", d->manifest, std::move(d->parts), "viewer", 0);
    EXPECT_EQ(session.display().size(), 5 + std::string_view(kDisplayMarker).size());
  }
  EXPECT_TRUE(view::save(s.path, s.artifact, s.service, s.recipient, kyv_client::Output::to_dir(out.path, false), "", "").has_value());
  EXPECT_EQ(probe.disarm(), 0);
}

TEST(ViewSecretHygiene, RefusedPackagesLeaveNoPlaintext) {
  kyv_testing::TempDir t;
  auto wrong_type = seal_view(t.path / "type.kyv", make_zip(entries()), "application/zip");
  // Refused after the first entry was read: its buffer goes on the error path.
  auto e = entries();
  e[1] = {"display.txt", kDisplayMarker, 0, std::nullopt, true};
  auto two_displays = seal_view(t.path / "two.kyv", make_zip(e));
  Probe probe;
  probe.arm();
  EXPECT_FALSE(view::decrypt(wrong_type.path, wrong_type.artifact, wrong_type.service, wrong_type.recipient));
  auto refused = view::decrypt(two_displays.path, two_displays.artifact, two_displays.service, two_displays.recipient);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "artifact rejected: the view-only file is malformed: more than one display file");
  EXPECT_EQ(probe.disarm(), 0);
}

}  // namespace
