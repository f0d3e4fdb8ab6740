// A temporary from its making to its place: never replacing, lasting where it went, and gone
// on every failure.
#include "kyv_client/temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_fixtures.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace temp = kyv_client::temp;
using kyv_client::ClientError;
using kyv_testing::TempDir;
using Step = temp::Step;

using Probed = kyv_client_test::TempSteps;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(Temp, PlacedFileLastsWhereItWentAndIsNoLongerListed) {
  TempDir t;
  Probed probe;
  const auto listed = kyv_client::work::temporaries();
  auto file = temp::File::create(t.path, temp::kPartial);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(temp::is_temporary_name((*file)->path().filename().string()));
  EXPECT_EQ(kyv_client::work::temporaries(), listed + 1);
  ASSERT_TRUE((*file)->write(std::string_view("whole")));
  ASSERT_TRUE((*file)->place(t.path / "out.txt"));
  file->reset();
  EXPECT_EQ(kyv_client_test::read_file(t.path / "out.txt"), "whole");
  EXPECT_EQ(names(t.path), std::set<std::string>{"out.txt"});
  EXPECT_EQ(kyv_client::work::temporaries(), listed);
  // The data before the move, the folder it went into after it.
  const std::vector<Step> order = {Step::SyncFile, Step::Place, Step::SyncFolder};
  std::vector<Step> steps;
  for (const auto& s : probe.seen()) steps.push_back(s.first);
  EXPECT_EQ(steps, order);
  EXPECT_EQ(probe.of(Step::SyncFolder), std::vector<fs::path>{t.path});
}

TEST(Temp, PlacingNeverReplacesAndKeepsTheTemporaryForAnotherPlace) {
  TempDir t;
  std::ofstream(t.path / "taken") << "theirs";
  auto file = temp::File::create(t.path, temp::kSealed);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write(std::string_view("ours")));
  auto refused = (*file)->place(t.path / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::OutputExists);
  EXPECT_EQ(refused.error().path(), t.path / "taken");
  EXPECT_EQ(kyv_client_test::read_file(t.path / "taken"), "theirs");
  ASSERT_TRUE((*file)->place(t.path / "free"));
  EXPECT_EQ(kyv_client_test::read_file(t.path / "free"), "ours");
  // Unless told to.
  auto again = temp::File::create(t.path, temp::kState);
  ASSERT_TRUE(again && (*again)->write(std::string_view("new")));
  ASSERT_TRUE((*again)->place(t.path / "taken", temp::Replace::Yes));
  EXPECT_EQ(kyv_client_test::read_file(t.path / "taken"), "new");
  EXPECT_EQ(names(t.path), (std::set<std::string>{"free", "taken"}));
}

TEST(Temp, AFailedStepFailsThePlacingAndLeavesNothing) {
  const struct {
    Step fail;
    temp::Replace replace;
    std::string_view left;  // what is at the target afterwards
  } cases[] = {
      {Step::SyncFile, temp::Replace::No, ""},
      {Step::Place, temp::Replace::No, ""},
      {Step::SyncFolder, temp::Replace::No, ""},
      {Step::SyncFile, temp::Replace::Yes, "old"},
      // A replaced file is gone once the rename is made: the new one stays, and is not said done.
      {Step::SyncFolder, temp::Replace::Yes, "new"},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.replace == temp::Replace::Yes) std::ofstream(t.path / "out") << "old";
    const auto listed = kyv_client::work::temporaries();
    Probed probe;
    probe.fail = c.fail;
    auto file = temp::File::create(t.path, temp::kPartial);
    ASSERT_TRUE(file && (*file)->write(std::string_view("new")));
    auto placed = (*file)->place(t.path / "out", c.replace);
    ASSERT_FALSE(placed) << int(c.fail);
    EXPECT_EQ(placed.error().kind(), ClientError::Kind::Io) << int(c.fail);
    EXPECT_EQ(placed.error().io(), kyv_client::IoError::from_errno(EIO)) << int(c.fail);
    EXPECT_EQ(kyv_client::work::temporaries(), listed) << int(c.fail);
    if (c.left.empty()) {
      EXPECT_TRUE(fs::is_empty(t.path)) << int(c.fail);
    } else {
      EXPECT_EQ(names(t.path), std::set<std::string>{"out"}) << int(c.fail);
      EXPECT_EQ(kyv_client_test::read_file(t.path / "out"), c.left) << int(c.fail);
    }
  }
}

// The next start finds a temporary through its record: a record that may not last makes
// the temporary not be made at all.
TEST(Temp, ATemporaryWhoseRecordCannotBeMadeToLastIsNotMade) {
  TempDir state, out;
  kyv_client::work::keep_records(state.path);
  const std::unique_ptr<void, void (*)(void*)> in_memory(&state, [](void*) { kyv_client::work::keep_records({}); });
  const auto listed = kyv_client::work::temporaries();
  for (const Step fail : {Step::SyncFile, Step::SyncFolder}) {
    Probed probe;
    probe.fail = fail;
    probe.under = state.path;
    auto file = temp::File::create(out.path, temp::kPartial);
    ASSERT_FALSE(file) << int(fail);
    // The disk's error, saying which of the register's files it was.
    const auto eio = kyv_client::IoError::from_errno(EIO);
    EXPECT_EQ(file.error().io().kind(), eio.kind()) << int(fail);
    EXPECT_TRUE(file.error().message().ends_with(eio.message())) << file.error().message();
    EXPECT_NE(file.error().message().find((state.path / "work").string()), std::string::npos) << file.error().message();
    EXPECT_TRUE(fs::is_empty(out.path)) << int(fail);
    EXPECT_EQ(kyv_client::work::temporaries(), listed) << int(fail);
  }
  auto made = temp::File::create(out.path, temp::kPartial);
  ASSERT_TRUE(made) << made.error().message();
}

TEST(Temp, ModesHoldWhateverTheMaskAndNothingOutlivesItsOwner) {
  TempDir t;
  {
    const Umask mask(0777);
    auto file = temp::File::create(t.path, temp::kState, 0600, temp::Record::No);
    auto folder = temp::Folder::create(t.path, temp::kPartial);
    ASSERT_TRUE(file && folder);
    EXPECT_EQ(mode_of((*file)->path()), 0600u);
    EXPECT_EQ(mode_of((*folder)->path()), 0700u);
    std::ofstream((*folder)->path() / "inner") << "x";
  }
  EXPECT_TRUE(fs::is_empty(t.path));
}

TEST(Temp, FolderGoesOntoItsClaimAndItsParentIsSynced) {
  for (const bool fail : {false, true}) {
    TempDir t;
    Probed probe;
    if (fail) probe.fail = Step::SyncFolder;
    fs::create_directory(t.path / "out");  // the claim
    auto tree = temp::Folder::create(t.path, temp::kPartial);
    ASSERT_TRUE(tree);
    std::ofstream((*tree)->path() / "a.txt") << "a";
    auto placed = (*tree)->place(t.path / "out");
    EXPECT_EQ(bool(placed), !fail);
    EXPECT_EQ(probe.of(Step::SyncFolder), std::vector<fs::path>{t.path});
    tree->reset();
    if (fail) {
      EXPECT_TRUE(fs::is_empty(t.path));
    } else {
      EXPECT_EQ(kyv_client_test::read_file(t.path / "out" / "a.txt"), "a");
      EXPECT_EQ(names(t.path), std::set<std::string>{"out"});
    }
  }
}

TEST(Temp, EveryFolderMadeIsSyncedInItsParentUnlessLeftForLater) {
  TempDir t;
  {
    Probed probe;
    ASSERT_TRUE(temp::make_dirs(t.path / "a" / "b" / "c"));
    EXPECT_EQ(probe.of(Step::SyncFolder), (std::vector<fs::path>{t.path, t.path / "a", t.path / "a" / "b"}));
    probe.clear();
    ASSERT_TRUE(temp::make_dirs(t.path / "a" / "b"));  // there already
    ASSERT_TRUE(temp::make_dirs(t.path / "x" / "y", {}, temp::SyncMade::Later));
    EXPECT_TRUE(probe.seen().empty());
  }
  Probed probe;
  probe.fail = Step::SyncFolder;
  auto failed = temp::make_dirs(t.path / "d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io(), kyv_client::IoError::from_errno(EIO));
}

TEST(Temp, RecoveryKnowsEveryNameOurTemporariesCarry) {
  std::set<std::string_view> listed(temp::prefixes().begin(), temp::prefixes().end());
  for (std::string_view p : {temp::kPartial, temp::kSealed, temp::kFolder, temp::kConvert, temp::kState, temp::kRecord,
                             temp::kOlder})
    EXPECT_TRUE(listed.contains(p)) << p;
  for (std::string_view p : temp::prefixes()) {
    const std::string name = temp::random_name(p);
    EXPECT_TRUE(temp::is_temporary_name(name)) << name;
    EXPECT_FALSE(temp::is_temporary_name(name + "x")) << name;
    EXPECT_FALSE(temp::is_temporary_name(name.substr(0, name.size() - 1) + "-")) << name;
  }
  EXPECT_FALSE(temp::is_temporary_name("report.pdf"));
}

}  // namespace
