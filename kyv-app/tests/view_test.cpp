/*
 * Checks which files may be sent view-only, and in what order opening a view-only file is refused.
 * The first fixture runs view_check on files made in a temporary directory, with a converter
 * lookup that counts its calls, so tests can tell a refusal before the lookup from one after it.
 * The second drives view_start on a whole application object, whose configuration is saved to disk
 * and reloaded between calls, while a scripted prompt and a list of progress steps record whether
 * anything went past the refusals.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_app/lib.hpp"
#include "kyv_app/view.hpp"
#include "kyv_client/view.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::view::ViewCheck;

// Compared in full with the reason returned, so a change of wording in the code must be repeated
// here.
constexpr std::string_view kUnsupported =
    "view-only works for PDF, images (PNG, JPEG, GIF, WebP), plain text and Office files. Convert this one to PDF "
    "first, or send it normally.";
constexpr std::string_view kInstall =
    "To send Office files as view-only, install LibreOffice (free, https://www.libreoffice.org/download/), or save "
    "the file as a PDF first.";

class ViewCheckTest : public ::testing::Test {
 protected:
  kyv_testing::TempDir dir;
  int lookups = 0;
  bool have_converter = true;
  // Stands in for the search for an installed converter. It captures this, so a test can flip
  // have_converter between checks and read lookups afterwards.
  kyv_app::view::FindConverter find = [this](std::string_view) -> std::optional<std::filesystem::path> {
    ++lookups;
    if (!have_converter) return std::nullopt;
    return std::filesystem::path("/usr/bin/soffice");
  };

  // A sparse file of the size: no data is written.
  std::filesystem::path file(std::string name, std::uintmax_t size) {
    auto p = dir.path / name;
    // resize_file works only on an existing file, so an empty one is created and closed first.
    std::ofstream(p).close();
    std::filesystem::resize_file(p, size);
    return p;
  }
  ViewCheck check(const std::filesystem::path& p) { return kyv_app::view::view_check(p, find); }
};

ViewCheck refused(bool office, std::string_view reason) { return {false, office, std::string(reason)}; }

TEST_F(ViewCheckTest, SizeBoundaries) {
  // The limit is inclusive: a file of exactly kShownLimit bytes passes and one byte more is
  // refused.
  EXPECT_EQ(check(file("a.pdf", kyv_app::view::kShownLimit)), (ViewCheck{true, false, std::nullopt}));
  EXPECT_EQ(check(file("b.pdf", kyv_app::view::kShownLimit + 1)),
            refused(false, "this file is larger than 100 MB, the limit for view-only files"));
  // 300 << 20 is 314572800 bytes, above the 256 MB (268435456 bytes) allowed for Office files,
  // which have a larger limit than files shown as they are.
  EXPECT_EQ(check(file("deck.pptx", std::uintmax_t{300} << 20)),
            refused(true, "this file is larger than 256 MB, the limit for view-only files"));
  EXPECT_EQ(lookups, 0);  // too large before any converter is looked for
  EXPECT_EQ(check(file("c.docx", kyv_app::view::kConvertedLimit)), (ViewCheck{true, true, std::nullopt}));
  have_converter = false;
  // 200 MB would be too large for a PDF but is within the Office limit, so the check gets as far
  // as the converter and fails there.
  EXPECT_EQ(check(file("d.docx", std::uintmax_t{200} << 20)), refused(true, kInstall));
  // One lookup for each of the two .docx files; the oversized deck and the PDFs added none.
  EXPECT_EQ(lookups, 2);
}

TEST_F(ViewCheckTest, KindsByExtension) {
  EXPECT_TRUE(check(file("SCAN.PDF", 10)).ok);
  EXPECT_TRUE(check(file("photo.WebP", 10)).ok);
  // std::filesystem's extension() is empty for a name such as ".pdf", so using it to find the kind
  // would break this case.
  EXPECT_TRUE(check(file(".pdf", 10)).ok);  // the text after the last "."
  // Only the last extension counts, so "archive.pdf.gz" is judged as gz; no dot, or nothing after
  // the dot, gives no kind at all.
  for (const char* name : {"archive.pdf.gz", "README", "trailing.", "movie.mp4"})
    EXPECT_EQ(check(file(name, 10)), refused(false, kUnsupported)) << name;
}

TEST_F(ViewCheckTest, OnlyRegularFilesThatCanBeRead) {
  // The folder carries an accepted extension, so the refusal comes from what it is and not from
  // its name.
  std::filesystem::create_directory(dir.path / "folder.pdf");
  EXPECT_EQ(check(dir.path / "folder.pdf"), refused(false, "only a single file can be view-only, not a folder"));
  EXPECT_EQ(check(dir.path / "missing.pdf"), refused(false, "this file can't be read"));
  const auto target = file("real.pdf", 10);
  std::filesystem::create_symlink(target, dir.path / "link.txt");
  // Links are followed to the regular file behind them. Both names have accepted extensions, so
  // this does not settle which of the two is judged.
  EXPECT_EQ(check(dir.path / "link.txt"), (ViewCheck{true, false, std::nullopt}));
  std::filesystem::create_symlink(dir.path / "nowhere.pdf", dir.path / "dangling.pdf");
  EXPECT_EQ(check(dir.path / "dangling.pdf"), refused(false, "this file can't be read"));
}

TEST_F(ViewCheckTest, CommandAnswersTheCheckAsJson) {
  const auto p = file("a.txt", 3);
  auto ok = kyv_app::cmd::view_check(kyv_app::Json{{"path", p.string()}}, find);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"ok":true,"office":false,"reason":null})");
  // "x" has no extension either, yet the reason is that it can't be read: existence is tested
  // before kind. A refusal is still a successful command with ok false; only a missing argument is
  // an error.
  auto gone = kyv_app::cmd::view_check(kyv_app::Json{{"path", (dir.path / "x").string()}}, find);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->dump(), R"({"ok":false,"office":false,"reason":"this file can't be read"})");
  auto missing = kyv_app::cmd::view_check(kyv_app::Json::object(), find);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().arg_error());
  EXPECT_EQ(missing.error().arg_error()->message, "invalid args `path` for command `view_check`: command view_check missing required key path");
}

}  // namespace

namespace {

// Opening a view-only file, up to the client's release.
class ViewStart : public ::testing::Test {
 protected:
  kyv_testing::TempDir dir;
  kyv_testing::ScopedEnv home{"HOME", dir.path.string()};
  kyv_testing::ScopedEnv not_dev{"KYV_DEV", std::nullopt};
  // Shared with the application object, so the test can count the prompts it was asked for.
  std::shared_ptr<kyv_testing::ScriptedPresence> prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  std::unique_ptr<kyv_app::App> app = kyv_app::App::with_presence(
      *kyv_app::App::with_target(dir.path / "config.toml", {"https://svc.example", std::string(64, 'a'), false},
                                 std::make_shared<kyv_testing::MemoryStore>()),
      prompt);
  std::vector<kyv_app::lib::Progress> steps;

  // Flattens the outcome to "kind: message" so that one comparison covers both, and gathers
  // progress in steps.
  std::string start() {
    auto r = app->view_start(dir.path / "a.kyv", [this](const kyv_app::lib::Progress& p) { steps.push_back(p); });
    return r ? "no error" : std::string(r.error().kind_name()) + ": " + r.error().message();
  }
  // Saves to the path the application was created with, then reloads, since the running object
  // does not see the new file by itself.
  void configure(const kyv_client::ClientConfig& c) {
    ASSERT_TRUE(c.save(dir.path / "config.toml"));
    app->reload();
    ASSERT_TRUE(app->client());
  }
};

TEST_F(ViewStart, RefusedInOrderBeforeAnyPromptOrRelease) {
  EXPECT_EQ(start(), "not_configured: KYV is not set up yet");
  configure(kyv_testing::company_config());
  EXPECT_EQ(start(), "other: view-only files are for personal accounts");
  configure(kyv_testing::personal_config());
  // This desktop cannot keep a window out of screen capture: nothing is released for it.
  EXPECT_FALSE(app->state().view_supported);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the message open.
  EXPECT_EQ(start().rfind("view_unsupported: view-only files can't be shown on this computer", 0), 0u) << start();
  EXPECT_EQ(prompt->prompts(), 0u);
  EXPECT_TRUE(steps.empty());
  EXPECT_FALSE(app->local_name(std::string(32, '0')));

  // A shell whose windows can be protected lets the release go ahead.
  app->set_view_supported(true);
  EXPECT_TRUE(app->state().view_supported);
  // No a.kyv is ever written, so success is not expected here; the test asks only that the earlier
  // refusals are gone.
  const std::string past = start();
  EXPECT_EQ(past.find("view_unsupported"), std::string::npos) << past;
  EXPECT_EQ(past.find("for personal accounts"), std::string::npos) << past;
}

}  // namespace
