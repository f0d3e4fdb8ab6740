// The history call against the development service's personal double, at length:
//   BM_HistoryServed: 50,000 sent and 50,000 received files asked for, written by the service,
//     carried over loopback and read into the records, as History asks for them on each visit.
// Files live under $KYV_BENCH_DIR (default /dev/shm).
//
//   taskset -c 6,7 build/kyv-client/kyv_client_bench --benchmark_filter=HistoryServed
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/personal_world.hpp"

namespace {

using kyv_bench::die;
constexpr std::size_t kFiles = 50'000;

struct Served {
  kyv_testing::PersonalWorld world;
  std::optional<kyv_client::personal::SignedUp> alice;

  Served() {
    auto up = world.sign_up(kyv_client::Paths::for_config(world.dir.path / "alice" / "config.toml"),
                            std::make_shared<kyv_testing::MemoryStore>(), "alice@example.org");
    if (!up) die(up.error().message());
    alice.emplace(std::move(*up));
    if (auto filled = world.ps->fill_history("alice@example.org", kFiles, kFiles); !filled) die(filled.error());
  }
};

void BM_HistoryServed(benchmark::State& state) {
  static Served served;
  for (auto _ : state) {
    auto h = served.alice->client.history();
    if (!h || h->sent.size() != kFiles || h->received.size() != kFiles) die("history");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HistoryServed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
