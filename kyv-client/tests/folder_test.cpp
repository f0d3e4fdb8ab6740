// Sealed folders: the portable entry-name rule, the archive the sender writes, and the
// recipient's extraction of hostile archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "client_fixtures.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_client::ClientError;
using kyv_client::folder::check_entry_name;
using kyv_client::folder::ExtractLimits;
using Kind = ClientError::Kind;
namespace fs = std::filesystem;
namespace folder = kyv_client::folder;

using kyv_client_test::read_file;
using kyv_client_test::write_file;

// "a/a/.../a" with `levels` components.
std::string nested(std::size_t levels, std::string_view component = "a") {
  // The first component is placed before the loop, so nested(64) is 64 names joined by 63 slashes,
  // without a slash at either end.
  std::string s(component);
  for (std::size_t i = 1; i < levels; ++i) (s += '/') += component;
  return s;
}

TEST(CheckEntryName, AnswersTheFirstRuleThatFails) {
  // The reason depends on the order of the rules: nested(65) + "/.." is too deep as well, yet the
  // relative component is what gets reported. Device names match without regard to case and up to
  // the first dot, so nul.tar.gz is refused, while COM10.txt and console merely start like one.
  // The bytes c2 85 are the control character U+0085 in UTF-8, and ff is not valid UTF-8 at all.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {nested(64), std::nullopt},
      {nested(65), "nested more than 64 levels deep"},
      {nested(65) + "/..", "relative path component"},
      {"a.txt", std::nullopt},
      {"dir/sub/file.tar.gz", std::nullopt},
      {"COM10.txt", std::nullopt},
      {"console", std::nullopt},
      {"Übersicht", std::nullopt},
      {"", "empty name"},
      {std::string(4097, 'a'), "name too long"},
      {"/x", "empty or absolute path component"},
      {"a//b", "empty or absolute path component"},
      {"a/", "empty or absolute path component"},
      {"../x", "relative path component"},
      {"./a", "relative path component"},
      {"a/..", "relative path component"},
      {"a\\b", "character not allowed in file names"},
      {"what?", "character not allowed in file names"},
      {"a:b", "character not allowed in file names"},
      {"q\"", "character not allowed in file names"},
      {"a*b", "character not allowed in file names"},
      {"<a>", "character not allowed in file names"},
      {"a|b", "character not allowed in file names"},
      {std::string("tab\there"), "character not allowed in file names"},
      {"del\x7f", "character not allowed in file names"},
      {"c1\xc2\x85", "character not allowed in file names"},
      {"bad\xff", "character not allowed in file names"},
      {"dot.", "name ends with a dot or space"},
      {"space ", "name ends with a dot or space"},
      {"con.txt", "reserved device name"},
      {"aux", "reserved device name"},
      {"dir/COM1.log", "reserved device name"},
      {"nul.tar.gz", "reserved device name"},
      {"lpt9", "reserved device name"},
      {"conin$", "reserved device name"},
  };
  // A null reason means the name is accepted, so one comparison covers both outcomes.
  for (const auto& [name, reason] : cases) EXPECT_EQ(check_entry_name(name), reason) << name;
}

TEST(ExtractionBudget, GrowsWithTheArchiveUpToTheCap) {
  // An archive of 1 MiB may expand to 216 MiB.
  EXPECT_EQ(folder::extraction_budget(1'048'576, folder::kOpenLimits), 226'492'416u);
  // From here the cap of 64 GiB takes over, for 400 MiB as for the largest possible size, where a
  // wrapped multiplication would give a small budget instead.
  EXPECT_EQ(folder::extraction_budget(400ull << 20, folder::kOpenLimits), 68'719'476'736u);
  EXPECT_EQ(folder::extraction_budget(~0ull, folder::kOpenLimits), 68'719'476'736u);
  // The limits are entries, cap, factor and base. Twice (2^64 - 1) / 2 is 2^64 - 2, which still
  // fits; adding the base of 5 would wrap to 3, so the sum has to stop at the maximum.
  EXPECT_EQ(folder::extraction_budget(~0ull / 2, ExtractLimits{10, ~0ull, 2, 5}), ~0ull);
}

// Owns the descriptor and closes it at the end of the scope; -1 means there is nothing to close.
struct Opened {
  int fd = -1;
  std::uint64_t size = 0;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};
Opened open_zip(const fs::path& p) {
  Opened o;
  o.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one. A failed open leaves a negative descriptor, which the destructor skips.
  EXPECT_GE(o.fd, 0);
  o.size = fs::file_size(p);
  return o;
}

TEST(ZipDir, WritesASortedPortableArchiveThatExtractsAgain) {
  kyv_testing::TempDir t;
  const fs::path src = t.path / "src";
  fs::create_directories(src / "a" / "deep");
  fs::create_directories(src / "empty");
  write_file(src / "B", "upper");
  write_file(src / "a.txt", "text");
  write_file(src / ".DS_Store", "hidden");
  // A long run of one letter shrinks well, which makes this the one file here expected to be
  // deflated.
  write_file(src / "a" / "deep" / "f.bin", std::string(100'000, 'z'));

  auto zip = folder::zip_dir(src);
  ASSERT_TRUE(zip) << zip.error().message();
  // Byte order of names, each folder followed by its contents; fixed time and modes.
  int err = 0;
  zip_t* z = zip_open(zip->path().c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    names.emplace_back(zip_get_name(z, zip_uint64_t(i), 0));
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, zip_uint64_t(i), 0, &st), 0);
    std::tm tm{};
    // ZIP times carry no zone and libzip reads them as local time, so the fields are compared
    // after localtime_r and hold in any time zone.
    localtime_r(&st.mtime, &tm);
    // Years count from 1900 and days from 0, so together with the next two checks this is midnight
    // on 1 January 1980, the earliest date the format can hold.
    EXPECT_EQ(tm.tm_year, 80);
    EXPECT_EQ(tm.tm_yday, 0);
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    ASSERT_EQ(zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &opsys, &attr), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    const bool dir = names.back().ends_with('/');
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, with its
    // type bits. Modes are private to the owner whatever the source had.
    EXPECT_EQ(attr >> 16, dir ? (S_IFDIR | 0700u) : (S_IFREG | 0600u)) << names.back();
    // Only what shrinks is deflated: not a few bytes of text.
    EXPECT_EQ(st.comp_method, names.back() == "a/deep/f.bin" ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << names.back();
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  // Siblings are ordered by their bare names: "a" is a prefix of "a.txt", so the folder and its
  // contents come first. Sorting the full entry names would put "a.txt" before "a/", since a dot
  // (2e) is below a slash (2f).
  EXPECT_EQ(names, (std::vector<std::string>{".DS_Store", "B", "a/", "a/deep/", "a/deep/f.bin", "a.txt", "empty/"}));

  const Opened o = open_zip(zip->path());
  const fs::path dest = t.path / "out" / "src";
  // The parent has to exist, but the destination must not: extraction creates it and refuses one
  // that is already there.
  fs::create_directories(t.path / "out");
  ASSERT_TRUE(folder::extract(o.fd, o.size, dest, folder::kOpenLimits));
  EXPECT_EQ(read_file(dest / "a" / "deep" / "f.bin"), std::string(100'000, 'z'));
  EXPECT_EQ(read_file(dest / ".DS_Store"), "hidden");
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dest / "B").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A count of one shows that the finished folder is there and that no temporary was left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path / "out"), {}), 1);
  // An existing destination is never replaced.
  auto again = folder::extract(o.fd, o.size, dest, folder::kOpenLimits);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::OutputExists);
  // The old content is intact, so the refusal came before any file in the destination was touched.
  EXPECT_EQ(read_file(dest / "B"), "upper");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path / "out"), {}), 1);

  // An empty folder is an archive without entries and comes back empty.
  fs::create_directory(t.path / "none");
  auto empty = folder::zip_dir(t.path / "none");
  ASSERT_TRUE(empty) << empty.error().message();
  const Opened e = open_zip(empty->path());
  ASSERT_TRUE(folder::extract(e.fd, e.size, t.path / "out" / "none", folder::kOpenLimits));
  EXPECT_TRUE(fs::is_empty(t.path / "out" / "none"));
}

TEST(ZipDir, RefusesWhatCannotBeSentPortably) {
  kyv_testing::TempDir t;
  // Temporaries of their own: other tests running at once make and remove theirs in /tmp.
  const fs::path tmp = t.path / "tmp";
  fs::create_directory(tmp);
  // Points temporary files at the test's own folder while the object lives, so that the listing at
  // the end sees just what this test made.
  const kyv_client_test::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path link_dir = t.path / "with-link";
  fs::create_directories(link_dir / "sub");
  // The link sits one folder down, so it is found while walking the tree and not by looking at the
  // top level alone.
  fs::create_symlink("/etc/passwd", link_dir / "sub" / "ln");
  auto link = folder::zip_dir(link_dir);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            fmt::format("configuration error: cannot send {}: only regular files and folders can be sent (no links)",
                        (link_dir / "sub" / "ln").string()));
  // The deepest tree that can be opened is sent; one level more is not.
  const fs::path deep = t.path / "deep";
  // The folder being sent is not counted: 64 levels below it still pass, because entry names are
  // relative to it.
  fs::create_directories(deep / nested(64));
  auto sixty_four = folder::zip_dir(deep);
  ASSERT_TRUE(sixty_four) << sixty_four.error().message();
  const Opened d = open_zip(sixty_four->path());
  ASSERT_TRUE(folder::extract(d.fd, d.size, t.path / "deep-out", folder::kOpenLimits));
  EXPECT_TRUE(fs::is_directory(t.path / "deep-out" / nested(64)));
  // Its 64 parents exist already, so this adds exactly one level.
  fs::create_directory(deep / nested(65));
  auto sixty_five = folder::zip_dir(deep);
  ASSERT_FALSE(sixty_five);
  // The message gives the path on the sender's disk, not the entry name, so that the user can find
  // what to change.
  EXPECT_EQ(sixty_five.error().message(), fmt::format("configuration error: cannot send {}: nested more than 64 levels deep",
                                                      (deep / nested(65)).string()));
  const fs::path reserved = t.path / "reserved";
  fs::create_directories(reserved);
  write_file(reserved / "AUX.log", "x");
  auto r = folder::zip_dir(reserved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("configuration error: cannot send {}: reserved device name", (reserved / "AUX.log").string()));
  write_file(t.path / "plain", "x");
  auto not_folder = folder::zip_dir(t.path / "plain");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message(), fmt::format("configuration error: {} is not a folder", (t.path / "plain").string()));
  // Nothing of the failed zips is left: the temporaries hold only the folder of the zip still open.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename());
  // sixty_four has to stay in scope until here, since its temporary folder is the one entry
  // expected. The refused zips contribute none.
  EXPECT_EQ(left, std::vector<fs::path>{sixty_four->path().parent_path().filename()});
}

// std::system gives 0 when the shell command succeeded, which is what "command -v" reports for a
// program on the path.
bool have_unzip() { return std::system("command -v unzip >/dev/null 2>&1") == 0; }
// Info-ZIP's own test of every entry (headers, sizes, CRCs).
int unzip_test(const fs::path& zip) {
  return std::system(fmt::format("unzip -tqq '{}' >/dev/null 2>&1", zip.string()).c_str());
}

// Every entry's bytes as libzip reads them (it checks each CRC at the end of the entry).
std::map<std::string, std::string> libzip_contents(const fs::path& zip, std::map<std::string, int>* methods = nullptr) {
  std::map<std::string, std::string> out;
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the headers with each other on opening, so a mismatch fails
  // here before any data is read.
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << err;
  // The expectation above records the failure but lets the function go on, so a null archive has
  // to be handled by hand.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, zip_uint64_t(i), 0, &st), 0);
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    EXPECT_NE(f, nullptr) << st.name;
    if (!f) continue;
    std::string data;
    std::array<char, 65536> buf;
    zip_int64_t n = 0;
    while ((n = zip_fread(f, buf.data(), buf.size())) > 0) data.append(buf.data(), std::size_t(n));
    // The loop ends on 0 at the end of the data and on a negative value for an error, a wrong CRC
    // included; checking for 0 tells the two apart.
    EXPECT_EQ(n, 0) << st.name << ": " << zip_strerror(z) << zip_file_strerror(f);
    zip_fclose(f);
    out[st.name] = std::move(data);
    // The methods are keyed by name like the contents, so a caller can compare both maps whole and
    // notice a missing or extra entry.
    if (methods) (*methods)[st.name] = st.comp_method;
  }
  zip_discard(z);
  return out;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    // Comparing the counts first catches files of different length. For a size that is a multiple
    // of 1 MiB the last round reads 0 bytes from both and compares nothing.
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), std::size_t(x.gcount())) != 0) return false;
  }
  // A file that could not be opened skips the loop without reaching its end, so it makes the
  // result false instead of equal.
  return x.eof() && y.eof();
}

// Lines of a log, varied enough to deflate like one.
std::string log_text(std::size_t size) {
  std::string s;
  // The text depends on the line number alone, so equal sizes give equal bytes in each call. The
  // multiplied request number changes from line to line, which keeps the text from being one
  // repeated line.
  for (std::size_t i = 0; s.size() < size; ++i)
    s += fmt::format("2026-12-17 20:{:02}:{:02} INFO request {} served in {} ms\n", i / 60 % 60, i % 60, i * 7919 % 100003,
                     i % 17);
  // The loop stops at or just past the size; cutting here gives exactly that many bytes, possibly
  // in the middle of a line.
  s.resize(size);
  return s;
}

TEST(ZipDir, EveryReaderReadsWhatItWrites) {
  if (!have_unzip()) GTEST_SKIP() << "unzip is not installed";
  kyv_testing::TempDir t;
  const fs::path src = t.path / "src";
  fs::create_directories(src / "sub" / "inner");
  // Several blocks each: deflated with each block primed by the one before, and stored.
  const std::string log = log_text(700'000);
  // Random bytes do not shrink, which is what leads the writer to store this file while it
  // deflates the log.
  const auto noise = kyv_base::random_vec(600'000);
  write_file(src / "app.log", log);
  write_file(src / "noise.bin", std::string(noise.begin(), noise.end()));
  write_file(src / "empty", "");
  write_file(src / "sub" / "note.txt", log.substr(0, 5000));
  auto zip = folder::zip_dir(src);
  ASSERT_TRUE(zip) << zip.error().message();

  EXPECT_EQ(unzip_test(zip->path()), 0);
  std::map<std::string, int> methods;
  const auto contents = libzip_contents(zip->path(), &methods);
  // Comparing whole maps also fails on an entry that should not be there. Folders appear with a
  // trailing slash and no data.
  EXPECT_EQ(contents, (std::map<std::string, std::string>{{"app.log", log},
                                                          {"empty", ""},
                                                          {"noise.bin", std::string(noise.begin(), noise.end())},
                                                          {"sub/", ""},
                                                          {"sub/inner/", ""},
                                                          {"sub/note.txt", log.substr(0, 5000)}}));
  EXPECT_EQ(methods, (std::map<std::string, int>{{"app.log", ZIP_CM_DEFLATE},
                                                 {"empty", ZIP_CM_STORE},
                                                 {"noise.bin", ZIP_CM_STORE},
                                                 {"sub/", ZIP_CM_STORE},
                                                 {"sub/inner/", ZIP_CM_STORE},
                                                 {"sub/note.txt", ZIP_CM_DEFLATE}}));
  // The noise takes its full 600'000 bytes. That leaves 100'000 for the 700'000 bytes of log, the
  // note and the headers, so the log must really have been deflated.
  EXPECT_LT(fs::file_size(zip->path()), 600'000u + 100'000u);
}

// What deflates more than a recipient lets an archive expand still opens whole: the writer
// stores enough of it. A plain deflated zip of the same folder is refused.
TEST(ZipDir, WhatDeflatesTooWellStillOpensWhole) {
  if (!have_unzip() || std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "Info-ZIP is not installed";
  kyv_testing::TempDir t;
  // Each just big enough that its plain zip is refused: one line deflates some 340 times,
  // holes a thousand times.
  constexpr std::size_t kLog = std::size_t(48) << 20, kSize = std::size_t(24) << 20;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The budget grows with the archive, so the better a file deflates, the less it may expand to.
  // At about 340 times, 48 MiB become some 148 KB, and a budget computed from so small an archive
  // stays below 48 MiB.
  const Case cases[] = {
      {"one line over and over",
       [](const fs::path& p) {
         std::string log = "2026-12-17 20:42:51 INFO request served in 3 ms\n";
         while (log.size() < kLog) log += log;
         // The line is 48 bytes long, so twenty doublings land on 48 MiB exactly and nothing is
         // cut; a line of another length would be.
         log.resize(kLog);
         write_file(p, log);
       }},
      {"a disk image mostly holes",
       [](const fs::path& p) {
         const std::string head = log_text(5000);
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         // Extending an empty file writes no data, so whatever is not filled in below reads back
         // as zeros.
         ASSERT_EQ(::ftruncate(fd, off_t(kSize)), 0);
         // Text at the start, the middle and the very end leaves two long runs of zeros between
         // real data, so a reader that loses its place after a hole gives different bytes.
         for (const off_t at : {off_t(0), off_t(kSize / 2), off_t(kSize - head.size())})
           ASSERT_EQ(::pwrite(fd, head.data(), head.size(), at), ssize_t(head.size()));
         ::close(fd);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t.path / fmt::format("case{}", ++n);
    fs::create_directories(dir / "in");
    c.make(dir / "in" / "file");
    // The zip is written one level above the folder it packs, so it cannot end up inside itself.
    ASSERT_EQ(std::system(fmt::format("cd '{}' && zip -qr ../plain.zip .", (dir / "in").string()).c_str()), 0);
    const Opened plain = open_zip(dir / "plain.zip");
    auto refused = folder::extract(plain.fd, plain.size, dir / "plain", folder::kOpenLimits);
    ASSERT_FALSE(refused);
    // The full message names a budget that depends on how well the installed zip compresses, so
    // just the fixed part is looked for.
    EXPECT_TRUE(refused.error().message().find("folder expands beyond the size limit") != std::string::npos)
        << refused.error().message();

    auto zip = folder::zip_dir(dir / "in");
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_EQ(unzip_test(zip->path()), 0);
    const Opened ours = open_zip(zip->path());
    // Stored only as far as needed: far smaller than the file still.
    EXPECT_LT(ours.size, kSize / 8);
    ASSERT_TRUE(folder::extract(ours.fd, ours.size, dir / "out", folder::kOpenLimits));
    // The comparison reads in pieces, so neither of these large files is held whole in memory.
    EXPECT_TRUE(same_bytes(dir / "out" / "file", dir / "in" / "file"));
  }
}

// What no recipient may open is refused before anything is read: more entries than they list,
// or more bytes than they write.
TEST(ZipDir, RefusesWhatNoRecipientMayOpen) {
  kyv_testing::TempDir t;
  fs::create_directory(t.path / "tmp");
  const kyv_client_test::ScopedEnv tmpdir("TMPDIR", (t.path / "tmp").string());
  const fs::path src = t.path / "src";
  fs::create_directories(src / "sub");
  write_file(src / "sub" / "a", std::string(600, 'a'));
  write_file(src / "b", "");
  struct Case {
    ExtractLimits limits;
    std::string message;
  };
  // The three entries are b, sub/ and sub/a. The size is 600 bytes for sub/a, nothing for b and
  // 4096 charged for the folder: 4696, one more than the second row allows.
  const Case cases[] = {
      {{2, ~0ull, 200, 0}, fmt::format("configuration error: cannot send {}: folder has 3 entries (limit 2)", src.string())},
      {{3, 4695, 200, 0}, fmt::format("configuration error: cannot send {}: folder expands to 4696 bytes (limit 4695)",
                                      src.string())},
  };
  for (const auto& c : cases) {
    auto r = folder::zip_dir(src, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Checked before the accepted call below, so it speaks for the refused ones alone.
  EXPECT_TRUE(fs::is_empty(t.path / "tmp"));
  // Exactly at both limits the folder is sent, so the limits themselves are still allowed.
  EXPECT_TRUE(folder::zip_dir(src, {3, 4696, 200, 0}));
}

// 65,536 entries do not fit the end record's 16-bit count: the 64-bit end records hold it, and
// both readers follow them. (More than a recipient opens is refused by the sends' table of real
// inputs.)
TEST(ZipDir, CountsPastSixteenBitsInTheSixtyFourBitEndRecords) {
  kyv_testing::TempDir t;
  // Made in memory where the system has it: so many files on a disk take seconds.
  std::string mem = fs::is_directory("/dev/shm") ? "/dev/shm/kyv-test-XXXXXX" : (t.path / "mem-XXXXXX").string();
  // mkdtemp replaces the six X in place, so the string has to be writable and holds the real path
  // from here on.
  ASSERT_NE(::mkdtemp(mem.data()), nullptr);
  // The folder may lie outside t, which would then not remove it. The overload with an error code
  // keeps the destructor from throwing.
  struct Removed {
    fs::path p;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removed{mem};
  const fs::path deps = fs::path(mem) / "deps";
  fs::create_directory(deps);
  // One more than the 65'535 a 16-bit count can hold. Each file is closed at once, so the loop
  // does not run out of descriptors.
  for (int i = 0; i < 0x10000; ++i) {
    const int fd = ::open((deps / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto zip = folder::zip_dir(deps);
  ASSERT_TRUE(zip) << zip.error().message();
  int err = 0;
  zip_t* z = zip_open(zip->path().c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  // A count cut to 16 bits would read as 0 here.
  EXPECT_EQ(zip_get_num_entries(z, 0), 0x10000);
  zip_discard(z);
  if (have_unzip()) {
    EXPECT_EQ(unzip_test(zip->path()), 0);
  }
}

// A file of the folder that moves while it is read, or cannot be read, fails the whole seal by
// its path, and leaves no zip.
TEST(ZipDir, AFileThatCannotBeReadWholeFailsTheFolderByName) {
  kyv_testing::TempDir t;
  fs::create_directory(t.path / "tmp");
  // The unreadable case may run as another user, who must be able to pass through this folder to
  // reach the sources.
  fs::permissions(t.path, fs::perms::owner_all | fs::perms::others_exec);
  // That user also creates its temporaries here, so the folder is open for writing to everyone.
  fs::permissions(t.path / "tmp", fs::perms::all);
  const kyv_client_test::ScopedEnv tmpdir("TMPDIR", (t.path / "tmp").string());
  // Kept as a format string: the braces are filled with the file's path when the result is
  // compared.
  const std::string changed = "{} changed while it was being sealed, so nothing was sent: wait until nothing is "
                              "writing to it, then send it again";
  // Several blocks, so that it is still being read when the first block is written.
  const std::string log = log_text(1'000'000);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> while_read;  // on the log; none: the log cannot be read
    std::string want;
  };
  // Appending changes the size as well. The rewrite keeps 1'000'000 bytes and alters the first
  // three, so the size alone would not give it away. A null function selects the branch that takes
  // away read permission.
  const Case cases[] = {
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "one line more\n"; }, changed},
      {"rewritten", [&](const fs::path& p) { write_file(p, log_text(1'000'000).replace(0, 3, "XYZ")); }, changed},
      {"unreadable", nullptr, "cannot read {}: Permission denied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = t.path / fmt::format("src{}", ++n);
    fs::create_directories(src / "logs");
    // Others may list and enter both folders, so in the unreadable case the file's own mode is the
    // one thing that stops the read.
    for (const auto& d : {src, src / "logs"}) fs::permissions(d, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path p = src / "logs" / "a.log";
    write_file(p, log);
    // Comes after a.log by name, so the folder still has something to pack once the log has
    // failed.
    write_file(src / "logs" / "b.txt", "after it");
    // Older than the clock's step, so a rewrite shows in the times.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    std::string got;
    if (c.while_read) {
      bool done = false;
      kyv_client::work::set_step_hook([&] {
        // The hook may run at many steps, and the exchange lets it change the file at the first of
        // them only. Repeated rewrites would add nothing.
        if (!std::exchange(done, true)) c.while_read(p);
      });
      auto r = folder::zip_dir(src);
      // The hook refers to locals of this loop round, so it has to be removed before they go out
      // of scope.
      kyv_client::work::set_step_hook(nullptr);
      got = r ? "sealed" : r.error().message();
    } else {
      // Read as someone else than its owner: root reads whatever the mode says.
      fs::permissions(p, fs::perms::none);
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Exit code 3 sets this failure apart from a failed write to the pipe, which gives
        // 4.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto r = folder::zip_dir(src);
        // Success is sent as text too, so a seal that should have failed shows up in the
        // comparison and not as an empty message.
        const std::string text = r ? "sealed" : r.error().message();
        ::_exit(::write(fds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 4);
      }
      ::close(fds[1]);
      std::array<char, 512> buf{};
      // Reading ends when the last write end is closed, which is why the parent has just closed
      // its own. Draining the pipe before waiting also keeps the child from blocking on a full
      // one.
      for (ssize_t k; (k = ::read(fds[0], buf.data(), buf.size())) > 0;) got.append(buf.data(), std::size_t(k));
      ::close(fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Zero means a normal exit with code 0; a signal or the codes 3 and 4 give something else.
      EXPECT_EQ(status, 0);
    }
    // The template is chosen at run time, so fmt has to be told not to check it while compiling.
    EXPECT_EQ(got, fmt::format(fmt::runtime(c.want), p.string()));
    EXPECT_TRUE(fs::is_empty(t.path / "tmp"));
  }
}

// ---- Hostile archives

struct ZipEntry {
  std::string name;
  std::string data;
  // Without a value the entry keeps the attributes libzip gives it. With one, any type can be
  // claimed, a link or a device included.
  std::optional<std::uint32_t> unix_mode;  // full mode with its type bits
  bool deflate = true;
};

// Written with libzip as it comes; `patch` then rewrites byte strings in the file.
fs::path write_zip(const fs::path& p, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    zip_int64_t idx = 0;
    // A trailing slash makes a folder entry only when there is no data; anything else is added as
    // a file under the name as given.
    if (e.name.ends_with('/') && e.data.empty()) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The source refers to the caller's bytes without owning them, and libzip reads them when
      // the archive is closed. The entries therefore have to outlive the zip_close below, which
      // the reference parameter sees to.
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW);
      zip_set_file_compression(z, zip_uint64_t(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.unix_mode) zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  // Writing happens here, so this is where a bad source or a full disk would show.
  EXPECT_EQ(zip_close(z), 0);
  return p;
}

// An archive of `count` empty folder entries, written by hand: libzip takes seconds for this.
fs::path many_folders(const fs::path& p, std::uint32_t count) {
  std::string out, central;
  // Appends the lowest n bytes of v, lowest first, the byte order of ZIP fields.
  auto le = [](std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string name = "d" + std::to_string(i) + "/";
    // Taken before the header is appended, because the central entry has to point at where the
    // local header starts.
    const std::uint64_t offset = out.size();
    // 0x21 is 1 January 1980 as a DOS date: year 0, month 1 shifted left by 5, day 1.
    le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0x21, 2);
    le(out, 0, 4), le(out, 0, 4), le(out, 0, 4), le(out, name.size(), 2), le(out, 0, 2);
    out += name;
    le(central, 0x02014b50, 4), le(central, 0x031e, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0x21, 2), le(central, 0, 4), le(central, 0, 4), le(central, 0, 4);
    le(central, name.size(), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    // The mode goes into the upper half of the attributes, as Unix archives store it, and is
    // followed by the offset of the local header.
    le(central, std::uint64_t(S_IFDIR | 0700) << 16, 4), le(central, offset, 4);
    central += name;
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  const std::uint64_t eocd64 = out.size();
  // 44 is the length of what follows in this 56-byte record, without the signature and the length
  // field itself.
  le(out, 0x06064b50, 4), le(out, 44, 8), le(out, 45, 2), le(out, 45, 2), le(out, 0, 4), le(out, 0, 4);
  le(out, count, 8), le(out, count, 8), le(out, central.size(), 8), le(out, cd_offset, 8);
  // The locator tells a reader where the 64-bit record starts. It sits right before the classic
  // end record, where readers look for it.
  le(out, 0x07064b50, 4), le(out, 0, 4), le(out, eocd64, 8), le(out, 1, 4);
  // Filling the old count, size and offset with ones sends the reader to the 64-bit record. This
  // is done for small counts as well, so three entries take the same path as 100'001.
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, 0xFFFF, 2), le(out, 0xFFFF, 2);
  le(out, 0xFFFFFFFF, 4), le(out, 0xFFFFFFFF, 4), le(out, 0, 2);
  write_file(p, out);
  return p;
}

// Replaces each occurrence in the file, so a name changes in its local and its central header
// alike. The two strings must be equally long, since the offsets stored in the archive are not
// adjusted, and the old one must not also occur in the data.
void patch(const fs::path& p, std::string_view from, std::string_view to) {
  std::string bytes = read_file(p);
  // The search goes on behind the inserted text, so a replacement that contains the searched
  // string does not loop.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
  write_file(p, bytes);
}

// Sets the declared uncompressed size of the first entry, in its local and central headers.
void lie_about_size(const fs::path& p, std::uint32_t size) {
  std::string bytes = read_file(p);
  // Copies the number in the machine's own byte order, which matches the format on a little-endian
  // machine.
  auto put = [&](std::size_t at) { std::memcpy(bytes.data() + at, &size, 4); };
  put(22);  // local header
  // The first central header belongs to the first entry. Its size field sits at 24, two bytes
  // further than in the local header, because it starts with an extra version field.
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
  write_file(p, bytes);
}

TEST(Extract, RefusesHostileArchivesAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    ExtractLimits limits;
    std::string message;  // empty: any refusal of the archive
  };
  const auto simple = [](std::vector<ZipEntry> entries) {
    // The entries are captured by value, as the returned function is called long after the
    // argument is gone.
    return [entries](const fs::path& p) { return write_zip(p, entries); };
  };
  // A million equal bytes shrink to a small fraction, so ten times the archive's size is far below
  // what they expand to, although the cap in that row is the maximum.
  const std::string one_mib(1 << 20, 'a');
  const auto rejected = [](std::string why) { return "artifact rejected: folder cannot be extracted safely: " + why; };
  // Each folder costs 4096 bytes. In the row with nine folders of budget, a to e and one byte take
  // 20'481 of 36'864 and g, h and i another 12'288; the 4095 left are one short of what j needs.
  // In the row with five entries, a, b, c, f1 and x fill the limit and f2 is the sixth, though the
  // archive lists just two. The budget row adds 600 and 401 bytes, one over 1000.
  const std::vector<Case> cases = {
      {"parent step", simple({{"ok.txt", "fine"}, {"../x", "evil"}}), folder::kOpenLimits,
       rejected("unsafe entry \"../x\": relative path component")},
      {"absolute", simple({{"/x", "evil"}}), folder::kOpenLimits,
       rejected("unsafe entry \"/x\": empty or absolute path component")},
      {"empty component", simple({{"a//b", "evil"}}), folder::kOpenLimits,
       rejected("unsafe entry \"a//b\": empty or absolute path component")},
      {"reserved device", simple({{"dir/con.txt", "x"}}), folder::kOpenLimits,
       rejected("unsafe entry \"dir/con.txt\": reserved device name")},
      {"symbolic link", simple({{"notes.txt", "/etc/passwd", S_IFLNK | 0777}}), folder::kOpenLimits,
       rejected("\"notes.txt\" is not a regular file or folder")},
      {"device", simple({{"dev", "", S_IFCHR | 0600}}), folder::kOpenLimits,
       rejected("\"dev\" is not a regular file or folder")},
      {"duplicate file",
       [](const fs::path& p) {
         write_zip(p, {{"d/dup1", "first"}, {"d/dup2", "second"}});
         patch(p, "dup2", "dup1");
         return p;
       },
       folder::kOpenLimits, rejected("duplicate entry dup1")},
      {"too many entries",
       [](const fs::path& p) { return many_folders(p, 100'001); },
       folder::kOpenLimits, rejected("folder has 100001 entries (limit 100000)")},
      {"budget plus one", simple({{"a", std::string(600, 'x')}, {"b", std::string(401, 'y')}}),
       ExtractLimits{10, 1000, 0, 1000}, rejected("folder expands beyond the size limit (1000 bytes)")},
      {"bomb under the cap", simple({{"bomb", one_mib}}), ExtractLimits{10, ~0ull, 10, 0}, ""},
      {"deeper than 64 levels", simple({{nested(65), "x"}}), folder::kOpenLimits,
       rejected(fmt::format("unsafe entry \"{}\": nested more than 64 levels deep", nested(65)))},
      // a, b, c, d, e and the byte leave 4 folders of the budget's 9: g, h, i, not j.
      {"folders made by names cost budget", simple({{"a/b/c/d/e/f", "x"}, {"g/h/i/j/k/f", ""}}),
       ExtractLimits{10, ~0ull, 0, 9 * folder::kFolderCharge}, rejected("folder expands beyond the size limit (36864 bytes)")},
      {"folders made by names are entries", simple({{"a/b/c/f1", ""}, {"x/f2", ""}}), ExtractLimits{5, ~0ull, 0, ~0ull},
       rejected("folder has more than 5 files and folders")},
      {"declared size lies",
       [&](const fs::path& p) {
         write_zip(p, {{"small.txt", std::string(50'000, 'q')}});
         lie_about_size(p, 10);
         return p;
       },
       folder::kOpenLimits, rejected("\"small.txt\" is not the size the archive declares")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kyv_testing::TempDir t;
    const fs::path zip = c.make(t.path / "in.zip");
    // The destination gets a parent of its own, apart from the archive, so that an empty folder
    // afterwards proves nothing was left.
    fs::create_directory(t.path / "out");
    const Opened o = open_zip(zip);
    auto r = folder::extract(o.fd, o.size, t.path / "out" / "dest", c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Rejected) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // This also covers the "../x" entry: one step up from the destination is this very folder.
    EXPECT_TRUE(fs::is_empty(t.path / "out")) << "destination or temporary left behind";
    EXPECT_FALSE(fs::exists(t.path / "x"));
  }
}

TEST(Extract, AcceptsExactlyTheBudgetAndRepeatedFolders) {
  {
    // The hand-written archive is sound: at the limit it extracts.
    kyv_testing::TempDir t;
    const Opened o = open_zip(many_folders(t.path / "in.zip", 3));
    constexpr std::uint64_t three = 3 * folder::kFolderCharge;
    // Three folders charged 4096 bytes each use up the budget of 12'288 and the entry limit
    // together, and both are still within bounds.
    ASSERT_TRUE(folder::extract(o.fd, o.size, t.path / "dest", ExtractLimits{3, three, 0, three}));
    EXPECT_TRUE(fs::is_directory(t.path / "dest" / "d2"));
  }
  kyv_testing::TempDir t;
  // libzip keeps one entry per name: write the repeated folder entry by renaming a second one.
  // The folder is made, and charged, once.
  const fs::path twice = write_zip(t.path / "twice.zip", {{"d/", ""}, {"e/", ""}, {"d/a", std::string(600, 'x')},
                                                         {"d/b", std::string(400, 'y')}});
  // Both strings are two bytes long, so the stored offsets stay right, and neither file's data
  // contains "e/".
  patch(twice, "e/", "d/");
  const Opened o = open_zip(twice);
  // 600 and 400 bytes of data and one folder make 5096. Charging the repeated folder again would
  // need 9192 and be refused.
  constexpr std::uint64_t exact = 1000 + folder::kFolderCharge;
  auto r = folder::extract(o.fd, o.size, t.path / "dest", ExtractLimits{10, exact, 0, exact});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(t.path / "dest" / "d" / "b"), std::string(400, 'y'));
}

// A small archive of wide and deep names, inside every limit as a list of files, would make a
// folder per component: under the limits of an open the folders it implies run out of budget
// long before the disk does, and nothing is left.
TEST(Extract, NamesThatImplyThousandsOfFoldersAreRefused) {
  kyv_testing::TempDir t;
  std::vector<ZipEntry> entries;
  // 63 folders and the file make 64 levels, just within the depth rule. The number in the
  // components keeps the 200 trees apart, so they imply 12'600 folders, charged at 51'609'600
  // bytes.
  for (int i = 0; i < 200; ++i) entries.push_back({nested(63, fmt::format("d{}", i)) + "/f", ""});
  const fs::path zip = write_zip(t.path / "in.zip", entries);
  fs::create_directory(t.path / "out");
  const Opened o = open_zip(zip);
  // The budget grows with the archive's size, so the refusal below depends on the archive staying
  // small.
  ASSERT_LT(o.size, 200'000u);
  auto r = folder::extract(o.fd, o.size, t.path / "out" / "dest", folder::kOpenLimits);
  ASSERT_FALSE(r);
  // The expected number is computed from the actual archive, whose size may vary with the library
  // that wrote it.
  EXPECT_EQ(r.error().message(), fmt::format("artifact rejected: folder cannot be extracted safely: folder expands "
                                             "beyond the size limit ({} bytes)",
                                             folder::extraction_budget(o.size, folder::kOpenLimits)));
  EXPECT_TRUE(fs::is_empty(t.path / "out"));
}

}  // namespace

namespace {

// Thousands of small files and more held bytes than are ever kept in memory at once, with one
// file too large to be read whole; every file lands whole, private whatever the umask.
TEST(Extract, ManyFilesLandWholeAndPrivateUnderAnyUmask) {
  kyv_testing::TempDir t;
  std::vector<ZipEntry> entries;
  // Stored, not deflated, so the archive is large too and the budget does not get in the way. A
  // letter per file exposes contents that end up under another name.
  for (int i = 0; i < 17; ++i)
    entries.push_back({fmt::format("big/m{:02}", i), std::string(1 << 20, char('a' + i)), std::nullopt, false});
  entries.push_back({"big/over", std::string((1 << 20) + 1, 'z'), std::nullopt, false});
  // The small files spread over three folders: 400 in d0, 400 in d1 and 200 in d2.
  for (int i = 0; i < 1000; ++i) entries.push_back({fmt::format("d{}/f{:04}", i / 400, i), fmt::format("file {}", i)});
  const fs::path zip = write_zip(t.path / "in.zip", entries);
  // Under 0 a file created with wide permissions would stay open to others; under 0277 one created
  // with 0600 would end up as 0400. Getting 0600 each time means the mode cannot be left to the
  // umask.
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    const fs::path dest = t.path / fmt::format("dest{:o}", mask);
    // The mask belongs to the whole process, so it is put back right after the extraction, before
    // an assertion can leave the test.
    const mode_t old = ::umask(mask);
    const Opened o = open_zip(zip);
    auto r = folder::extract(o.fd, o.size, dest, folder::kOpenLimits);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message();
    for (const ZipEntry& e : entries) {
      const fs::path p = dest / e.name;
      ASSERT_EQ(read_file(p), e.data) << e.name;
      // An exact comparison: neither extra bits for others nor a missing write bit for the owner
      // passes.
      ASSERT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.name;
    }
  }
}

// A writer's failure stops the reader; the first failure is the answer and nothing is left.
TEST(Extract, AFailedWriteAmongManyStopsTheRestAndLeavesNothing) {
  kyv_testing::TempDir t;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back({fmt::format("d/f{:04}", i), std::string(100, 'x')});
  // The clash comes at the fifth entry, so about 2000 files are still to be extracted when it is
  // found. The two names differ until the archive is written, because libzip keeps one entry per
  // name.
  entries[3].name = "d/dupA";
  entries[4].name = "d/dupB";
  const fs::path zip = write_zip(t.path / "in.zip", entries);
  patch(zip, "dupB", "dupA");
  fs::create_directory(t.path / "out");
  const Opened o = open_zip(zip);
  auto r = folder::extract(o.fd, o.size, t.path / "out" / "dest", folder::kOpenLimits);
  ASSERT_FALSE(r);
  // The message is the same on each run even with further writes under way, so a later failure
  // must not replace the first.
  EXPECT_EQ(r.error().message(), "artifact rejected: folder cannot be extracted safely: duplicate entry dupA");
  // Files written before the failure are gone as well, not just the one that failed.
  EXPECT_TRUE(fs::is_empty(t.path / "out"));
}

}  // namespace
