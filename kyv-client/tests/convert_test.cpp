// Office conversion: finding the program, the command line and workspace, the failure texts,
// the time limit that takes the whole process group, and one real LibreOffice run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client_fixtures.hpp"
#include "kyv_client/convert.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace convert = kyv_client::convert;
using kyv_client::ClientError;
using kyv_client_test::ScopedEnv;
using kyv_testing::TempDir;
using view_test::fake_soffice;
using kyv_client_test::read_file;
using view_test::write_file_with_mode;

// Pasted between single quotes in a shell script, so it must not contain one. Its percent signs
// stay as they are because `printf` gets it as an argument and not as the format.
constexpr std::string_view kFixedPdf = "%PDF-1.4\n% fixed test document\n%%EOF\n";

// The eighth argument is the folder after `--outdir`, and the result is called input.pdf because
// the document is copied as input.docx or the like. `extra` runs after the PDF is written, so a
// script can still fail with a complete result in place.
std::string pdf_script(const std::string& extra = "") {
  return "printf '%s' '" + std::string(kFixedPdf) + "' > \"$8/input.pdf\"\n" + extra;
}

// A process that is gone or only waits to be reaped.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // state is looked for after the last. In "123 (sh) Z 1" the character two places on is Z, a
  // process waiting to be reaped.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits at most 200 times 25 ms, about five seconds, and returns as soon as the process is gone.
bool dies_soon(pid_t pid) {
  for (int i = 0; i < 200 && !dead(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return dead(pid);
}

// Page objects of a PDF: "/Type", optional white space, "/Page" not followed by "s".
int page_objects(std::string_view pdf) {
  int pages = 0;
  for (auto at = pdf.find("/Type"); at != std::string_view::npos; at = pdf.find("/Type", at + 1)) {
    // Skips the five characters of "/Type". "/Type /Page /Parent" counts as a page, and
    // "/Type/Pages", the node that groups pages, does not. At the end of the text `substr` gives
    // an empty view, so a cut-off object does not throw.
    std::size_t i = at + 5;
    while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '\n' || pdf[i] == '\r')) ++i;
    if (pdf.substr(i, 5) == "/Page" && (i + 5 >= pdf.size() || pdf[i + 5] != 's')) ++pages;
  }
  return pages;
}

// KYV_SOFFICE decides alone once it is set: an empty value, a missing file or a folder gives no
// program at all, even with a good one on the search path. PATH is consulted only when the
// variable is unset.
TEST(FindOffice, SettingAloneThenAbsoluteSearchPathThenInstallLocations) {
  TempDir t;
  const fs::path first = fake_soffice(t.path / "first", "exit 0");
  const fs::path second = fake_soffice(t.path / "second", "exit 0");
  fs::create_directories(t.path / "folder-named/soffice");
  const std::string both = (t.path / "first").string() + ":" + (t.path / "second").string();
  struct Case {
    const char* name;
    std::optional<std::string> setting, path;
    std::optional<fs::path> want;
  };
  // In the last case the entries are two empty ones, ".", "first" and the absolute second folder.
  // From the working folder set below, "first" would lead to a real program, so getting `second`
  // shows that relative entries are skipped.
  const Case cases[] = {
      {"setting names a file", first.string(), both, first},
      {"setting names nothing, soffice on the path", (t.path / "missing").string(), both, std::nullopt},
      {"empty setting", "", both, std::nullopt},
      {"setting names a folder", (t.path / "first").string(), both, std::nullopt},
      {"earlier path folder wins", std::nullopt, both, first},
      {"a folder named soffice is skipped", std::nullopt, (t.path / "folder-named").string() + ":" + both, first},
      {"empty and relative entries are skipped", std::nullopt, "::.:first:" + (t.path / "second").string(), second},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(t.path);  // where "first/soffice" and "./soffice"-style entries would resolve
  for (const auto& c : cases) {
    ScopedEnv s("KYV_SOFFICE", c.setting);
    ScopedEnv p("PATH", c.path);
    EXPECT_EQ(convert::find_office(), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(convert::find_converter("docx")->program, *c.want) << c.name;
    } else {
      EXPECT_FALSE(convert::find_converter("docx").has_value()) << c.name;
    }
  }
  // The working folder belongs to the whole process. The checks in the loop do not end the test
  // when they fail, so this line is still reached.
  fs::current_path(cwd);
}

TEST(FindOffice, RelativeProgramInTheWorkingFolderIsNeverChosen) {
  TempDir t;
  fake_soffice(t.path, "touch ran");
  const fs::path cwd = fs::current_path();
  fs::current_path(t.path);
  ScopedEnv s("KYV_SOFFICE", std::nullopt);
  // The empty entry, "." and "./" are all ways to write the working folder, where a runnable
  // soffice lies.
  ScopedEnv p("PATH", ":.:./:" + std::string("."));
  const auto found = convert::find_office();
  fs::current_path(cwd);
  // Nothing, or one of the install locations: never the working folder's program.
  if (found) {
    EXPECT_TRUE(found->is_absolute()) << *found;
    EXPECT_NE(found->parent_path(), t.path);
  }
  // The script would create this file if run, so its absence shows that the search does not start
  // what it finds.
  EXPECT_FALSE(fs::exists(t.path / "ran"));
}

// Each byte is encoded by itself: "ä" is two bytes in UTF-8 and becomes %C3%A4. A bare "?" or "#"
// would end the path in a URL, and a bare "%" would read as the start of an escape. Slashes and
// the characters - _ . ~ stay.
TEST(Convert, ProfileUrlIsFullyPercentEncoded) {
  EXPECT_EQ(convert::profile_url("/tmp/my dir/100%/ä?#profile"),
            "file:///tmp/my%20dir/100%25/%C3%A4%3F%23profile");
  EXPECT_EQ(convert::profile_url("/a-b_c.d~e/profile"), "file:///a-b_c.d~e/profile");
}

TEST(Convert, RunsTheProgramHeadlessInAPrivateWorkspaceAndCleansUp) {
  TempDir t, tmp("kyv-tmp-");
  // The workspace is made below TMPDIR, so pointing it at an empty folder lets the test count what
  // is left behind.
  ScopedEnv e("TMPDIR", tmp.path.string());
  const fs::path record = t.path / "record";
  // The script records its nine arguments, three modes, the targets of its three standard streams,
  // and "own-group" if the fifth field of its stat entry, the process group, equals its own
  // process number. It then writes the PDF, so the conversion also succeeds.
  const fs::path program = fake_soffice(
      t.path / "bin", "r='" + record.string() +
                          "'\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r\"\n"
                          "ws=$(dirname \"$8\")\n"
                          "stat -c '%a' \"$ws\" \"$9\" \"$8\" >> \"$r\"\n"
                          "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                          "echo \"$fds\" >> \"$r\"\n"
                          "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo own-group >> \"$r\"\n" +
                          pdf_script());
  // The space and the upper-case ending must not reach the program: the last argument checked
  // below is plain input.docx.
  const fs::path doc = t.path / "Quarterly Report.DOCX";
  write_file_with_mode(doc, "office bytes");

  auto pdf = convert::convert(convert::Converter{program}, doc);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  EXPECT_EQ(kyv_base::as_chars({pdf->data(), pdf->size()}), kFixedPdf);

  std::vector<std::string> lines;
  std::istringstream in(read_file(record));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Nine arguments, three modes, three streams and the group line make 16; if the script does not
  // lead its own group, the last is missing and the count is 15.
  ASSERT_EQ(lines.size(), 16u) << read_file(record);
  const fs::path ws = fs::path(lines[7]).parent_path();
  EXPECT_EQ(ws.parent_path(), tmp.path);
  EXPECT_THAT(ws.filename().string(), testing::MatchesRegex(R"(\.kyv-convert-[A-Za-z0-9]{6})"));
  const std::vector<std::string> args(lines.begin(), lines.begin() + 9);
  EXPECT_EQ(args, (std::vector<std::string>{"--headless", "--norestore", "--nolockcheck",
                                            "-env:UserInstallation=" + convert::profile_url(ws / "profile"),
                                            "--convert-to", "pdf", "--outdir", (ws / "out").string(),
                                            (ws / "input.docx").string()}));
  EXPECT_EQ(lines[9], "700");   // workspace
  EXPECT_EQ(lines[10], "600");  // the copied document
  EXPECT_EQ(lines[11], "700");  // out
  EXPECT_EQ(lines[12], "/dev/null");
  EXPECT_EQ(lines[13], "/dev/null");
  EXPECT_EQ(lines[14], "/dev/null");
  EXPECT_EQ(lines[15], "own-group");
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST(Convert, FailuresHaveTheirTextsAndLeaveNoWorkspace) {
  TempDir t, tmp("kyv-tmp-");
  ScopedEnv e("TMPDIR", tmp.path.string());
  const fs::path doc = t.path / "a.docx";
  write_file_with_mode(doc, "office bytes");
  const fs::path not_executable = t.path / "plain" / "soffice";
  fs::create_directories(not_executable.parent_path());
  write_file_with_mode(not_executable, "#!/bin/sh\nexit 0\n", 0600);
  struct Case {
    const char* name;
    fs::path program;
    std::string text;
  };
  const std::string not_converted = "LibreOffice could not convert this file to PDF";
  // A PDF on disk is not enough: the first and third scripts write one and are still refused, for
  // a non-zero status and for a signal. The large file has 100 × 1024 × 1024 + 1 = 104857601
  // bytes, one more than allowed.
  const Case cases[] = {
      {"status 1 after writing the PDF", fake_soffice(t.path / "s1", pdf_script("exit 1")), not_converted},
      {"no PDF", fake_soffice(t.path / "s2", "exit 0"), not_converted},
      {"killed by a signal", fake_soffice(t.path / "s3", pdf_script("kill -9 $$")), not_converted},
      {"PDF of 100 MiB + 1", fake_soffice(t.path / "s4", "truncate -s 104857601 \"$8/input.pdf\""),
       "the converted PDF is larger than 100 MB, the limit for view-only files"},
      {"not executable", not_executable, "LibreOffice could not be started: Permission denied"},
      {"missing", t.path / "nowhere" / "soffice", "LibreOffice could not be started: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = convert::to_pdf(c.program, doc);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(tmp.entries(), 0u) << c.name;
  }
  // The program is the same as in the first case, but the document is missing: the kind is Io,
  // which tells an unreadable document from a failed conversion.
  auto missing_doc = convert::to_pdf(cases[0].program, t.path / "absent.docx");
  ASSERT_FALSE(missing_doc.has_value());
  EXPECT_EQ(missing_doc.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST(Convert, PdfLimitIsExactlyOneHundredMebibytes) {
  TempDir t;
  const fs::path at = t.path / "at.pdf", over = t.path / "over.pdf";
  write_file_with_mode(at, "");
  write_file_with_mode(over, "");
  // The limit itself is accepted and one byte more is refused. Both files hold nothing but zero
  // bytes, so the outcome rests on size and not on a PDF header.
  fs::resize_file(at, convert::kMaxPdfBytes);  // sparse
  fs::resize_file(over, convert::kMaxPdfBytes + 1);
  auto ok = convert::read_pdf(at);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), convert::kMaxPdfBytes);
  auto refused = convert::read_pdf(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the converted PDF is larger than 100 MB, the limit for view-only files");
}

TEST(Convert, TimeLimitKillsTheWholeGroupAndLeavesNoWorkspace) {
  TempDir t, tmp("kyv-tmp-");
  ScopedEnv e("TMPDIR", tmp.path.string());
  const fs::path pids = t.path / "pids";
  // A helper of its own and the converter itself, both sleeping far past the limit.
  const fs::path program = fake_soffice(
      t.path / "bin", "sleep 600 &\necho $! > '" + pids.string() + ".tmp'\necho $$ >> '" + pids.string() +
                          ".tmp'\nmv '" + pids.string() + ".tmp' '" + pids.string() + "'\nsleep 600\n");
  const fs::path doc = t.path / "slow.pptx";
  write_file_with_mode(doc, "office bytes");
  // Let the script record its processes before the limit passes, however busy the machine.
  const auto limit = std::chrono::milliseconds(1500);
  // The limit is 1.5 seconds against sleeps of 600, so the call can only return in time by ending
  // the program itself.
  auto r = convert::to_pdf(program, doc, limit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Invalid);
  EXPECT_EQ(r.error().message(), "LibreOffice took too long to convert the file");
  EXPECT_EQ(tmp.entries(), 0u);

  std::istringstream in(read_file(pids));
  std::vector<pid_t> ids;
  for (pid_t p; in >> p;) ids.push_back(p);
  ASSERT_EQ(ids.size(), 2u) << "the script did not record its processes in time";
  // The helper is checked too, because killing the script alone would leave it sleeping. A killed
  // process can linger for a moment, hence the wait.
  for (pid_t p : ids) EXPECT_TRUE(dies_soon(p)) << "process " << p << " survived";
}

TEST(Convert, RealLibreOfficeMakesAPdfOfADocx) {
#if defined(KYV_SANITIZED)
  // The office suite runs uninstrumented: the first pass has already run it once.
  GTEST_SKIP() << "skipped under the sanitizers";
#endif
  // Unset, so the program comes from the search path or an install location and not from a setting
  // left in the caller's environment.
  ScopedEnv s("KYV_SOFFICE", std::nullopt);
  const auto office = convert::find_office();
  if (!office) GTEST_SKIP() << "skipped: soffice is absent";
  TempDir t, tmp("kyv-tmp-");
  ScopedEnv e("TMPDIR", tmp.path.string());
  const fs::path doc = t.path / "letter.docx";
  view_test::office_document(doc, "docx", 2);
  auto pdf = convert::to_pdf(*office, doc);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  const std::string text(kyv_base::as_chars({pdf->data(), pdf->size()}));
  EXPECT_TRUE(text.starts_with("%PDF-1.")) << text.substr(0, 16);
  // The document was made with 2 as its last argument, and the PDF must show two page objects.
  // They are counted in the raw text, so this relies on the converter writing them uncompressed.
  EXPECT_EQ(page_objects(text), 2);
  EXPECT_EQ(tmp.entries(), 0u);
}

}  // namespace
