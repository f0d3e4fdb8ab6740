// What the process does with the files it writes when it ends: work whose release was spent is
// waited for, work that spent nothing stops and takes what it made with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/prctl.h>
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
#include "kyv_client/temp.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "kyv_client/error.hpp"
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
  // The folder and the zip, written in place.
  EXPECT_EQ(seen_modes(), (std::map<std::string, unsigned>{{".kyv-folder-", 0700}, {"folder.zip", 0600}}));
}

// ---- The record of each temporary, and the next start after a process was killed

// What the records folder holds, by file extension.
std::map<std::string, int> record_files(const fs::path& state) {
  std::map<std::string, int> n;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state / "work", ec)) ++n[e.path().extension().string()];
  n.erase("");  // the list of opens cut short
  return n;
}

// A job in a process of its own, through the real code: it makes its temporary (a send zips
// the folder `name` in `state` into `out`), writes into it, says so on `ready` and then waits to
// be killed. Its pid, or -1.
pid_t job_in_child(const fs::path& state, const fs::path& out, work::JobKind kind, const char* name,
                   const std::string& artifact, bool ask, int ready, bool placed = false) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Gone with the process that waits for it, whatever way that one ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  work::keep_records(state);
  const work::Job job(kind, name);
  if (!artifact.empty() && !work::Job::artifact(artifact)) ::_exit(27);
  auto asking = ask ? work::Awaiting::unless_closing() : work::Awaiting();
  if (!asking) ::_exit(28);
  if (kind == work::JobKind::Send) {
    ::setenv("TMPDIR", out.c_str(), 1);
    work::set_step_hook([ready] {
      if (::write(ready, "r", 1) != 1) ::_exit(23);
      for (;;) ::pause();
    });
    (void)kyv_client::folder::zip_dir(state / name);
    ::_exit(24);
  }
  auto temp = kind == work::JobKind::Open ? kyv_client::open::private_temp(out)
                                          : kyv_client::open::PartialFile::create(out, ".tmp");
  if (!temp) ::_exit(20);
  const std::string block(1 << 16, 'p');
  for (int i = 0; i < 16; ++i)
    if (::write((*temp)->fd(), block.data(), block.size()) != ssize_t(block.size())) ::_exit(21);
  // Killed after its output was whole in place, before its release was marked.
  if (placed && !work::Job::placed()) ::_exit(26);
  if (::write(ready, "r", 1) != 1) ::_exit(22);
  for (;;) ::pause();
}

bool said_ready(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  char c = 0;
  return ::poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1;
}

void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Kills what is still running on every way out, so that a failed check never leaves a job
// holding the test's output open.
struct Children {
  pid_t opening = -1, zipping = -1, sealing = -1;
  ~Children() {
    kill_and_reap(opening);
    kill_and_reap(zipping);
    kill_and_reap(sealing);
  }
};

// Three jobs of one profile in processes of their own; two are killed mid-write. The next start
// removes what the killed ones left and says what they were doing; the other, still running,
// keeps its temporary until it is killed too. The exit code names the first check that failed.
int recover_after_kill(const fs::path& state, const fs::path& out) {
  const std::string id = "00112233445566778899aabbccddeeff";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 10;
  Children c;
  c.opening = job_in_child(state, out, work::JobKind::Open, "big.kyv", id, true, pipe_fds[1]);
  if (c.opening < 0 || !said_ready(pipe_fds[0])) return 11;
  fs::create_directory(state / "photos");
  std::ofstream(state / "photos" / "a.jpg", std::ios::binary) << std::string(1 << 20, 'j');
  c.zipping = job_in_child(state, out, work::JobKind::Send, "photos", "", false, pipe_fds[1]);
  if (c.zipping < 0 || !said_ready(pipe_fds[0])) return 25;
  c.sealing = job_in_child(state, out, work::JobKind::Seal, "report.pdf", "", false, pipe_fds[1]);
  if (c.sealing < 0 || !said_ready(pipe_fds[0])) return 12;
  if (record_files(state) != std::map<std::string, int>{{".job", 3}, {".lock", 3}}) return 13;
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(out)) made.insert(e.path().filename().string());
  if (made.size() != 3) return 14;

  kill_and_reap(c.opening);
  kill_and_reap(c.zipping);
  const auto first = work::recover(state);
  const std::vector<work::CutShort> stopped{{work::JobKind::Open, "big.kyv", id, true},
                                           {work::JobKind::Send, "photos", "", false}};
  if (first != stopped) return 15;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.insert(e.path().filename().string());
  // The killed open's partial copy and the zip's folder are gone; the live seal's temporary
  // and record stay.
  if (left.size() != 1 || !left.begin()->starts_with(".tmp") || !made.contains(*left.begin())) return 16;
  if (record_files(state) != std::map<std::string, int>{{".job", 1}, {".lock", 1}}) return 17;
  if (!work::recover(state).empty()) return 18;  // told once
  if (!work::open_cut_short(state, "00112233445566778899AABBCCDDEEFF")) return 19;
  if (work::open_cut_short(state, std::string(32, '0'))) return 20;

  kill_and_reap(c.sealing);
  const std::vector<work::CutShort> sealed{{work::JobKind::Seal, "report.pdf", "", false}};
  if (work::recover(state) != sealed) return 21;
  if (fs::directory_iterator(out) != fs::directory_iterator()) return 22;
  if (!record_files(state).empty()) return 23;
  if (!work::open_cut_short(state, id)) return 24;  // kept across starts
  return 0;
}

// Run in a child process of its own, so that forking its jobs is safe.
TEST(Work, AKilledJobsTemporariesGoAtTheNextStartAndALiveJobsStay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir state, out;
  const auto run = [&] {
    const int code = recover_after_kill(state.path, out.path);
    std::error_code ec;
    fs::remove_all(state.path, ec);
    fs::remove_all(out.path, ec);
    return code;
  };
  EXPECT_EXIT(std::_Exit(run()), testing::ExitedWithCode(0), "");
}

// Only an open that asked for its release and was killed before its output was placed counts
// as cut short; one that never asked, or whose file was whole in place, is not listed, and a
// placed one is not told of at all.
int opens_cut_short_by_what_the_record_says(const fs::path& root) {
  struct Case {
    bool ask, placed, told, listed;
  };
  const Case cases[] = {
      {true, false, true, true},
      {false, false, true, false},
      {true, true, false, false},
  };
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 10;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path state = root / ("state" + std::to_string(n)), out = root / ("out" + std::to_string(n));
    fs::create_directories(state);
    fs::create_directories(out);
    const std::string id = std::string(31, '0') + char('a' + n++);
    Children k;
    k.opening = job_in_child(state, out, work::JobKind::Open, "big.kyv", id, c.ask, pipe_fds[1], c.placed);
    if (k.opening < 0 || !said_ready(pipe_fds[0])) return 11;
    kill_and_reap(k.opening);
    const auto told = work::recover(state);
    const std::vector<work::CutShort> expected =
        c.told ? std::vector<work::CutShort>{{work::JobKind::Open, "big.kyv", id, c.ask}} : std::vector<work::CutShort>{};
    if (told != expected) return 20 + n;
    if (work::open_cut_short(state, id) != c.listed) return 30 + n;
    if (!record_files(state).empty()) return 40 + n;
  }
  return 0;
}

TEST(Work, OnlyAnOpenThatAskedAndWasNotPlacedIsCutShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir root;
  const auto run = [&] {
    const int code = opens_cut_short_by_what_the_record_says(root.path);
    std::error_code ec;
    fs::remove_all(root.path, ec);
    return code;
  };
  EXPECT_EXIT(std::_Exit(run()), testing::ExitedWithCode(0), "");
}

// A record is struck once its temporary is gone, and none is made without a record first.
TEST(Work, NoTemporaryWithoutItsRecordAndNoRecordAfterIt) {
  TempDir state, out;
  work::keep_records(state.path);
  // In memory again however the test ends, as the other tests expect.
  const std::unique_ptr<void, void (*)(void*)> in_memory(&state, [](void*) { work::keep_records({}); });
  {
    const work::Job job(work::JobKind::Seal, "report.pdf");
    auto temp = kyv_client::open::PartialFile::create(out.path, ".tmp");
    ASSERT_TRUE(temp) << temp.error().message();
    EXPECT_EQ(record_files(state.path), (std::map<std::string, int>{{".job", 1}, {".lock", 1}}));
    (*temp)->remove();
    EXPECT_TRUE(record_files(state.path).empty());
  }
  // Where the record cannot be written, nothing is made.
  fs::remove_all(state.path / "work");
  std::ofstream(state.path / "work") << "in the way";
  auto refused = kyv_client::open::PartialFile::create(out.path, ".tmp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(out.entries(), 0u);
  EXPECT_EQ(work::temporaries(), 0u);
}

// Recovery removes only what carries the name of a temporary of this program and is no link,
// whatever a record says; a claimed folder goes only while empty.
TEST(Work, RecoveryRemovesNothingButTheProgramsOwnTemporaries) {
  TempDir state, out, elsewhere;
  const fs::path o = out.path;
  std::ofstream(o / ".kyv-partial-Ab3dE9") << "partial";
  fs::create_directories(o / ".kyv-folder-Zz9yY8" / "inner");
  std::ofstream(o / ".kyv-folder-Zz9yY8" / "inner" / "folder.zip") << "zip";
  fs::create_directory(o / "photos");
  struct Case {
    const char* line;
    fs::path path;
    bool removed;
  };
  std::ofstream(elsewhere.path / "victim") << "keep";
  fs::create_symlink(elsewhere.path / "victim", o / ".tmpAB12CD");
  fs::create_symlink(elsewhere.path, o / ".kyv-convert-Qw12Er");
  std::ofstream(o / "report.pdf") << "keep";
  std::ofstream(o / ".tmpLONGERNAME") << "keep";
  fs::create_directories(o / "album");
  std::ofstream(o / "album" / "a.jpg") << "keep";
  const Case cases[] = {
      {"temp", o / ".kyv-partial-Ab3dE9", true},
      {"temp", o / ".kyv-folder-Zz9yY8", true},
      {"claim", o / "photos", true},
      {"temp", o / "report.pdf", false},
      {"temp", o / ".tmpAB12CD", false},
      {"temp", o / ".kyv-convert-Qw12Er", false},
      {"temp", o / ".tmpLONGERNAME", false},
      {"claim", o / "album", false},
      {"temp", o / "album" / ".." / "report.pdf", false},
  };
  std::string record = "kyv-work 1\nkind send\nname photos\nartifact \nasked 0\n";
  for (const auto& c : cases) record += std::string(c.line) + " " + c.path.string() + "\n";
  fs::create_directories(state.path / "work");
  std::ofstream(state.path / "work" / "job-Tamper.job") << record;
  const std::vector<work::CutShort> told{{work::JobKind::Send, "photos", "", false}};
  EXPECT_EQ(work::recover(state.path), told);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.removed) << c.path;
  EXPECT_TRUE(fs::exists(elsewhere.path / "victim"));
  EXPECT_TRUE(fs::exists(o / "album" / "a.jpg"));
  EXPECT_TRUE(record_files(state.path).empty());

  // A placed job's claimed folder is its output, even an empty one; what is left of its
  // temporaries still goes, and it is not told of.
  fs::create_directory(o / "empty");
  std::ofstream(o / ".kyv-partial-Pl4ced") << "left";
  std::ofstream(state.path / "work" / "job-Placed.job")
      << "kyv-work 1\nkind open\nname empty.kyv\nartifact \nasked 1\nplaced 1\nclaim " << (o / "empty").string()
      << "\ntemp " << (o / ".kyv-partial-Pl4ced").string() << "\n";
  EXPECT_TRUE(work::recover(state.path).empty());
  EXPECT_TRUE(fs::is_directory(o / "empty"));
  EXPECT_FALSE(fs::exists(o / ".kyv-partial-Pl4ced"));
  EXPECT_TRUE(record_files(state.path).empty());
}

// A record as a job that was killed leaves it: an open that asked for its release.
void dead_open(const fs::path& state, const std::string& id, std::string_view artifact, bool with_lock) {
  fs::create_directories(state / "work");
  std::ofstream(state / "work" / (id + ".job")) << "kyv-work 1\nkind open\nname big.kyv\nartifact " << artifact
                                                << "\nasked 1\n";
  if (with_lock) std::ofstream(state / "work" / (id + ".lock")).put('\0');
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a crash leaves of the register's own writing goes at the next start: a record's or a
// state file's temporary, a lock whose record was never written. A lock or temporary that
// another process holds is a live job's and stays until that process is gone; nothing else
// beside the configuration is touched.
TEST(Work, RecoveryClearsTheRegistersOwnLitterButNotALiveJobs) {
  TempDir t;
  const fs::path state = t.path, w = t.path / "work";
  fs::create_directories(w);
  struct Case {
    fs::path path;
    bool held;     // by the other process
    bool removed;  // while it lives
  };
  const Case cases[] = {
      {w / ".kyv-record-Ab12Cd", false, true}, {w / ".tmpQ1w2E3", false, true},
      {state / ".kyv-state-Xy12Zw", false, true}, {w / "job-Orphan.lock", false, true},
      {w / "job-Live12.lock", true, false},       {state / ".kyv-state-Held12", true, false},
      {state / ".tmpAb12Cd", false, false},       {state / "desktop.json", false, false},
      {state / ".kyv-state-TooLong1", false, false},
  };
  for (const auto& c : cases) std::ofstream(c.path) << "x";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Only system calls in the child: this process has threads.
  std::vector<std::string> held;
  for (const auto& c : cases)
    if (c.held) held.push_back(c.path.string());
  Children k;
  k.opening = ::fork();
  if (k.opening == 0) {
    for (const auto& p : held) {
      const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ASSERT_TRUE(said_ready(ready[0]));
  EXPECT_TRUE(work::recover(state).empty());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  kill_and_reap(k.opening);
  EXPECT_TRUE(work::recover(state).empty());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed || c.held) << c.path;
  ::close(ready[0]);
  ::close(ready[1]);
}

// A state file being written in another process (a second start of the profile) is not
// taken from under it by this start's recovery: it stays until that process is gone. The exit
// code names the first check that failed.
int a_state_file_being_written_stays(const fs::path& state) {
  int ready[2];
  if (::pipe(ready) != 0) return 10;
  Children k;
  k.opening = ::fork();
  if (k.opening == 0) {
    auto file = kyv_client::temp::File::create(state, kyv_client::temp::kState, 0600, kyv_client::temp::Record::No);
    if (!file || !(*file)->write(std::string_view("{}"))) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    for (;;) ::pause();  // about to be renamed
  }
  if (k.opening < 0 || !said_ready(ready[0])) return 11;
  const auto strays = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(state))
      n += e.path().filename().string().starts_with(kyv_client::temp::kState);
    return n;
  };
  if (strays() != 1) return 12;
  if (!work::recover(state).empty()) return 13;
  if (strays() != 1) return 14;
  kill_and_reap(k.opening);
  if (!work::recover(state).empty()) return 15;
  if (strays() != 0) return 16;
  return 0;
}

TEST(Work, AStateFileBeingWrittenElsewhereOutlivesRecovery) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t;
  EXPECT_EXIT(std::_Exit(a_state_file_being_written_stays(t.path)), testing::ExitedWithCode(0), "");
}

// The list of opens cut short is full: one more is kept, and the oldest goes.
TEST(Work, TheListOfOpensCutShortKeepsTheLatest) {
  TempDir t;
  const auto hex = [](std::size_t i) { return fmt::format("{:032x}", i + 1); };
  fs::create_directories(t.path / "work");
  {
    std::ofstream list(t.path / "work" / "opens-cut-short");
    for (std::size_t i = 0; i < work::kOpensKept; ++i) list << hex(i) << '\n';
  }
  const std::string newest(32, 'c');
  dead_open(t.path, "job-Newest", newest, false);
  const std::vector<work::CutShort> told{{work::JobKind::Open, "big.kyv", newest, true}};
  EXPECT_EQ(work::recover(t.path), told);
  EXPECT_TRUE(work::open_cut_short(t.path, newest));
  EXPECT_FALSE(work::open_cut_short(t.path, hex(0)));
  EXPECT_TRUE(work::open_cut_short(t.path, hex(1)));
  EXPECT_EQ(lines_of(t.path / "work" / "opens-cut-short").size(), work::kOpensKept);
}

// A cut short job's record goes only once the removal of what it names lasts: while that
// folder's sync is refused the record stays, untold, for the next start.
TEST(Work, RecoveryStrikesARecordOnlyOnceItsTemporariesAreGoneForGood) {
  TempDir state, out;
  const std::unique_ptr<void, void (*)(void*)> unprobed(&state, [](void*) { kyv_client::temp::set_probe(nullptr); });
  const fs::path partial = out.path / ".kyv-partial-Cut123";
  std::ofstream(partial) << "partial";
  fs::create_directories(state.path / "work");
  std::ofstream(state.path / "work" / "job-Cut123.job")
      << "kyv-work 1\nkind seal\nname report.pdf\nartifact \nasked 0\ntemp " << partial.string() << "\n";
  kyv_client::temp::set_probe([&](kyv_client::temp::Step step, const fs::path& p) {
    return step == kyv_client::temp::Step::SyncFolder && p == out.path ? EIO : 0;
  });
  EXPECT_TRUE(work::recover(state.path).empty());
  EXPECT_EQ(record_files(state.path), (std::map<std::string, int>{{".job", 1}}));
  kyv_client::temp::set_probe(nullptr);
  const std::vector<work::CutShort> told{{work::JobKind::Seal, "report.pdf", "", false}};
  EXPECT_EQ(work::recover(state.path), told);
  EXPECT_TRUE(record_files(state.path).empty());
  EXPECT_FALSE(fs::exists(partial));
}

// Two starts of one profile recover at once, each in a process of its own: every open cut
// short is listed once they are done, whichever took which record. The exit code names the
// first check that failed.
int two_recoveries_at_once(const fs::path& root) {
  constexpr int kRounds = 5, kRecords = 24;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path state = root / std::to_string(round);
    std::vector<std::string> ids;
    for (int i = 0; i < kRecords; ++i) {
      ids.push_back(fmt::format("{:030x}{:02x}", round, i));
      dead_open(state, fmt::format("job-R{}n{:03}", round, i), ids.back(), true);
    }
    int go[2];
    if (::pipe(go) != 0) return 10;
    pid_t starts[2];
    for (auto& pid : starts) {
      pid = ::fork();
      if (pid == 0) {
        char c = 0;
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        (void)work::recover(state);
        ::_exit(0);
      }
      if (pid < 0) return 11;
    }
    if (::write(go[1], "gg", 2) != 2) return 12;
    for (pid_t pid : starts) {
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 13;
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const auto& id : ids)
      if (!work::open_cut_short(state, id)) return 20 + round;
    if (!record_files(state).empty()) return 30 + round;
  }
  return 0;
}

TEST(Work, TwoStartsAtOnceLoseNoOpenCutShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir root;
  const auto run = [&] {
    const int code = two_recoveries_at_once(root.path);
    std::error_code ec;
    fs::remove_all(root.path, ec);
    return code;
  };
  EXPECT_EXIT(std::_Exit(run()), testing::ExitedWithCode(0), "");
}

// Where the register cannot be written anew, or its sync is refused, the step that needed it
// fails and says where, and its record says no more than before: nothing is asked, told placed
// or held. A record whose removal cannot be synced fails its strike, and its lock goes anyway.
TEST(Work, ARecordThatCannotBeWrittenFailsItsStep) {
  TempDir state, out;
  work::keep_records(state.path);
  const std::unique_ptr<void, void (*)(void*)> in_memory(&state, [](void*) {
    work::keep_records({});
    kyv_client::temp::set_probe(nullptr);
  });
  const fs::path records = state.path / "work", aside = state.path / "aside";
  const work::Job job(work::JobKind::Open, "big.kyv");
  auto first = kyv_client::open::PartialFile::create(out.path, ".tmp");
  auto second = kyv_client::open::PartialFile::create(out.path, ".tmp");
  ASSERT_TRUE(first && second);
  const auto record = [&] {
    for (const auto& e : fs::directory_iterator(records))
      if (e.path().extension() == ".job") return lines_of(e.path());
    return std::vector<std::string>{};
  };
  const auto before = record();
  // A sync in the register's folder is refused, or the folder is out of the way.
  const auto refusing = [&](bool refuse) {
    kyv_client::temp::set_probe([&records, refuse](kyv_client::temp::Step, const fs::path& p) {
      return refuse && (p == records || p.parent_path() == records) ? EIO : 0;
    });
  };
  struct Case {
    const char* name;
    bool sync_refused;
    std::function<std::expected<void, ClientError>()> step;
  };
  const Case cases[] = {
      {"ask", false,
       []() -> std::expected<void, ClientError> {
         KYV_TRY(work::Awaiting::unless_closing());
         return {};
       }},
      {"ask, synced", true,
       []() -> std::expected<void, ClientError> {
         KYV_TRY(work::Awaiting::unless_closing());
         return {};
       }},
      {"placed", false, [] { return work::Job::placed(); }},
      {"placed, synced", true, [] { return work::Job::placed(); }},
      {"artifact", false, [] { return work::Job::artifact(std::string(32, 'a')); }},
      {"forget one of two", false, [&] { return work::forget_temporary((*second)->path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sync_refused) {
      fs::rename(records, aside);
      std::ofstream(records) << "in the way";
    }
    refusing(c.sync_refused);
    const auto result = c.step();
    refusing(false);
    if (!c.sync_refused) {
      fs::remove(records);
      fs::rename(aside, records);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Io);
    EXPECT_NE(result.error().message().find(records.string()), std::string::npos) << result.error().message();
    EXPECT_EQ(record(), before);
    EXPECT_EQ(work::finishing(), 0u);
  }
  refusing(true);
  const auto struck = work::forget_temporary((*first)->path());
  refusing(false);
  ASSERT_FALSE(struck);
  EXPECT_NE(struck.error().message().find(records.string()), std::string::npos) << struck.error().message();
  EXPECT_TRUE(record_files(state.path).empty());
  (*first)->remove();
  (*second)->remove();
}

}  // namespace
