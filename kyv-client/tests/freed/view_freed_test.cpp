// Decrypted view-only content leaves no copy behind: every block this program frees while a
// probe is armed is scanned for the markers in the package (the replaced allocation functions
// serve this binary alone). The zip library's own buffers come from malloc and are not seen.
// So does an opened recovery backup, for the secret key texts in it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "kyv_client/open.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/view.hpp"
#include "kyv_testing/cheap_backup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/freed_scan.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

// A backup body with the device keys' secret hex texts, which reading must leave nowhere.
struct BackupTexts {
  std::string signing = kyv_testing::signing_hex(kyv_testing::make_signing_key(5, 0x41));
  std::string kem = kyv_testing::kem_hex(kyv_testing::make_kem_key(4, 0x42));
  std::string object() const {
    return fmt::format(R"({{"v":1,"account":"u.alice","email":"alice@example.org","signing":"{}","kem":"{}"}})",
                       signing, kem);
  }
  std::string array() const {
    return fmt::format(R"([1,"u.alice","alice@example.org","{}","{}"])", signing, kem);
  }
  void watch() const {
    kyv_testing::freed::scan.clear();
    kyv_testing::freed::scan.add(std::string_view(signing).substr(2, 200));
    kyv_testing::freed::scan.add(std::string_view(kem).substr(2));
  }
};

TEST(BackupSecretHygiene, ReadingABackupLeavesNoKeyText) {
  const BackupTexts texts;
  kyv_testing::TempDir t;
  const std::pair<const char*, std::string> bodies[] = {
      {"object", texts.object()},
      {"array", texts.array()},
      {"damaged: a sixth key", texts.object().insert(1, R"("x":0,)")},
  };
  for (const auto& [what, body] : bodies) {
    const auto path = t.path / what;
    std::ofstream(path, std::ios::binary) << kyv_testing::cheap_backup(body, "a long recovery phrase");
  }
  // The general reader, for comparison, leaves the texts in what it frees.
  texts.watch();
  kyv_testing::freed::scan.arm();
  { EXPECT_TRUE(kyv_base::json::read_text<kyv_client::personal::BackupBody>(texts.object()).has_value()); }
  EXPECT_GT(kyv_testing::freed::scan.disarm(), 0u);

  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    const auto path = t.path / what;
    texts.watch();
    kyv_testing::freed::scan.arm();
    {
      auto keys = kyv_client::personal::read_backup(path, "a long recovery phrase");
      EXPECT_EQ(keys.has_value(), std::string_view(what) != "damaged: a sixth key");
    }
    EXPECT_EQ(kyv_testing::freed::scan.disarm(), 0u);
  }
}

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
