// View-only packages: building and parsing one with a 50 MiB display document, decrypting a
// 300 MiB view-only artifact into memory (time and peak resident memory, the engine's bounded
// decryption alone beside the whole), and converting a 20-page document with the installed
// LibreOffice.
//
//   TMPDIR=/dev/shm taskset -c 5 build/kyv-client/kyv_client_bench --benchmark_filter='View.*300'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "kyv_client/convert.hpp"
#include "kyv_client/view.hpp"
#include "kyv_client/viewfile.hpp"
#include "kyv_testing/peak_memory.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

namespace view = kyv_client::view;
namespace viewfile = kyv_client::viewfile;
using kyv_base::SecretVec;

constexpr std::size_t kMiB = 1 << 20;

// Bytes that do not compress, like the streams of a real PDF.
SecretVec noise(std::size_t n, std::uint64_t seed) {
  SecretVec v(n);
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (int k = 0; k < 8; ++k) v[i + std::size_t(k)] = std::uint8_t(x >> (8 * k));
  }
  return v;
}

// Starts a new peak: from here VmHWM counts only what is touched from now on.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void report_peak(benchmark::State& state) {
  state.counters["peak_MiB"] = double(kyv_testing::vm_hwm_kib()) / 1024.0;
}

viewfile::ViewParts display_parts(std::size_t size) { return {"display.pdf", noise(size, 7), std::nullopt}; }

void BM_ViewBuild50MiB(benchmark::State& state) {
  const auto parts = display_parts(50 * kMiB);
  reset_peak();
  for (auto _ : state) {
    auto package = viewfile::build(parts);
    if (!package) state.SkipWithError(package.error().message().c_str());
    benchmark::DoNotOptimize(package);
  }
  report_peak(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(50 * kMiB));
}
BENCHMARK(BM_ViewBuild50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ViewParse50MiB(benchmark::State& state) {
  const auto package = *viewfile::build(display_parts(50 * kMiB));
  reset_peak();
  for (auto _ : state) {
    auto parts = viewfile::parse(package);
    if (!parts) state.SkipWithError(parts.error().message().c_str());
    benchmark::DoNotOptimize(parts);
  }
  report_peak(state);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(50 * kMiB));
}
BENCHMARK(BM_ViewParse50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// A view-only artifact whose package is 50 MiB of display and 250 MiB of original.
struct Artifact300 {
  kyv_testing::TempDir dir{"kyv-bench-"};
  std::optional<view_test::Sealed> sealed;
  std::size_t package_size = 0;
  Artifact300() {
    viewfile::ViewParts parts{"display.pdf", noise(50 * kMiB, 7), viewfile::Original{"deck.pptx", noise(250 * kMiB, 9)}};
    auto package = viewfile::build(parts);
    package_size = package->size();
    sealed.emplace(view_test::seal_view(dir.path / "deck.kyv", *package));
  }
};
const Artifact300& artifact300() {
  static const Artifact300 a;
  return a;
}

// The engine's decryption into the reserved buffer alone: one block of the plaintext's size.
void BM_ViewBoundedDecrypt300MiB(benchmark::State& state) {
  const auto& a = artifact300();
  const auto& s = *a.sealed;
  reset_peak();
  for (auto _ : state) {
    const auto bound = *view::memory_bound(s.artifact.chunk_count(), s.artifact.header().chunk_size);
    SecretVec buffer;
    buffer.reserve(bound);
    view::Bounded sink(buffer, bound);
    auto m = s.artifact.decrypt(*kyv_format::io::FileReader::open(s.path), s.service, s.recipient, sink);
    if (!m) state.SkipWithError(m.error().message().c_str());
  }
  report_peak(state);
  state.counters["package_MiB"] = double(a.package_size) / double(kMiB);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(a.package_size));
}
BENCHMARK(BM_ViewBoundedDecrypt300MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole of view::decrypt: the buffer above, then the package unpacked in its place (the
// peak stays near the bounded decryption's, not twice the package).
void BM_ViewDecrypt300MiB(benchmark::State& state) {
  const auto& a = artifact300();
  const auto& s = *a.sealed;
  reset_peak();
  for (auto _ : state) {
    auto d = view::decrypt(s.path, s.artifact, s.service, s.recipient);
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
  report_peak(state);
  state.counters["package_MiB"] = double(a.package_size) / double(kMiB);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(a.package_size));
}
BENCHMARK(BM_ViewDecrypt300MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// From the call to the PDF in memory, a fresh LibreOffice each time.
void BM_ConvertDocx20Pages(benchmark::State& state) {
  const auto office = kyv_client::convert::find_office();
  if (!office) {
    state.SkipWithError("skipped: soffice is absent");
    return;
  }
  kyv_testing::TempDir dir("kyv-bench-");
  const auto doc = dir.path / "report.docx";
  view_test::office_document(doc, "docx", 20);
  for (auto _ : state) {
    auto pdf = kyv_client::convert::to_pdf(*office, doc);
    if (!pdf) state.SkipWithError(pdf.error().message().c_str());
    benchmark::DoNotOptimize(pdf);
  }
}
BENCHMARK(BM_ConvertDocx20Pages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
