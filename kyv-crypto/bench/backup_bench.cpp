/*
 * Times password key derivation and the opening of a password-sealed 4096-byte blob, both with the
 * client parameters, and reports peak memory beside the time. The peak belongs to the whole
 * process and never falls, so a benchmark's figure includes whatever ran before it. The derivation
 * benchmark therefore also records the peak from before its loop.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "kyv_base/bytes.hpp"
#include "kyv_crypto/backup.hpp"

namespace {

// Peak resident set of the process so far, in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The kernel gives the value in kB; stod skips the leading blanks and stops at the unit, so
    // "VmHWM: 65536 kB" becomes 64.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  // Without /proc or the VmHWM line the counter reads 0.
  return 0;
}

void BM_BackupDeriveClientParams(benchmark::State& state) {
  const kyv_base::Bytes password = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'};
  const kyv_base::Bytes salt(16, 0x5a);
  const double before = peak_rss_mib();
  for (auto _ : state) {
    auto key = kyv_crypto::backup::derive(password, salt, kyv_crypto::backup::kClientParams);
    if (!key) state.SkipWithError("derive failed");
    benchmark::DoNotOptimize(key);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_before_MiB"] = before;
}
BENCHMARK(BM_BackupDeriveClientParams)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BackupOpenClientParams(benchmark::State& state) {
  const kyv_base::Bytes password = {'p', 'w'};
  const kyv_base::Bytes plain(4096, 7);
  auto blob = kyv_crypto::backup::seal_with_password(password, plain, kyv_crypto::backup::kClientParams);
  if (!blob) {
    state.SkipWithError("seal failed");
    // Leaves before the loop, which would otherwise dereference a blob that does not exist.
    return;
  }
  for (auto _ : state) {
    auto out = kyv_crypto::backup::open_with_password(password, *blob);
    if (!out) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_BackupOpenClientParams)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
