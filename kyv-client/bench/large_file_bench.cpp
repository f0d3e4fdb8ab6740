// What putting a large file in place so that it survives the power going costs, on a real
// drive (tmpfs, where a sync costs nothing, would hide it): a 1 GiB file sealed and registered
// through Client, and that sealed file opened through both releases, against the in-process
// doubles. Each run starts with nothing of the run before it dirty: its output is removed and
// the file system flushed outside the timing, so a run pays for its own writes alone.
// Files live under $KYV_BENCH_DIR (default: the current folder, which must not be tmpfs).
//
//   cd build && taskset -c 2-5 kyv-client/kyv_client_bench --benchmark_filter=LargeFile --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kyv_base/random.hpp"
#include "kyv_client/pack.hpp"
#include "two_orgs.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kLarge = std::size_t(1) << 30;

using kyv_bench::die;

fs::path large_dir() {
  const char* d = std::getenv("KYV_BENCH_DIR");
  const fs::path base = d ? fs::path(d) : fs::current_path();
  struct statfs st{};
  if (::statfs(base.c_str(), &st) != 0) die("statfs " + base.string());
  if (st.f_type == TMPFS_MAGIC) die(base.string() + " is tmpfs: run it on a real drive");
  std::string t = (base / "kyv-large-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) die("mkdtemp");
  return t;
}

struct Large : kyv_bench::TwoOrgs {
  fs::path plain = dir / "large.bin";
  fs::path sealed = dir / "large.kyv";

  Large() : TwoOrgs(large_dir(), 0x62) {
    // Bytes that do not compress, from a 1 MiB random pattern written in pieces.
    const auto pattern = kyv_base::random_vec(1 << 20);
    {
      std::ofstream out(plain, std::ios::binary);
      for (std::size_t i = 0; i < kLarge / pattern.size(); ++i)
        out.write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
      if (!out.flush()) die("writing " + plain.string());
    }
    seal(sealed);
    settle();
  }

  void seal(const fs::path& output) const {
    auto done = a->pack({.input = plain, .output = output, .recipient = "org-b", .policy = "default",
                         .signing_key = *key_ref, .overwrite = false, .register_ = true});
    if (!done) die(done.error().message());
  }

  void open(const fs::path& out) const { (void)TwoOrgs::open(sealed, out); }

  // Removes `p` and writes back everything dirty on the drive, so that the next run is charged
  // neither for it nor for the removal.
  void settle(const fs::path& p = {}) const {
    std::error_code ec;
    if (!p.empty()) fs::remove_all(p, ec);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + dir.string());
    ::close(fd);
  }
};

Large& large() {
  static Large l;
  return l;
}

void BM_LargeFileSeal1GiB(benchmark::State& state) {
  Large& l = large();
  const fs::path out = l.dir / "sealed-again.kyv";
  for (auto _ : state) {
    state.PauseTiming();
    l.settle(out);
    state.ResumeTiming();
    l.seal(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kLarge));
}
BENCHMARK(BM_LargeFileSeal1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LargeFileOpen1GiB(benchmark::State& state) {
  Large& l = large();
  const fs::path out = l.dir / "opened";
  for (auto _ : state) {
    state.PauseTiming();
    l.settle(out);
    state.ResumeTiming();
    l.open(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kLarge));
}
BENCHMARK(BM_LargeFileOpen1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
