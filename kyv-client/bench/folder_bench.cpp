// A folder sealed into its zip and opened again, beside Info-ZIP on the same tree, side by side:
//   Seal:       folder::zip_dir (the zip a seal encrypts)       ZipQr:  `zip -qr` of the tree
//   Open:       folder::extract of that zip into a new folder   Unzip:  `unzip -q` of zip's archive
//   UnzipSync:  `unzip -q` and then `sync -f` on the folder made, what a durable open is held to
// on four trees: 99,900 and 10,000 small files (text of 200 B to 4 KiB, about a thousand a folder),
// two 256 MiB random files, and a 1 GiB disk image that is mostly holes.
// Each run is a child process of its own: the time is the child's, and the counters give its
// peak resident memory (peak_MiB) and what that grew by over the parent's, per file
// (grown_B_per_file). The trees are made once, on first use, under $KYV_BENCH_DIR (default:
// "folder-bench" beside this program): a real drive, never tmpfs. Caches are warm: each tree is
// read once before its first run.
//
//   taskset -c 2-15 build/kyv-client/kyv_client_bench --benchmark_filter=Folder
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "kyv_client/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace folder = kyv_client::folder;

using kyv_bench::die;

fs::path bench_root() {
  if (const char* base = std::getenv("KYV_BENCH_DIR")) return fs::path(base) / "folder-bench";
  return fs::read_symlink("/proc/self/exe").parent_path() / "folder-bench";
}

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
  if (!out) die("cannot write " + p.string());
}

struct Tree {
  const char* name;
  std::uint64_t files;
};
// The 100,000 entries a recipient opens at most: 99,900 files in 100 folders.
constexpr Tree kTrees[] = {{"small100k", 99'900}, {"small10k", 10'000}, {"random2x256M", 2}, {"sparse1G", 1}};

// Text that deflates about as well as source code does.
std::string text_file(std::mt19937_64& rng) {
  static const std::vector<std::string> words = {"int ", "return ", "value", "(x)", "{\n", "}\n", "const ", "auto ",
                                                 "size_t ", "for ", "if ", "// ", "name", "= ", "; ", "std::", "path"};
  const std::size_t len = 200 + rng() % 3900;
  std::string s;
  while (s.size() < len) s += words[rng() % words.size()];
  s.resize(len);
  return s;
}

void make_tree(const Tree& t, const fs::path& dir) {
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  const std::string name = t.name;
  if (name.starts_with("small")) {
    const std::uint64_t per_folder = t.files / (t.files / 1000 + (t.files % 1000 != 0));
    for (std::uint64_t i = 0; i < t.files; ++i) {
      const fs::path sub = dir / fmt::format("d{:03}", i / per_folder);
      if (i % per_folder == 0) fs::create_directories(sub);
      write_bytes(sub / fmt::format("f{:05}.txt", i), text_file(rng));
    }
  } else if (name.starts_with("random")) {
    std::string block(std::size_t(1) << 20, '\0');
    for (int f = 0; f < 2; ++f) {
      std::ofstream out(dir / fmt::format("r{}.bin", f), std::ios::binary);
      for (int m = 0; m < 256; ++m) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const std::uint64_t v = rng();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), std::streamsize(block.size()));
      }
    }
  } else {
    // A file system's first blocks, a little spread over the disk, the rest never written.
    const fs::path img = dir / "disk.img";
    const int fd = ::open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(1) << 30) != 0) die("cannot make " + img.string());
    std::string data = text_file(rng);
    while (data.size() < (std::size_t(1) << 20)) data += text_file(rng);
    for (off_t at : {off_t(0), off_t(300) << 20, off_t(700) << 20})
      if (::pwrite(fd, data.data(), data.size(), at) != ssize_t(data.size())) die("cannot write " + img.string());
    ::close(fd);
  }
}

// Every file read once, so that no run pays for the page cache that another one filled.
void warm(const fs::path& dir) {
  std::vector<char> buf(std::size_t(1) << 20);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
}

fs::path tree_dir(const Tree& t) {
  const fs::path dir = bench_root() / t.name;
  const fs::path done = bench_root() / (std::string(t.name) + ".made");
  if (!fs::exists(done)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    make_tree(t, dir);
    write_bytes(done, "");
  }
  static std::set<std::string> warmed;
  if (warmed.insert(t.name).second) warm(dir);
  return dir;
}

long self_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

void sync_bench_folder() {
  const int d = ::open(bench_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || ::syncfs(d) != 0) die("cannot sync " + bench_root().string());
  ::close(d);
}

// Runs `body` in a child (exit status its result) and gives the wall time and the child's peak
// resident memory.
template <class Body>
void in_child(benchmark::State& state, const Tree& t, Body body) {
  const long base = self_rss_kib();
  long peak = 0;
  for (auto _ : state) {
    // What the setup left unwritten is flushed here, so that no side pays for it.
    state.PauseTiming();
    sync_bench_folder();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(fmt::format("the child failed ({})", status).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, ru.ru_maxrss);
  }
  state.counters["peak_MiB"] = double(peak) / 1024.0;
  state.counters["grown_B_per_file"] = double(std::max(0L, peak - base)) * 1024.0 / double(t.files);
}

int run(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (::chdir(cwd.c_str()) != 0) return 90;
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  return 91;
}

void discard(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Our zip of the tree, kept as `<tree>.ours.zip` for the open.
fs::path our_zip(const Tree& t) {
  const fs::path zip = bench_root() / (std::string(t.name) + ".ours.zip");
  discard(zip);
  const fs::path tree = tree_dir(t);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", bench_root().c_str(), 1);
    auto made = folder::zip_dir(tree);
    ::_exit(made && ::link(made->path().c_str(), zip.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || status != 0) die("cannot zip " + tree.string());
  return zip;
}

fs::path info_zip(const Tree& t) {
  const fs::path zip = bench_root() / (std::string(t.name) + ".info.zip");
  if (!fs::exists(zip)) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(run({"zip", "-qr", zip.string(), "."}, tree_dir(t)));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0) die("zip -qr failed");
  }
  return zip;
}

void BM_FolderSeal(benchmark::State& state, const Tree* t) {
  const fs::path tree = tree_dir(*t);
  in_child(state, *t, [&] {
    ::setenv("TMPDIR", bench_root().c_str(), 1);
    auto made = folder::zip_dir(tree);
    if (!made) std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return made ? 0 : 1;
  });
}

void BM_FolderZipQr(benchmark::State& state, const Tree* t) {
  const fs::path tree = tree_dir(*t);
  const fs::path zip = bench_root() / "zipqr.zip";
  discard(zip);
  in_child(state, *t, [&] { return run({"zip", "-qr", zip.string(), "."}, tree); });
  discard(zip);
}

void BM_FolderOpen(benchmark::State& state, const Tree* t) {
  const fs::path zip = our_zip(*t);
  const fs::path dest = bench_root() / "opened";
  discard(dest);
  in_child(state, *t, [&] {
    const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    auto done = folder::extract(fd, fs::file_size(zip), dest, folder::kOpenLimits);
    if (!done) std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return done ? 0 : 1;
  });
  discard(dest);
  state.counters["zip_MiB"] = double(fs::file_size(zip)) / 1048576.0;
  discard(zip);
}

void BM_FolderUnzip(benchmark::State& state, const Tree* t, bool sync) {
  const fs::path zip = info_zip(*t);
  const fs::path dest = bench_root() / "unzipped";
  discard(dest);
  in_child(state, *t, [&] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(run({"unzip", "-q", zip.string(), "-d", dest.string()}, bench_root()));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0) return 1;
    if (!sync) return 0;
    return run({"sync", "-f", dest.string()}, bench_root());
  });
  discard(dest);
  state.counters["zip_MiB"] = double(fs::file_size(zip)) / 1048576.0;
}

// One iteration a run, so that what a child made is removed before the next, outside the
// timing; --benchmark_repetitions gives more runs.
[[maybe_unused]] const bool registered = [] {
  for (const Tree& t : kTrees) {
    const auto tune = [](benchmark::internal::Benchmark* b) {
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    tune(benchmark::RegisterBenchmark(fmt::format("FolderSeal/{}", t.name).c_str(), BM_FolderSeal, &t));
    tune(benchmark::RegisterBenchmark(fmt::format("FolderZipQr/{}", t.name).c_str(), BM_FolderZipQr, &t));
    tune(benchmark::RegisterBenchmark(fmt::format("FolderOpen/{}", t.name).c_str(), BM_FolderOpen, &t));
    tune(benchmark::RegisterBenchmark(fmt::format("FolderUnzip/{}", t.name).c_str(), BM_FolderUnzip, &t, false));
    tune(benchmark::RegisterBenchmark(fmt::format("FolderUnzipSync/{}", t.name).c_str(), BM_FolderUnzip, &t, true));
  }
  return true;
}();

}  // namespace
