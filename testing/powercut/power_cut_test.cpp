// The power goes right after each acknowledgement: the step runs in a child process on small
// XFS and ext4 images mounted from loop devices, which shuts the file systems down without
// flushing their logs the moment the step is acknowledged (what xfs_io's "shutdown" does; both
// file systems take it). Mounted again, the next start recovers, and what was acknowledged must
// be there whole, with nothing left over and nothing told as cut short. Needs root, loop
// devices and mkfs.xfs/mkfs.ext4; skipped, saying why, where any is missing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "kyv_base/codec.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "power_cut.hpp"
#include "steps.hpp"

extern char** environ;

namespace kyv_powercut {
namespace {

namespace fs = std::filesystem;

// The output of a command run through the shell, with its exit status.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::optional<std::string> program(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Why the real cut cannot run here; empty when it can.
std::string missing_for_cut() {
  if (::geteuid() != 0) return "the power-cut test mounts file system images and needs root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices here (/dev/loop-control)";
  for (const char* p : {"mkfs.xfs", "mkfs.ext4", "mount", "umount"})
    if (!program(p)) return fmt::format("{} is not installed (xfsprogs, e2fsprogs, mount)", p);
  return "";
}

// A file system image mounted from a loop device of its own; unmounted (which frees the loop
// device) and removed with the value, whatever the test did.
class Image {
 public:
  Image(const fs::path& base, std::string name, std::string type) : type_(std::move(type)) {
    file_ = base / (name + ".img");
    dir_ = base / name;
    fs::create_directories(dir_);
  }
  ~Image() { unmount(); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Empty, or what went wrong.
  std::string make() {
    // XFS takes nothing under 300 MiB; both images are sparse.
    const auto size = type_ == "xfs" ? "300M" : "32M";
    if (auto [rc, out] = run(fmt::format("truncate -s {} {}", size, quoted(file_))); rc != 0) return out;
    const auto mkfs = type_ == "xfs" ? fmt::format("{} -q -f {}", *program("mkfs.xfs"), quoted(file_))
                                     : fmt::format("{} -q -F {}", *program("mkfs.ext4"), quoted(file_));
    if (auto [rc, out] = run(mkfs); rc != 0) return "mkfs: " + out;
    return mount();
  }
  std::string mount() {
    auto [rc, out] = run(fmt::format("{} -t {} -o loop {} {}", *program("mount"), type_, quoted(file_), quoted(dir_)));
    if (rc != 0) return "mount: " + out;
    mounted_ = true;
    return "";
  }
  // Whether it is unmounted now; why not, when it is not. A file system that was just shut
  // down can be busy for a moment.
  bool unmount(std::string& why) {
    for (int attempt = 0; mounted_; ++attempt) {
      if (::umount2(dir_.c_str(), 0) == 0) {
        mounted_ = false;
      } else if (errno != EBUSY || attempt == 50) {
        why = fmt::format("unmounting {}: {}", dir_.string(), std::strerror(errno));
        return false;
      } else {
        ::usleep(20'000);
      }
    }
    return true;
  }
  void unmount() {
    std::string why;
    if (!unmount(why)) ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  const fs::path& dir() const { return dir_; }
  const std::string& type() const { return type_; }

 private:
  std::string type_;
  fs::path file_, dir_;
  bool mounted_ = false;
};

struct Layout {
  std::string name;
  std::string config_fs;  // the file system of the configuration folders
  std::string out_fs;     // of the output folders; empty: the same one
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// The folders of one step on the mounted file systems, and the step's own scratch folder.
Where where_of(Step step, const fs::path& config_fs, const fs::path& out_fs, const fs::path& scratch) {
  const std::string name(step_name(step));
  return {.config = config_fs / name / "config", .out = out_fs / name / "out" / "KYV", .scratch = scratch / name};
}

// The child's side of the exchange: one line when a step is acknowledged and cut, one line back
// once the file systems are mounted again.
constexpr int kToParent = 3;
constexpr int kFromParent = 4;

nlohmann::json to_json(const Acked& a) {
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& o : a.outputs) {
    nlohmann::json tree = nlohmann::json::object();
    for (const auto& [k, v] : o.tree) tree[k] = kyv_base::hex_encode(kyv_base::as_bytes(v));
    outputs.push_back({{"path", o.path.string()},
                       {"folder", o.folder},
                       {"tree", tree},
                       {"bytes", kyv_base::hex_encode(kyv_base::as_bytes(o.bytes))}});
  }
  return {{"error", a.error}, {"state_dir", a.state_dir.string()}, {"outputs", outputs}};
}

std::string unhex(const std::string& h) {
  auto b = kyv_base::hex_decode(h);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

Acked from_json(const nlohmann::json& j) {
  Acked a;
  a.error = j.at("error");
  a.state_dir = std::string(j.at("state_dir"));
  for (const auto& o : j.at("outputs")) {
    Output out{.path = std::string(o.at("path")), .folder = o.at("folder"), .tree = {}, .bytes = unhex(o.at("bytes"))};
    for (const auto& [k, v] : o.at("tree").items()) out.tree[k] = unhex(v);
    a.outputs.push_back(std::move(out));
  }
  return a;
}

// What a cut may leave that nothing cleans: hidden temporaries, and records or locks of jobs.
bool leftover(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.starts_with(".tmp") || name.starts_with(".kyv-") || name.starts_with("job-");
}

std::vector<std::string> leftovers(const fs::path& root, const std::vector<Output>& outputs) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    bool in_output = false;
    for (const auto& o : outputs) in_output |= o.folder && it->path().string().starts_with(o.path.string() + "/");
    if (in_output) continue;
    if (leftover(it->path())) found.push_back(it->path().string());
  }
  return found;
}

// A tree as its entries and their sizes, and whether each is whole, for a failure message.
std::map<std::string, std::string> shown(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : tree)
    out[rel] = fmt::format("{} bytes, {:016x}", bytes.size(), std::hash<std::string>{}(bytes));
  return out;
}

// A step takes well under a second; this only ends a run that hangs.
constexpr std::chrono::seconds kStepLimit{120};

// One line from `fd`, waiting at most `limit` for each part of it; empty at its end or then.
std::string line_from(int fd, std::chrono::seconds limit) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(limit).count())) <= 0) return {};
    if (::read(fd, &c, 1) != 1) return {};
    line += c;
  }
  return line;
}

bool unmounted_all(std::vector<std::unique_ptr<Image>>& images, std::string& why) {
  for (auto& image : images)
    if (!image->unmount(why)) return false;
  for (auto& image : images)
    if (why = image->mount(); !why.empty()) return false;
  return true;
}

// What the next start finds after the step was cut at its acknowledgement.
void check_after_cut(Step step, const fs::path& result, const fs::path& config_fs, const fs::path& out_fs) {
  SCOPED_TRACE(std::string(step_name(step)));
  const Acked acked = from_json(nlohmann::json::parse(std::ifstream(result)));
  ASSERT_EQ(acked.error, "");
  const auto stopped = kyv_client::work::recover(acked.state_dir);
  for (const auto& s : stopped)
    ADD_FAILURE() << "told as cut short: " << kyv_client::work::kind_name(s.kind) << " " << s.name;
  for (const auto& o : acked.outputs) {
    if (o.folder) {
      EXPECT_EQ(shown(tree_of(o.path)), shown(o.tree)) << o.path << " is not whole";
      continue;
    }
    std::error_code ec;
    if (!fs::is_regular_file(o.path, ec)) {
      ADD_FAILURE() << o.path << " is gone";
      continue;
    }
    const std::string now = bytes_of(o.path);
    EXPECT_TRUE(now == o.bytes) << o.path << " is not whole: " << now.size() << " of " << o.bytes.size() << " bytes";
  }
  const std::string name(step_name(step));
  std::vector<fs::path> roots{config_fs / name};
  if (out_fs != config_fs) roots.push_back(out_fs / name);
  for (const auto& root : roots)
    for (const auto& l : leftovers(root, acked.outputs)) ADD_FAILURE() << "left over: " << l;
}

class PowerCut : public ::testing::TestWithParam<Layout> {};

TEST_P(PowerCut, EveryAcknowledgedStepSurvivesAndTheNextStartFindsNothingCutShort) {
  if (const auto why = missing_for_cut(); !why.empty()) GTEST_SKIP() << why;
  const Layout& layout = GetParam();
  const kyv_testing::TempDir base("kyv-powercut-");
  std::vector<std::unique_ptr<Image>> images;
  images.push_back(std::make_unique<Image>(base.path, "one", layout.config_fs));
  if (!layout.out_fs.empty()) images.push_back(std::make_unique<Image>(base.path, "two", layout.out_fs));
  for (auto& image : images)
    if (const auto why = image->make(); !why.empty())
      GTEST_SKIP() << "cannot mount a " << image->type() << " image here: " << why;
  const fs::path config_fs = images.front()->dir(), out_fs = images.back()->dir();
  const fs::path scratch = base.path / "scratch", results = base.path / "acked";
  fs::create_directories(results);

  // One child runs every step in turn, its service doubles made once; after each it cuts the
  // power and waits until the file systems are mounted again.
  int to_parent[2], from_parent[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_parent, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, to_parent[1], kToParent);
  ::posix_spawn_file_actions_adddup2(&actions, from_parent[0], kFromParent);
  std::vector<std::string> args = {"/proc/self/exe", std::string(kChildFlag), config_fs.string(), out_fs.string(),
                                   scratch.string(), results.string()};
  for (const auto& image : images) args.push_back(image->dir().string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(to_parent[1]);
  ::close(from_parent[0]);
  const int from_child = to_parent[0];
  const int to_child = from_parent[1];
  // Whatever happens below, the child ends before the images go.
  struct Reap {
    pid_t pid;
    int in, out;
    ~Reap() {
      ::close(out);
      ::close(in);
      if (pid <= 0) return;
      int st = 0;
      // A child that does not end by itself once told nothing more (a step that hangs) is killed.
      for (int i = 0; i < 500 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
  } reap{spawned == 0 ? child : -1, from_child, to_child};
  ASSERT_EQ(spawned, 0);

  for (Step step : chosen_steps()) {
    const std::string line = line_from(from_child, kStepLimit);
    if (line.empty()) {
      ADD_FAILURE() << "the child ended, or gave no answer within " << kStepLimit.count() << " s, before "
                    << step_name(step);
      break;
    }
    ASSERT_EQ(line, std::string(step_name(step)) + "\n");
    // The next start, on file systems mounted again: their logs replayed, nothing more.
    std::string why;
    ASSERT_TRUE(unmounted_all(images, why)) << why;
    check_after_cut(step, results / (std::string(step_name(step)) + ".json"), config_fs, out_fs);
    ASSERT_EQ(::write(to_child, "go\n", 3), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut,
                         ::testing::Values(Layout{"OneXfs", "xfs", ""}, Layout{"ConfigExt4OutputXfs", "ext4", "xfs"}),
                         [](const auto& param) { return param.param.name; });

}  // namespace

int child_main(int argc, char** argv) {
  // <flag> <config fs> <output fs> <scratch> <results> <mount>...
  if (argc < 7) return 64;
  const fs::path config_fs = argv[2], out_fs = argv[3], scratch = argv[4], results = argv[5];
  const std::vector<fs::path> mounts(argv + 6, argv + argc);
  const auto each_mount = [&](auto&& call) {
    for (const auto& m : mounts) {
      const int fd = ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      call(fd);
      ::close(fd);
    }
  };
  FILE* go = ::fdopen(kFromParent, "r");
  for (Step step : chosen_steps()) {
    // What the step found ready is on disk before it starts: only its own writes are at stake.
    const auto synced = [&] { each_mount([](int fd) { (void)::syncfs(fd); }); };
    const auto acked = run_step(step, where_of(step, config_fs, out_fs, scratch), synced);
    // The power goes: the file systems stop where they are, their logs unwritten.
    each_mount([](int fd) {
      std::uint32_t flags = kShutdownNoLogFlush;
      if (::ioctl(fd, kShutdownIoctl, &flags) != 0) std::perror("shutdown");
    });
    std::ofstream(results / (std::string(step_name(step)) + ".json")) << to_json(acked).dump();
    const std::string done = std::string(step_name(step)) + "\n";
    if (::write(kToParent, done.data(), done.size()) != ssize_t(done.size())) break;
    char line[16];
    if (!go || !std::fgets(line, sizeof line, go)) break;
  }
  end_worlds();
  std::fflush(nullptr);
  // No other destructors: the doubles' threads are let go as a machine that lost its power lets them go.
  ::_exit(0);
}

}  // namespace kyv_powercut
