// What the process does with the files it writes when it ends: work whose release was spent is
// waited for, work that spent nothing stops and takes what it made with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "client_fixtures.hpp"
#include "kyv_client/convert.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace work = kyv_client::work;
using kyv_client::ClientError;
using kyv_testing::ScopedEnv;
using kyv_testing::TempDir;
using view_test::fake_soffice;

// Waits up to 20 s for `ready`; the bound only ends a test that failed.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 20000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ready();
}

// The process ends next: the decryption under way finishes first, the seal that was given up
// loses its file and the child it started. The exit code names the first check that failed.
int end_with_work_under_way(const fs::path& dir) {
  auto abandoned = kyv_client::open::PartialFile::create(dir, ".tmp");
  if (!abandoned) return 10;
  const fs::path temp = (*abandoned)->path();
  // Given up: its owner never gets to remove it (and could not, once the end has the list).
  (void)abandoned->release();
  // A group of two, as a converter's is: the leader and a process of its own in the group.
  pid_t child = -1;
  {
    work::Listing listing;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char sh[] = "sh", c[] = "-c", script[] = "sleep 60 & exec sleep 60";
    char* argv[] = {sh, c, script, nullptr};
    if (posix_spawnp(&child, "sh", nullptr, &attr, argv, environ) != 0) return 11;
    listing.group(child);
  }
  // The group is said to run for a few asks more, as a killed one may: what it still writes
  // must land while its temporaries are there, so the end asks until it has gone, then removes.
  int asks = 0;
  bool removed_while_running = false;
  work::set_group_probe([&](pid_t group) {
    if (group != child) return false;
    if (!fs::exists(temp)) removed_while_running = true;
    return ++asks <= 3;
  });
  std::atomic<bool> holding = false;
  std::thread decrypting([&] {
    const work::Finishing finishing;
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(dir / "opened") << "complete";
  });
  while (!holding) std::this_thread::yield();
  work::end();
  // Seen as end() returns: it waited for the decryption, and for the killed group.
  const bool opened = fs::exists(dir / "opened");
  work::set_group_probe(nullptr);
  const bool group_gone = work::await_group_end(child, std::chrono::milliseconds(0));
  int status = 0;
  const pid_t reaped = ::waitpid(child, &status, WNOHANG);
  decrypting.join();
  if (!opened) return 12;
  if (fs::exists(temp)) return 13;
  if (reaped != child || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 14;
  if (!group_gone) return 15;
  if (asks != 4 || removed_while_running) return 16;
  return 0;
}

// Run in a child process: after the end the list stays taken for good.
TEST(Work, TheEndWaitsForSpentWorkThenRemovesWhatWasGivenUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t;
  // The child leaves with _Exit, past its own folder's destructor: it removes the folder itself.
  const auto run = [&] {
    const int code = end_with_work_under_way(t.path);
    std::error_code ec;
    fs::remove_all(t.path, ec);
    return code;
  };
  EXPECT_EXIT(std::_Exit(run()), testing::ExitedWithCode(0), "");
}

// What the end waits on, asked of the process table: a group whose process runs is waited for
// until the limit, and one whose process was killed is gone, though its zombie is not reaped.
TEST(Work, TheWaitForAGroupSeesItsProcessesInTheProcessTable) {
  pid_t child = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char sleep[] = "sleep", sixty[] = "60";
  char* argv[] = {sleep, sixty, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  // The group exists once the spawn returns: its leader joined it before it ran the program.
  EXPECT_FALSE(work::await_group_end(child, std::chrono::milliseconds(50)));
  ::kill(-child, SIGKILL);
  EXPECT_TRUE(work::await_group_end(child));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Once the program is ending, a conversion kills its program and a folder's zip stops; both
// end as cancelled and leave nothing in the temporary folder. The zip is private from the
// moment it exists, whatever the file-creation mask.
TEST(Work, StoppingEndsTheWorkThatSpentNothing) {
  TempDir t, tmp("kyv-tmp-");
  ScopedEnv e("TMPDIR", tmp.path.string());
  const fs::path doc = t.path / "a.docx";
  std::ofstream(doc) << "office bytes";
  fs::create_directories(t.path / "folder");
  {
    std::ofstream big(t.path / "folder" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) big << block;
  }
  struct Case {
    const char* name;
    std::function<std::expected<void, ClientError>()> run;
    std::function<bool()> under_way;
  };
  const fs::path slow = fake_soffice(t.path / "bin", "sleep 60");
  // What the zip's folder held while it was written: set on the job's thread, read on this one.
  std::mutex modes_mu;
  std::map<std::string, unsigned> modes;
  const auto seen_modes = [&] {
    std::lock_guard lock(modes_mu);
    return modes;
  };
  const Case cases[] = {
      {"conversion",
       [&]() -> std::expected<void, ClientError> {
         KYV_TRY(kyv_client::convert::convert(kyv_client::convert::Converter{slow}, doc));
         return {};
       },
       [] { return work::groups() == 1; }},
      {"folder zip",
       [&]() -> std::expected<void, ClientError> {
         KYV_TRY(kyv_client::folder::zip_dir(t.path / "folder"));
         return {};
       },
       [&] { return !seen_modes().empty(); }},
  };
  const mode_t mask = ::umask(0);
  work::set_step_hook([&] {
    std::lock_guard lock(modes_mu);
    if (!modes.empty()) return;
    for (const auto& dir : fs::directory_iterator(tmp.path)) {
      struct stat st{};
      ::stat(dir.path().c_str(), &st);
      modes[dir.path().filename().string().substr(0, 12)] = st.st_mode & 07777;
      for (const auto& f : fs::directory_iterator(dir.path())) {
        ::stat(f.path().c_str(), &st);
        const std::string name = f.path().filename().string();
        modes[name == "folder.zip" ? name : "its temporary"] = st.st_mode & 07777;
      }
    }
    work::stop();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<void, ClientError> result;
    std::thread job([&] { result = c.run(); });
    ASSERT_TRUE(eventually(c.under_way));
    work::stop();
    job.join();
    work::resume();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Cancelled) << result.error().message();
    EXPECT_EQ(tmp.entries(), 0u);
    EXPECT_EQ(work::groups(), 0u);
    EXPECT_EQ(work::temporaries(), 0u);
  }
  work::set_step_hook(nullptr);
  ::umask(mask);
  // The folder, the zip and the writer's own temporary beside it.
  EXPECT_EQ(seen_modes(), (std::map<std::string, unsigned>{{".kyv-folder-", 0700}, {"folder.zip", 0600}, {"its temporary", 0600}}));
}

}  // namespace
