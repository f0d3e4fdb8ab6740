// What recording a temporary before it is made costs a job: one partial file made, written to
// (one byte) and removed, with its record kept on disk (written and synced, then struck) and
// without one (the list in memory only). The records and the files share $KYV_BENCH_DIR
// (default /tmp: a real disk, where the syncs cost what they cost on a user's computer).
//
//   KYV_BENCH_DIR=$HOME taskset -c 6 build/kyv-client/kyv_client_bench --benchmark_filter=Temporary
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kyv_client/open.hpp"
#include "kyv_client/work.hpp"

namespace {

namespace fs = std::filesystem;
namespace work = kyv_client::work;

void BM_Temporary(benchmark::State& state) {
  const char* base = std::getenv("KYV_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : "/tmp") / ("kyv-bench-work-" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  const bool recorded = state.range(0) != 0;
  work::keep_records(recorded ? dir : fs::path());
  for (auto _ : state) {
    const work::Job job(work::JobKind::Open, "big.kyv");
    auto temp = kyv_client::open::private_temp(dir / "out");
    if (!temp || ::write((*temp)->fd(), "x", 1) != 1) {
      state.SkipWithError("no temporary");
      break;
    }
    (*temp)->remove();
  }
  work::keep_records({});
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.SetLabel(recorded ? "recorded" : "in memory");
}
BENCHMARK(BM_Temporary)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
