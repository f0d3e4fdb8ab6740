// The power goes right after each acknowledgement: the step runs in a child process on small
// XFS and ext4 images mounted from loop devices, which shuts the file systems down without
// flushing their logs the moment the step is acknowledged (what xfs_io's "shutdown" does; both
// file systems take it). Mounted again, the next start recovers, and what was acknowledged must
// be there whole, with nothing left over and nothing told as cut short. Needs root, loop
// devices and mkfs.xfs/mkfs.ext4; skipped, saying why, where any is missing.
#include <gtest/gtest.h>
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
#include <cstdio>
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
  void unmount() {
    if (!mounted_) return;
    if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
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
  std::string config_fs;  // the file system of the configuration folder
  std::string out_fs;     // of the output folder; empty: the same one
};

struct Case {
  Step step;
  Layout layout;
};

std::vector<Case> cases() {
  const Layout layouts[] = {{"OneXfs", "xfs", ""}, {"ConfigExt4OutputXfs", "ext4", "xfs"}};
  std::vector<Case> out;
  for (const auto& l : layouts)
    for (Step s : kSteps) out.push_back({s, l});
  return out;
}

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

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, AcknowledgedOutputSurvivesAndTheNextStartFindsNothingCutShort) {
  if (const auto why = missing_for_cut(); !why.empty()) GTEST_SKIP() << why;
  const auto& [step, layout] = GetParam();
  const kyv_testing::TempDir base("kyv-powercut-");
  std::vector<std::unique_ptr<Image>> images;
  images.push_back(std::make_unique<Image>(base.path, "one", layout.config_fs));
  if (!layout.out_fs.empty()) images.push_back(std::make_unique<Image>(base.path, "two", layout.out_fs));
  for (auto& image : images)
    if (const auto why = image->make(); !why.empty()) GTEST_SKIP() << "cannot mount a " << image->type() << " image here: " << why;
  const Image& config_fs = *images.front();
  const Image& out_fs = *images.back();

  const Where where{.config = config_fs.dir() / "config", .out = out_fs.dir() / "out" / "new",
                    .scratch = base.path / "scratch"};
  fs::create_directories(where.scratch);
  const fs::path result = base.path / "acked.json";

  // The child runs the step and cuts the power at its acknowledgement.
  std::vector<std::string> args = {"/proc/self/exe", std::string(kChildFlag), std::string(step_name(step)),
                                   where.config.string(), where.out.string(), where.scratch.string(), result.string()};
  for (const auto& image : images) args.push_back(image->dir().string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the step's process ended with " << status;

  // The next start, on file systems mounted again: the logs are replayed, nothing more.
  for (auto& image : images) image->unmount();
  for (auto& image : images) ASSERT_EQ(image->mount(), "");
  const Acked acked = from_json(nlohmann::json::parse(std::ifstream(result)));
  ASSERT_EQ(acked.error, "");
  const auto stopped = kyv_client::work::recover(acked.state_dir);
  for (const auto& s : stopped)
    ADD_FAILURE() << "told as cut short: " << kyv_client::work::kind_name(s.kind) << " " << s.name;

  for (const auto& o : acked.outputs) {
    if (o.folder) {
      EXPECT_EQ(tree_of(o.path), o.tree) << o.path << " is not whole";
    } else {
      std::error_code ec;
      EXPECT_TRUE(fs::is_regular_file(o.path, ec)) << o.path << " is gone";
      const std::string now = bytes_of(o.path);
      EXPECT_TRUE(now == o.bytes) << o.path << " is not whole: " << now.size() << " of " << o.bytes.size() << " bytes";
    }
  }
  for (const auto& image : images)
    for (const auto& l : leftovers(image->dir(), acked.outputs)) ADD_FAILURE() << "left over: " << l;
}

INSTANTIATE_TEST_SUITE_P(Steps, PowerCut, ::testing::ValuesIn(cases()), [](const auto& param) {
  return fmt::format("{}_{}", step_name(param.param.step), param.param.layout.name);
});

}  // namespace

int child_main(int argc, char** argv) {
  // <flag> <step> <config> <out> <scratch> <result> <mount>...
  if (argc < 8) return 64;
  Step step{};
  if (!step_of(argv[2], step)) return 64;
  const Where where{.config = argv[3], .out = argv[4], .scratch = argv[5]};
  const fs::path result = argv[6];
  std::vector<fs::path> mounts(argv + 7, argv + argc);
  const auto each_mount = [&](auto&& call) {
    for (const auto& m : mounts) {
      const int fd = ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      call(fd);
      ::close(fd);
    }
  };
  // What the step found ready is on disk before it starts: only its own writes are at stake.
  const auto acked = run_step(step, where, [&] { each_mount([](int fd) { (void)::syncfs(fd); }); });
  // The power goes: the file systems stop where they are, their logs unwritten.
  each_mount([](int fd) {
    std::uint32_t flags = kShutdownNoLogFlush;
    if (::ioctl(fd, kShutdownIoctl, &flags) != 0) std::perror("shutdown");
  });
  std::ofstream(result) << to_json(acked).dump();
  std::fflush(nullptr);
  // No destructors: the doubles' threads and the files of the shut file systems are let go as
  // a machine that lost its power lets them go.
  ::_exit(0);
}

}  // namespace kyv_powercut
