// A temporary from its making to its place: never replacing, lasting where it went, and gone
// on every failure.
#include "kyv_client/temp.hpp"

#include <fmt/format.h>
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
using kyv_client_test::mode_of;
using kyv_testing::TempDir;

using Probed = kyv_client_test::TempSteps;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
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
  EXPECT_EQ(listing(t.path), std::set<std::string>{"out.txt"});
  EXPECT_EQ(kyv_client::work::temporaries(), listed);
  // The data before the move, the folder it went into after it.
  const std::vector<temp::Step> order = {temp::Step::SyncFile, temp::Step::Place, temp::Step::SyncFolder};
  std::vector<temp::Step> steps;
  for (const auto& s : probe.seen()) steps.push_back(s.first);
  EXPECT_EQ(steps, order);
  EXPECT_EQ(probe.of(temp::Step::SyncFolder), std::vector<fs::path>{t.path});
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
  EXPECT_EQ(listing(t.path), (std::set<std::string>{"free", "taken"}));
}

TEST(Temp, AFailedStepFailsThePlacing) {
  const struct {
    temp::Step fail;
    temp::Replace replace;
    std::string_view left;  // what is at the target afterwards
  } cases[] = {
      {temp::Step::SyncFile, temp::Replace::No, ""},
      {temp::Step::Place, temp::Replace::No, ""},
      // Once moved, the file is whole where it went and may be the only copy: it stays, is
      // not said done, and the error names it.
      {temp::Step::SyncFolder, temp::Replace::No, "new"},
      {temp::Step::SyncFile, temp::Replace::Yes, "old"},
      {temp::Step::SyncFolder, temp::Replace::Yes, "new"},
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
    const bool moved = c.fail == temp::Step::SyncFolder;
    EXPECT_EQ(placed.error().kept(), moved ? t.path / "out" : fs::path()) << int(c.fail);
    if (moved) {
      EXPECT_TRUE(placed.error().message().ends_with(fmt::format(
          ". It was kept at {}, but the disk could not confirm that it was saved: check it", (t.path / "out").string())))
          << placed.error().message();
    }
    file->reset();
    if (c.left.empty()) {
      EXPECT_TRUE(fs::is_empty(t.path)) << int(c.fail);
    } else {
      EXPECT_EQ(listing(t.path), std::set<std::string>{"out"}) << int(c.fail);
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
  for (const temp::Step fail : {temp::Step::SyncFile, temp::Step::SyncFolder}) {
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

// A record that cannot be struck durably once the output is in place fails the placing too,
// naming where the output is: a next start could still tell of it as cut short.
TEST(Temp, APlacingWhoseRecordCannotBeStruckIsNotDone) {
  TempDir state, out;
  kyv_client::work::keep_records(state.path);
  const std::unique_ptr<void, void (*)(void*)> in_memory(&state, [](void*) { kyv_client::work::keep_records({}); });
  const auto listed = kyv_client::work::temporaries();
  Probed probe;
  auto file = temp::File::create(out.path, temp::kPartial);
  auto tree = temp::Folder::create(out.path, temp::kPartial);
  ASSERT_TRUE(file && tree);
  ASSERT_TRUE((*file)->write(std::string_view("whole")));
  probe.fail = temp::Step::SyncFolder;
  probe.under = state.path;  // the register's folder only
  auto placed = (*file)->place(out.path / "out.txt");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kept(), out.path / "out.txt");
  EXPECT_NE(placed.error().message().find((state.path / "work").string()), std::string::npos)
      << placed.error().message();
  auto put = (*tree)->place(out.path / "tree");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kept(), out.path / "tree");
  file->reset();
  tree->reset();
  EXPECT_EQ(kyv_client_test::read_file(out.path / "out.txt"), "whole");
  EXPECT_EQ(listing(out.path), (std::set<std::string>{"out.txt", "tree"}));
  EXPECT_EQ(kyv_client::work::temporaries(), listed);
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
    if (fail) probe.fail = temp::Step::SyncFolder;
    fs::create_directory(t.path / "out");  // the claim
    auto tree = temp::Folder::create(t.path, temp::kPartial);
    ASSERT_TRUE(tree);
    std::ofstream((*tree)->path() / "a.txt") << "a";
    auto placed = (*tree)->place(t.path / "out");
    EXPECT_EQ(bool(placed), !fail);
    EXPECT_EQ(probe.of(temp::Step::SyncFolder), std::vector<fs::path>{t.path});
    tree->reset();
    // A refused sync fails the placing, but the tree is whole in place and stays, named.
    if (fail) {
      EXPECT_EQ(placed.error().kept(), t.path / "out");
    }
    EXPECT_EQ(kyv_client_test::read_file(t.path / "out" / "a.txt"), "a");
    EXPECT_EQ(listing(t.path), std::set<std::string>{"out"});
  }
}

// A removed tree, as a removed file, is gone for good before its record goes: its parent is
// synced first, so that a cut cannot bring it back with nothing left naming it.
TEST(Temp, ARemovedTemporaryIsSyncedAwayBeforeItsRecordGoes) {
  TempDir state, t;
  kyv_client::work::keep_records(state.path);
  const std::unique_ptr<void, void (*)(void*)> in_memory(&state, [](void*) { kyv_client::work::keep_records({}); });
  auto tree = temp::Folder::create(t.path, temp::kPartial);
  auto file = temp::File::create(t.path, temp::kPartial);
  ASSERT_TRUE(tree && file);
  std::ofstream((*tree)->path() / "a.txt") << "a";
  Probed probe;
  (*tree)->remove();
  (*file)->remove();
  EXPECT_TRUE(fs::is_empty(t.path));
  // Each removal's folder sync comes before the sync of the register that strikes its record.
  const auto work = state.path / "work";
  EXPECT_EQ(probe.of(temp::Step::SyncFolder), (std::vector<fs::path>{t.path, work, t.path, work}));
}

TEST(Temp, EveryFolderMadeIsSyncedInItsParentUnlessLeftForLater) {
  TempDir t;
  {
    Probed probe;
    ASSERT_TRUE(temp::make_dirs(t.path / "a" / "b" / "c"));
    EXPECT_EQ(probe.of(temp::Step::SyncFolder), (std::vector<fs::path>{t.path, t.path / "a", t.path / "a" / "b"}));
    probe.clear();
    ASSERT_TRUE(temp::make_dirs(t.path / "a" / "b"));  // there already
    ASSERT_TRUE(temp::make_dirs(t.path / "x" / "y", {}, temp::SyncMade::Later));
    EXPECT_TRUE(probe.seen().empty());
  }
  Probed probe;
  probe.fail = temp::Step::SyncFolder;
  auto failed = temp::make_dirs(t.path / "d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io(), kyv_client::IoError::from_errno(EIO));
}

TEST(Temp, RecoveryKnowsEveryNameOurTemporariesCarry) {
  std::set<std::string_view> listed(temp::prefixes().begin(), temp::prefixes().end());
  for (std::string_view p : {temp::kPartial, temp::kSealed, temp::kFolder, temp::kConvert, temp::kState, temp::kRecord,
                             temp::kKey, temp::kOlder})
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
