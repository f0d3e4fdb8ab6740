// The view-only package: plans by extension, preparing files (Office ones through a converter
// script), the written archive's exact form, and the reader's refusals and limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "client_fixtures.hpp"
#include "kyv_client/viewfile.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace viewfile = kyv_client::viewfile;
using kyv_base::Bytes;
using kyv_base::SecretVec;
using kyv_client::ClientError;
using kyv_client_test::ScopedEnv;
using kyv_testing::TempDir;
using view_test::Entry;
using view_test::kConvertedPdf;
using view_test::make_zip;
using view_test::secret;
using view_test::text;
using view_test::write_file_with_mode;
using viewfile::ViewParts;
using viewfile::ViewPlan;


// The reader's refusals share this prefix, so the cases below need to name just the reason.
std::string malformed(std::string_view reason) {
  return "artifact rejected: the view-only file is malformed: " + std::string(reason);
}

TEST(ViewFile, PlansByTheLastExtension) {
  struct Case {
    const char* name;
    std::optional<ViewPlan> plan;
  };
  // The part after the last dot decides, whatever its case: "doc.pdf.zip" counts as a zip and is
  // refused. "pdf" has no dot and "scan." has nothing after it, and both are refused with the same
  // text as an unknown type.
  const Case cases[] = {
      {"scan.PDF", ViewPlan::Direct}, {"a.b.JPEG", ViewPlan::Direct}, {"notes.txt", ViewPlan::Direct},
      {"photo.webp", ViewPlan::Direct}, {"report.docx", ViewPlan::Convert}, {"old.DOC", ViewPlan::Convert},
      {"sheet.ods", ViewPlan::Convert}, {"talk.pptx", ViewPlan::Convert}, {"letter.rtf", ViewPlan::Convert},
      {"pdf", std::nullopt},          {"scan.", std::nullopt},          {"tool.exe", std::nullopt},
      {"doc.pdf.zip", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = viewfile::plan_for(c.name);
    if (c.plan) {
      ASSERT_TRUE(p.has_value()) << c.name;
      EXPECT_EQ(*p, *c.plan) << c.name;
    } else {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error(), viewfile::kUnsupportedText) << c.name;
    }
  }
  // An empty extension and no extension are different results: "trailing." gives "", and a name
  // without a dot gives nullopt.
  EXPECT_EQ(viewfile::extension("a.B.JpEg"), "jpeg");
  EXPECT_EQ(viewfile::extension("trailing."), "");
  EXPECT_EQ(viewfile::extension("none"), std::nullopt);
}

TEST(ViewFile, PreparesDirectFilesUnderTheirOwnExtension) {
  TempDir t;
  write_file_with_mode(t.path / "Scan.PDF", "%PDF-1.7 scan");
  write_file_with_mode(t.path / "Photo.JPEG", "jpeg bytes");
  auto pdf = viewfile::prepare(t.path / "Scan.PDF");
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  // The display's name is "display." plus the extension in lower case. It isn't normalised
  // further: .JPEG gives "display.jpeg", not "display.jpg".
  EXPECT_EQ(pdf->display_name, "display.pdf");
  EXPECT_EQ(text(pdf->display), "%PDF-1.7 scan");
  // A direct file is its own display, so no second copy is carried as an original.
  EXPECT_FALSE(pdf->original.has_value());
  auto jpeg = viewfile::prepare(t.path / "Photo.JPEG");
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->display_name, "display.jpeg");
}

TEST(ViewFile, PreparesOfficeFilesThroughTheConverter) {
  // The second folder becomes TMPDIR, so that whatever prepare leaves behind can be counted at the
  // end.
  TempDir t, tmp("kyv-tmp-");
  ScopedEnv e("TMPDIR", tmp.path.string());
  // The script ignores its input and writes the fixed PDF where the converter's result is looked
  // for: input.pdf in the out folder, whatever the document is called. printf takes '%s' as its
  // format so that the percent signs in the PDF text aren't read as directives.
  const fs::path program =
      view_test::fake_soffice(t.path / "bin", "printf '%s' '" + std::string(kConvertedPdf) + "' > \"$8/input.pdf\"");
  ScopedEnv s("KYV_SOFFICE", program.string());
  for (const char* kind : {"docx", "xlsx", "pptx"}) {
    // The space in the name checks that it survives into the original's name.
    const fs::path doc = t.path / (std::string("Budget 2026.") + kind);
    view_test::office_document(doc, kind);
    auto parts = viewfile::prepare(doc);
    ASSERT_TRUE(parts.has_value()) << kind << ": " << parts.error().message();
    EXPECT_EQ(parts->display_name, "display.pdf");
    EXPECT_EQ(text(parts->display), kConvertedPdf);
    ASSERT_TRUE(parts->original.has_value());
    EXPECT_EQ(parts->original->name, doc.filename().string());
    // The original is the document byte for byte, although the display came from the converter.
    EXPECT_EQ(text(parts->original->bytes), kyv_client_test::read_file(doc));
    // Through the archive and back unchanged.
    auto package = viewfile::build(*parts);
    ASSERT_TRUE(package.has_value()) << package.error().message();
    auto back = viewfile::parse(*package);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->display_name, "display.pdf");
    EXPECT_EQ(back->display, parts->display);
    ASSERT_TRUE(back->original.has_value());
    EXPECT_EQ(back->original->name, parts->original->name);
    EXPECT_EQ(back->original->bytes, parts->original->bytes);
  }
  // All three conversions removed their temporary files.
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST(ViewFile, PrepareRefusals) {
  TempDir t;
  write_file_with_mode(t.path / "tool.exe", "MZ");
  write_file_with_mode(t.path / "big.pdf", "");
  // Extends an empty file to one byte past the limit, so the test needn't write 100 MiB of data
  // itself.
  fs::resize_file(t.path / "big.pdf", viewfile::kMaxDisplayBytes + 1);
  write_file_with_mode(t.path / "big.docx", "");
  fs::resize_file(t.path / "big.docx", viewfile::kMaxOriginalBytes + 1);
  write_file_with_mode(t.path / "small.docx", "office");
  fs::create_directories(t.path / "folder.pdf");
  ASSERT_EQ(::mkfifo((t.path / "pipe.pdf").c_str(), 0600), 0);
  const std::string hint =
      "To send Office files as view-only, install LibreOffice (free, https://www.libreoffice.org/download/), or "
      "save the file as a PDF first.";
  // Points at a program that doesn't exist, so the small.docx case gets the install hint even on a
  // machine that has LibreOffice.
  ScopedEnv s("KYV_SOFFICE", (t.path / "no-converter").string());
  struct Case {
    fs::path path;
    ClientError::Kind kind;
    std::string text;
  };
  // The messages also show the order of the checks: big.docx is refused for its size although no
  // converter exists either, and folder.pdf for being a folder although its extension is fine. The
  // last two paths give no usable name: one holds a byte that isn't UTF-8, and "/" has no last
  // component.
  const Case cases[] = {
      {t.path / "tool.exe", ClientError::Kind::Invalid, std::string(viewfile::kUnsupportedText)},
      {t.path / "folder.pdf", ClientError::Kind::Invalid, "only a single file can be view-only, not a folder"},
      {t.path / "missing.pdf", ClientError::Kind::Io,
       fmt::format("cannot read {}: No such file or directory", (t.path / "missing.pdf").string())},
      // Refused by its type before anything opens it: a pipe would block the open.
      {t.path / "pipe.pdf", ClientError::Kind::Invalid,
       fmt::format("cannot send {}: it is a named pipe; only regular files and folders can be sent",
                   (t.path / "pipe.pdf").string())},
      {t.path / "big.pdf", ClientError::Kind::Invalid, "this file is larger than 100 MB, the limit for view-only files"},
      {t.path / "big.docx", ClientError::Kind::Invalid, "this file is larger than 256 MB, the limit for view-only files"},
      {t.path / "small.docx", ClientError::Kind::Invalid, hint},
      {fs::path(t.path.string() + "/bad\xff.pdf"), ClientError::Kind::Invalid, "this file name can't be used"},
      {"/", ClientError::Kind::Invalid, "this file name can't be used"},
  };
  for (const auto& c : cases) {
    auto r = viewfile::prepare(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    EXPECT_EQ(r.error().message(), c.text) << c.path;
  }
}

TEST(ViewFile, BuildWritesTheFixedEntryForm) {
  ViewParts parts{"display.pdf", secret("%PDF display"), viewfile::Original{"Plan é.docx", secret("original")}};
  auto package = viewfile::build(parts);
  ASSERT_TRUE(package.has_value()) << package.error().message();
  zip_error_t err;
  // The source reads the package's own memory without copying it, so the package has to outlive
  // the archive handle.
  zip_source_t* src = zip_source_buffer_create(package->data(), package->size(), 0, &err);
  // ZIP_CHECKCONS makes libzip compare the local headers with the directory, so a mismatch in the
  // written archive fails the open.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  // The display comes first, then the original under its folder prefix, with the accented name
  // kept as UTF-8.
  const char* want[] = {"display.pdf", "original/Plan é.docx"};
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_STREQ(st.name, want[i]);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attr);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The upper 16 bits hold the Unix mode: 0100000 marks a regular file and 0600 lets the owner
    // alone read and write it.
    EXPECT_EQ(attr >> 16, 0100600u);
    // No extra field in either place, so nothing such as finer timestamps or user ids travels with
    // the entry.
    EXPECT_EQ(zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL | ZIP_FL_LOCAL), 0);
  }
  // Closes the archive without writing and frees the source with it.
  zip_discard(za);
  // DOS time 0 and date 0x0021 in the first local header (offsets 10 and 12).
  EXPECT_EQ((*package)[10] | (*package)[11] << 8, 0);
  // Both fields are stored low byte first. The date 0x21 is 1 << 5 | 1, month 1 and day 1 of 1980,
  // so the result doesn't depend on when the package was built.
  EXPECT_EQ((*package)[12] | (*package)[13] << 8, 0x21);

  // The builder applies name rules of its own: a display type outside the known ones, a slash in
  // the original's name, and "con", a device name on Windows whatever its extension.
  ViewParts bad_display{"display.bmp", secret("x"), std::nullopt};
  ViewParts bad_original{"display.pdf", secret("x"), viewfile::Original{"a/b.docx", secret("o")}};
  ViewParts reserved{"display.pdf", secret("x"), viewfile::Original{"con.docx", secret("o")}};
  EXPECT_EQ(viewfile::build(bad_display).error().message(), "unsupported display file");
  EXPECT_EQ(viewfile::build(bad_original).error().message(), "this file name can't be used");
  EXPECT_EQ(viewfile::build(reserved).error().message(), "this file name can't be used");
}

TEST(ViewFile, ParseRefusesMalformedPackages) {
  Bytes lying = make_zip({{"display.pdf", std::string(4000, 'x')}});
  // Both headers now say 100 bytes and so agree with each other. The contradiction shows only
  // against the 4000 bytes that the data inflates to.
  view_test::declare_size(lying, 100);
  struct Case {
    const char* name;
    Bytes package;
    ClientError::Kind kind;
    std::string text;
  };
  // Each package breaks one rule, and the text shows which check speaks first. Two originals
  // without a display are reported as a second original, not as a missing display. Display names
  // must match in lower case here, although prepare accepts "Scan.PDF". In the link case, 0120777
  // is the mode of a symbolic link, and the entry's data is its target.
  const Case cases[] = {
      {"not a zip", Bytes{'n', 'o', 'p', 'e'}, ClientError::Kind::Rejected, malformed("Not a zip archive")},
      {"no entries", view_test::empty_zip(), ClientError::Kind::Rejected, malformed("unexpected contents")},
      {"three entries", make_zip({{"display.pdf", "a"}, {"original/a.docx", "b"}, {"original/b.docx", "c"}}),
       ClientError::Kind::Rejected, malformed("unexpected contents")},
      {"two displays", make_zip({{"display.pdf", "a"}, {"display.png", "b"}}), ClientError::Kind::Rejected,
       malformed("more than one display file")},
      {"two originals", make_zip({{"original/a.docx", "a"}, {"original/b.docx", "b"}}), ClientError::Kind::Rejected,
       malformed("more than one original")},
      {"original only", make_zip({{"original/a.docx", "a"}}), ClientError::Kind::Rejected,
       malformed("no display file")},
      {"original with a slash", make_zip({{"display.pdf", "a"}, {"original/x/a.docx", "b"}}),
       ClientError::Kind::Rejected, malformed("unexpected entry")},
      {"original with a bad character", make_zip({{"display.pdf", "a"}, {"original/a?.docx", "b"}}),
       ClientError::Kind::Rejected, malformed("unexpected entry")},
      {"original without a name", make_zip({{"display.pdf", "a"}, {"original/", ""}}), ClientError::Kind::Rejected,
       malformed("only regular files are allowed")},
      {"unknown display kind", make_zip({{"display.bmp", "a"}}), ClientError::Kind::Rejected,
       malformed("unexpected entry")},
      {"upper-case display", make_zip({{"display.PDF", "a"}}), ClientError::Kind::Rejected,
       malformed("unexpected entry")},
      {"folder entry", make_zip({{"display.pdf", "a"}, {"original\\", ""}}), ClientError::Kind::Rejected,
       malformed("only regular files are allowed")},
      {"link mode", make_zip({{"display.pdf", "/etc/passwd", 0, 0120777}}), ClientError::Kind::Rejected,
       malformed("only regular files are allowed")},
      {"not UTF-8", make_zip({{"display.pdf", "a"}, {"original/\xff.docx", "b"}}), ClientError::Kind::Rejected,
       malformed("entry name is not UTF-8")},
      {"declared size lies", lying, ClientError::Kind::Rejected, malformed("Zip archive inconsistent")},
  };
  for (const auto& c : cases) {
    auto r = viewfile::parse(c.package);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // A regular Unix mode and no Unix mode at all are both plain files.
  EXPECT_TRUE(viewfile::parse(make_zip({{"display.txt", "hi", 0, 0100644}})).has_value());
  EXPECT_TRUE(viewfile::parse(make_zip({{"display.txt", "hi"}})).has_value());
}

TEST(ViewFile, EntryLimitsHoldAtTheByteAndRefuseOneMore) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool ok;
  };
  // The big entries come from the zeros callback and compress to little, so the archive stays
  // small while the reader meets the full size. Each limit is tried at the exact byte and one
  // above it.
  const Case cases[] = {
      {"display at 100 MiB", {{"display.pdf", "", viewfile::kMaxDisplayBytes}}, true},
      {"display at 100 MiB + 1", {{"display.pdf", "", viewfile::kMaxDisplayBytes + 1}}, false},
      {"original at 256 MiB", {{"display.pdf", "d"}, {"original/a.docx", "", viewfile::kMaxOriginalBytes}}, true},
      {"original at 256 MiB + 1",
       {{"display.pdf", "d"}, {"original/a.docx", "", viewfile::kMaxOriginalBytes + 1}},
       false},
  };
  for (const auto& c : cases) {
    auto r = viewfile::parse(make_zip(c.entries));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      // The entry at its limit is the last in each case, so its zero count is the size to expect.
      const auto& e = c.entries.back();
      EXPECT_EQ(e.name == "display.pdf" ? r->display.size() : r->original->bytes.size(), e.zeros) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), malformed("an entry is larger than its limit")) << c.name;
    }
  }
}

}  // namespace

namespace {

// Reads four bytes, lowest first: 50 4b 01 02 gives 0x02014b50. Each byte is widened before its
// shift, because a byte of 0x80 or more shifted by 24 wouldn't fit an int. The caller must make
// sure that at + 3 lies inside the buffer.
std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint32_t le16_at(const Bytes& b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }

// Bytes that do not compress.
std::string incompressible(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    // A xorshift step. The seed must not be zero: zero stays zero, and the string would then
    // compress to almost nothing. The same seed gives the same bytes on each run.
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = char(seed);
  }
  return s;
}

// A stored archive written byte by byte, each entry's header at the offset given, so that
// entries may overlap the way a hand-made archive can.
struct RawEntry {
  std::string name;
  // Used for the checksum and the sizes in the directory; the bytes themselves must already be in
  // the body.
  std::string data;
  // Written to the directory unchecked. The body must hold this entry's local header there.
  std::uint32_t offset;
};
// Copies the body as it is, then adds one directory record per entry and the end record. It writes
// no local headers, so the body has to bring them, usually from local_entry.
Bytes raw_zip(std::string_view body, const std::vector<RawEntry>& entries) {
  auto crc = [](std::string_view s) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char ch : s) {
      c ^= ch;
      // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  Bytes out(body.begin(), body.end());
  const auto u16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  // Low half first, which together with u16 gives the little-endian order that ZIP uses.
  const auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  // Taken before the first record is added: this is where the directory starts, and its size is
  // measured from here below.
  const std::uint32_t dir = std::uint32_t(out.size());
  for (const auto& e : entries) {
    // In 0x0314 the high byte 3 means Unix, which is what makes the mode in the external
    // attributes count. Method 0 is stored, so the two sizes that follow are equal.
    u32(0x02014b50), u16(0x0314), u16(20), u16(0), u16(0), u16(0), u16(0x0021);
    u32(crc(e.data)), u32(std::uint32_t(e.data.size())), u32(std::uint32_t(e.data.size()));
    // The name's length lands at offset 28 of the record and the local header's offset at 42,
    // after 46 fixed bytes in all. The test below reads a directory by these positions.
    u16(std::uint32_t(e.name.size())), u16(0), u16(0), u16(0), u16(0), u32(0100644u << 16), u32(e.offset);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const std::uint32_t dir_size = std::uint32_t(out.size()) - dir;
  // The end record is 22 bytes because its comment is empty. The entry count appears twice: for
  // this disk and for the whole archive.
  u32(0x06054b50), u16(0), u16(0), u16(std::uint32_t(entries.size())), u16(std::uint32_t(entries.size()));
  u32(dir_size), u32(dir), u16(0);
  return out;
}
// A stored entry's local header followed by its data.
std::string local_entry(std::string_view name, std::string_view data) {
  // Borrows the checksum from raw_zip: with an empty body the directory starts at 0, and the CRC
  // is at offset 16 of its first record.
  const Bytes z = raw_zip("", {{std::string(name), std::string(data), 0}});
  std::string out;
  const auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += char(v >> (8 * i));
  };
  // These fields make a fixed header of 30 bytes with no extra field, so the data starts at 30
  // plus the name's length.
  put(0x04034b50, 4), put(20, 2), put(0, 2), put(0, 2), put(0, 2), put(0x0021, 2);
  put(le32_at(z, 16), 4), put(std::uint32_t(data.size()), 4), put(std::uint32_t(data.size()), 4);
  put(std::uint32_t(name.size()), 2), put(0, 2);
  return out + std::string(name) + std::string(data);
}

TEST(ViewFile, ParseTellsOnlyTheEntryDataItIsDoneWith) {
  using Told = std::vector<std::pair<std::size_t, std::size_t>>;
  Told told;
  // Collects each reported range as a half-open pair. The same recorder serves the later parses,
  // so the list is cleared between them.
  const viewfile::detail::DoneWith record = [&](std::size_t from, std::size_t to) { told.emplace_back(from, to); };
  // Data that doesn't compress keeps the entries at about 3 and 2 MiB inside the archive, enough
  // for the reader to report progress in several steps.
  const std::string display = incompressible(3 << 20, 7), original = incompressible(2 << 20, 9);
  const Bytes package = make_zip({{"display.pdf", display}, {"original/deck.pptx", original}});
  auto parts = viewfile::detail::parse(package, record);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(text({parts->display.data(), parts->display.size()}), display);
  ASSERT_TRUE(parts->original);
  EXPECT_EQ(text({parts->original->bytes.data(), parts->original->bytes.size()}), original);

  // Never a header nor the directory; told in steps while reading, nearly all in the end.
  const std::size_t dir = le32_at(package, package.size() - 22 + 16);
  // Skips the first directory record, 46 bytes plus its name, and reads the local header's offset
  // at 42 in the second. With the 11 bytes of "display.pdf" the second record starts at dir + 57.
  // This counts on the first record having no extra field or comment.
  const std::size_t second = le32_at(package, dir + 46 + le16_at(package, dir + 28) + 42);
  // Each local header is 30 bytes plus the name: 11 bytes for "display.pdf" and 18 for
  // "original/deck.pptx".
  const std::vector<std::pair<std::size_t, std::size_t>> headers = {{0, 30 + 11}, {second, second + 30 + 18}};
  std::size_t told_bytes = 0, last_to = 0, last_from = 0;
  for (const auto& [from, to] : told) {
    EXPECT_LT(from, to);
    EXPECT_LE(to, dir);
    // A range may end where a header starts or start where it ends, but must not overlap it.
    for (const auto& [h, h_end] : headers) EXPECT_TRUE(to <= h || from >= h_end) << from << ".." << to;
    // Reports with the same start grow, so just the last of them is counted. For (41,100),
    // (41,200), (300,350) this adds 159 on reaching 300, and the line after the loop adds the
    // final 50.
    if (from != last_from) told_bytes += last_to - last_from;
    last_from = from, last_to = to;
  }
  told_bytes += last_to - last_from;
  // There are two entries, so four reports or more mean that progress is told during an entry and
  // not just at its end.
  EXPECT_GE(told.size(), 4u);
  // The 4096 bytes leave room for the headers, the directory and other bytes that aren't reported.
  EXPECT_GE(told_bytes, package.size() - 4096);

  // Entries that lie inside one another read as before, and nothing is told about them.
  const std::string inner = local_entry("original/a.docx", "inside");
  // The display's data is itself a complete local entry, so the original's header lies inside it,
  // at 30 + 11 in the body.
  const std::string outer = local_entry("display.txt", inner);
  const Bytes nested = raw_zip(outer, {{"display.txt", inner, 0}, {"original/a.docx", "inside", 30 + 11}});
  told.clear();
  auto plain = viewfile::parse(nested);
  ASSERT_TRUE(plain) << plain.error().message();
  auto again = viewfile::detail::parse(nested, record);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(text({again->display.data(), again->display.size()}), inner);
  ASSERT_TRUE(again->original);
  EXPECT_EQ(text({again->original->bytes.data(), again->original->bytes.size()}), "inside");
  // The display's bytes also hold the original, so calling them done after the first entry would
  // give up data that the second still needs.
  EXPECT_TRUE(told.empty());
  // The same archive with its entries apart is told about.
  const Bytes apart = raw_zip(local_entry("display.txt", inner) + local_entry("original/a.docx", "inside"),
                              {{"display.txt", inner, 0}, {"original/a.docx", "inside", std::uint32_t(outer.size())}});
  // The display's data still looks like a local entry, but the directory now points to a separate
  // copy after it. The ranges no longer overlap, and each of the two small entries is reported
  // once.
  ASSERT_TRUE(viewfile::detail::parse(apart, record));
  EXPECT_EQ(told.size(), 2u);
}

}  // namespace
