// View-only artifacts: the memory bound, decryption into the reserved buffer, keeping a copy,
// and the view session with its watermark lines.
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "client_fixtures.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/view.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace view = kyv_client::view;
namespace viewfile = kyv_client::viewfile;
using kyv_base::Bytes;
using kyv_base::SecretVec;
using kyv_client::ClientError;
using kyv_testing::TempDir;
using view_test::make_zip;
using view_test::seal_view;
using view_test::secret;
using view_test::text;

// With the flag false, a second save into the same folder ends in OutputExists, as the save test
// below relies on.
kyv_client::Output to_dir(const fs::path& dir) { return kyv_client::Output::to_dir(dir, false); }

// A package with both parts. The "original/" prefix belongs to the archive alone: readers get the
// name "Budget.xlsx".
Bytes package_with_original() {
  return make_zip({{"display.pdf", "%PDF the display"}, {"original/Budget.xlsx", "the original sheet"}});
}

// The bound is chunks times chunk size, allowed up to one chunk plus kMemorySlack. The cases sit
// on both sides of that limit for several chunk sizes.
TEST(View, MemoryBoundAtTheLimitAndOneByteMore) {
  const std::uint32_t mib = 1u << 20;
  EXPECT_EQ(view::memory_bound(358, mib), 358ull * mib);  // one chunk + 357 MiB exactly
  // No chunks gives a bound of zero, not an error.
  EXPECT_EQ(view::memory_bound(0, 65536), 0u);
  // 16 MiB chunks: 23 of them are one chunk + 352 MiB; 24 exceed it.
  EXPECT_TRUE(view::memory_bound(23, 16 * mib).has_value());
  struct Case {
    const char* name;
    std::uint64_t chunks;
    std::uint32_t size;
  };
  // In the overflow case 2^63 times 4 is 2^65, which wraps to 0 in 64 bits and would pass an
  // unchecked comparison. With 16 MiB chunks the limit is 16 + 357 = 373 MiB, so 24 of them (384
  // MiB) are too many.
  const Case refused[] = {
      {"one byte over", view::kMemorySlack + 2, 1},  // chunk size 1 steps the product by one byte
      {"one chunk over", 359, mib},
      {"overflow", std::uint64_t(1) << 63, 4},
      {"16 MiB chunks", 24, 16 * mib},
  };
  EXPECT_TRUE(view::memory_bound(view::kMemorySlack + 1, 1).has_value());
  // Here the product is the slack plus 64 bytes, again the limit to the byte.
  EXPECT_TRUE(view::memory_bound(view::kMemorySlack / 64 + 1, 64).has_value());
  for (const auto& c : refused) {
    auto r = view::memory_bound(c.chunks, c.size);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected) << c.name;
    EXPECT_EQ(r.error().message(), "artifact rejected: this view-only file is larger than the limit") << c.name;
  }
}

TEST(View, BoundedNeverGrowsItsBuffer) {
  SecretVec buf;
  buf.reserve(8);
  // Taken after the reserve and compared at the end: an equal address shows that the bytes were
  // never moved to another block.
  const auto* block = buf.data();
  view::Bounded sink(buf, 8);
  EXPECT_TRUE(sink.write_all(kyv_base::as_bytes("12345")).has_value());
  EXPECT_TRUE(sink.write_all({}).has_value());
  // 5 + 4 bytes would pass the limit of 8. The write is refused whole: "678" still fits
  // afterwards, and no part of "6789" shows up in the result.
  auto over = sink.write_all(kyv_base::as_bytes("6789"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "larger than the file says");
  EXPECT_TRUE(sink.write_all(kyv_base::as_bytes("678")).has_value());
  EXPECT_FALSE(sink.write_all(kyv_base::as_bytes("9")).has_value());
  // An empty write succeeds even when the buffer is full.
  EXPECT_TRUE(sink.write_all({}).has_value());
  EXPECT_EQ(text({buf.data(), buf.size()}), "12345678");
  EXPECT_EQ(buf.data(), block);
}

TEST(View, DecryptsThePackageIntoMemory) {
  TempDir t;
  const Bytes package = package_with_original();
  // Chunks of 64 bytes split this package over several, so decryption has to join them before the
  // archive can be read.
  auto s = seal_view(t.path / "a.kyv", package, "application/vnd.kyv.view+zip", 64);
  auto d = view::decrypt(s.path, s.artifact, s.service, s.recipient);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The manifest keeps the name given at sealing, while the names in the parts come from inside
  // the package.
  EXPECT_EQ(d->manifest.files.front().name, "report.docx");
  EXPECT_EQ(d->parts.display_name, "display.pdf");
  EXPECT_EQ(text({d->parts.display.data(), d->parts.display.size()}), "%PDF the display");
  ASSERT_TRUE(d->parts.original.has_value());
  EXPECT_EQ(d->parts.original->name, "Budget.xlsx");
}

TEST(View, DecryptRefusals) {
  TempDir t;
  const Bytes package = package_with_original();
  auto wrong_type = seal_view(t.path / "type.kyv", package, "application/pdf");
  auto no_type = seal_view(t.path / "none.kyv", package, std::nullopt);
  // Sealed with the default media type, so it passes the type check and fails when read as an
  // archive.
  auto not_a_package = seal_view(t.path / "junk.kyv", kyv_base::as_bytes("plain words"));
  auto good = seal_view(t.path / "good.kyv", package);
  const std::string no_content = "artifact rejected: this file is marked view-only but holds no view-only content";
  struct Case {
    const char* name;
    // Refers to the artifacts above, which must outlive the table. The path is kept apart from the
    // artifact so that a case can pair verified headers with a missing file or with another
    // artifact's file.
    const view_test::Sealed& s;
    fs::path path;
    ClientError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"wrong media type", wrong_type, wrong_type.path, ClientError::Kind::Rejected, no_content},
      {"no media type", no_type, no_type.path, ClientError::Kind::Rejected, no_content},
      {"not a zip", not_a_package, not_a_package.path, ClientError::Kind::Rejected,
       "artifact rejected: the view-only file is malformed: Not a zip archive"},
      {"file gone", good, t.path / "gone.kyv", ClientError::Kind::Io, "No such file or directory"},
      {"another file", good, wrong_type.path, ClientError::Kind::Rejected, ""},
  };
  for (const auto& c : cases) {
    auto r = view::decrypt(c.path, c.s.artifact, c.s.service, c.s.recipient);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // An empty text means that the case fixes the kind of error and not its wording.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
  }
}

TEST(View, SaveWritesTheOriginalWithoutReplacingAnything) {
  TempDir t, out;
  auto s = seal_view(t.path / "a.kyv", package_with_original());
  auto saved = view::save(s.path, s.artifact, s.service, s.recipient, to_dir(out.path), "Ada <ada@example.com>", "00ff");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The name is the original's from the package, not the manifest's "report.docx".
  EXPECT_EQ(saved->path, out.path / "Budget.xlsx");
  EXPECT_EQ(kyv_client_test::read_file(out.path / "Budget.xlsx"), "the original sheet");
  EXPECT_EQ(fs::status(out.path / "Budget.xlsx").permissions(), fs::perms(0600));
  EXPECT_EQ(saved->sender, "Ada <ada@example.com>");
  EXPECT_EQ(saved->artifact_id, "00ff");
  ASSERT_EQ(saved->manifest.files.size(), 1u);
  // The returned manifest describes the file that was written: its own name, 18 bytes and no media
  // type. The classification carries over from the sealed manifest.
  EXPECT_EQ(saved->manifest.files[0],
            (kyv_core::manifest::FileEntry{"Budget.xlsx", std::string_view("the original sheet").size(), std::nullopt}));
  EXPECT_EQ(saved->manifest.classification, "internal");

  // Again: the file there stays as it is, and nothing else is left behind.
  view_test::write_file_with_mode(out.path / "Budget.xlsx", "kept");
  // The file now holds "kept", which differs from the original's bytes, so a replacement would
  // show.
  auto again = view::save(s.path, s.artifact, s.service, s.recipient, to_dir(out.path), "", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ClientError::Kind::OutputExists);
  EXPECT_EQ(again.error().path(), out.path / "Budget.xlsx");
  EXPECT_EQ(kyv_client_test::read_file(out.path / "Budget.xlsx"), "kept");
  // Counts everything in the folder, so a leftover from the refused save would fail here.
  EXPECT_EQ(out.entries(), 1u);
}

TEST(View, SaveWithoutAnOriginalWritesTheDisplayUnderTheManifestName) {
  TempDir t, out;
  auto s = seal_view(t.path / "a.kyv", make_zip({{"display.pdf", "%PDF only"}}));
  // Declared before the output because Into holds a reference to it, and read after the save.
  kyv_format::io::MemoryWriter sink;
  auto saved = view::save(s.path, s.artifact, s.service, s.recipient,
                          kyv_client::Output::to_writer(std::make_unique<view_test::Into>(sink)), "Ada", "id");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(text(sink.bytes()), "%PDF only");
  // Without an original, the display's bytes are saved under the sealed name, although they are a
  // PDF and the name ends in .docx.
  EXPECT_EQ(saved->manifest.files[0].name, "report.docx");
  EXPECT_FALSE(saved->path.has_value());

  auto file = view::save(s.path, s.artifact, s.service, s.recipient, to_dir(out.path), "Ada", "id");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(kyv_client_test::read_file(out.path / "report.docx"), "%PDF only");

  auto hidden = seal_view(t.path / "b.kyv", make_zip({{"display.pdf", "x"}, {"original/.profile", "y"}}));
  // Never saved hidden: under a visible name made from it, and the outcome says so.
  auto renamed = view::save(hidden.path, hidden.artifact, hidden.service, hidden.recipient, to_dir(out.path), "", "");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->path, out.path / "_profile");
  // The name from the package is kept beside the changed one, so a caller can tell the user about
  // it.
  EXPECT_EQ(renamed->sent_as, ".profile");
  EXPECT_FALSE(fs::exists(out.path / ".profile"));
}

TEST(View, SessionKeepsTheDisplayAndGivesThreeWatermarkLines) {
  TempDir t;
  auto s = seal_view(t.path / "a.kyv", package_with_original());
  auto d = view::decrypt(s.path, s.artifact, s.service, s.recipient);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const std::string id = kyv_base::hex_encode(s.artifact.header().artifact_id);
  // The parts are moved into the session, so just the manifest of `d` is used again below. The
  // final 0 is the time of viewing in Unix seconds, which gives the 1970 line.
  view::ViewSession session(s.artifact, "Ada Lovelace", d->manifest, std::move(d->parts), "bob@example.com", 0);
  EXPECT_EQ(session.file_name(), "report.docx");
  EXPECT_EQ(session.artifact_id(), id);
  EXPECT_EQ(session.sender(), "Ada Lovelace");
  EXPECT_EQ(session.display_name(), "display.pdf");
  EXPECT_EQ(text(session.display()), "%PDF the display");
  // The order is fixed: viewer, time, then the first 8 hex digits of the artifact id.
  EXPECT_EQ(session.watermark_lines(),
            (std::vector<std::string>{"bob@example.com", "1970-01-01 00:00 UTC", "file " + id.substr(0, 8)}));

  struct Case {
    std::int64_t at;
    const char* line;
  };
  // Seconds are dropped by rounding down: -1 falls in the last minute of 1969, where rounding
  // toward zero would give 1970. 1700000059 is 22:14:19 and prints as 22:14. The other rows cover
  // a leap day in a year divisible by 400 and the ends of the four-digit years.
  const Case times[] = {
      {-1, "1969-12-31 23:59 UTC"},
      {951782400, "2000-02-29 00:00 UTC"},
      {1700000059, "2023-11-14 22:14 UTC"},
      {253402300799, "9999-12-31 23:59 UTC"},
      {-62135596800, "0001-01-01 00:00 UTC"},
  };
  for (const auto& c : times) {
    view::ViewParts parts{"display.txt", secret("t"), std::nullopt};
    view::ViewSession at(s.artifact, "", d->manifest, std::move(parts), "v", c.at);
    EXPECT_EQ(at.watermark_lines()[1], c.line) << c.at;
  }
}

}  // namespace
