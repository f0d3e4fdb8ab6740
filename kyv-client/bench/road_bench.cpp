// The company road through Client against the in-process doubles, beside the engine alone on
// the same bytes:
//   BM_EngineSealVerify / BM_ClientSealVerifyRegister: a 256 MiB file sealed and read back;
//     the client also checks the registry, registers at the service and places the file.
//     "peak_MiB" is the process's peak resident memory after the client's runs.
//   BM_EngineVerifyDecrypt / BM_ClientOpen: the same artifact verified and decrypted into a
//     file; the client also asks both releases (development sign-in included).
//   BM_FolderSeal10k / BM_FolderOpen10k: a folder of 10,000 text files of 4 KiB zipped and
//     sealed, then opened and extracted.
// Files live under $KYV_BENCH_DIR (default /dev/shm); the folder's zip under $TMPDIR.
//
//   TMPDIR=/dev/shm taskset -c 6,7 build/kyv-client/kyv_client_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/pack.hpp"
#include "two_orgs.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/peak_memory.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBig = std::size_t(256) << 20;

using kyv_bench::die;
using kyv_bench::reader;

// The folder has to exist before the base class is built, so this is a free function whose result
// is passed to the TwoOrgs constructor.
fs::path road_dir() {
  const char* d = std::getenv("KYV_BENCH_DIR");
  fs::path base = d ? d : "/dev/shm";
  std::string t = (base / "kyv-road-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) die("mkdtemp");
  return t;
}

// The base is constructed before the members, so dir is already set when big and folder are
// derived from it. The base also removes dir at the end, and with it all the inputs and outputs
// made here.
struct Road : kyv_bench::TwoOrgs {
  fs::path big = dir / "big.bin";
  fs::path folder = dir / "folder";

  Road() : TwoOrgs(road_dir(), 0x61) {
    // The big file from a 1 MiB random pattern, written in pieces.
    const auto pattern = kyv_base::random_vec(1 << 20);
    std::ofstream out(big, std::ios::binary);
    // 256 MiB in pieces of 1 MiB makes 256 writes of the same pattern. The stream stays open until
    // the constructor ends, and its last buffered bytes reach the file then, before a benchmark
    // can read it.
    for (std::size_t i = 0; i < kBig / pattern.size(); ++i)
      out.write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
    // 10,000 text files of 4 KiB in 100 folders.
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(folder / ("part-" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        // Whole lines are added until the text reaches 4096 bytes, then the excess is cut. File 34
        // of part 12 has the number 1234 and lines of 35 bytes: 117 lines make 4095 bytes, one
        // more makes 4130, and resize brings that back to 4096.
        std::string text;
        while (text.size() < 4096) text += "line " + std::to_string(d * 100 + f) + " of the quarterly figures\n";
        text.resize(4096);
        std::ofstream(folder / ("part-" + std::to_string(d)) / ("file-" + std::to_string(f) + ".txt")) << text;
      }
    }
  }

  // Overwriting is on, so the client benchmarks can seal to the same path round after round
  // without removing it first. Registration at the service is left to the caller. key_ref is
  // filled by the base constructor, so it can be dereferenced here.
  kyv_client::pack::PackRequest request(fs::path input, fs::path output, bool register_) const {
    return {.input = std::move(input), .output = std::move(output), .recipient = "org-b", .policy = "default",
            .signing_key = *key_ref, .overwrite = true, .register_ = register_};
  }
};

// One instance for the whole process, built on the first call. The benchmarks also share the
// artifacts left in its folder, so a later one can reuse what an earlier one sealed.
Road& road() {
  static Road r;
  return r;
}

// Trusts org-a's key alone, the one the artifacts here are signed with. The store is built anew on
// each call, inside the timed loops, a small cost beside 256 MiB.
kyv_core::trust::TrustStore trust() {
  kyv_core::trust::TrustStore t;
  t.add(kyv_format::ident::Identifier::literal("org-a"), road().key.verifying_key());
  return t;
}

void BM_EngineSealVerify(benchmark::State& state) {
  Road& r = road();
  const auto& keys = kyv_testing::service_double_keys();
  const fs::path out = r.dir / "engine.kyv";
  for (auto _ : state) {
    fs::remove(out);
    auto sink = kyv_format::io::FileWriter::create_new(out);
    if (!sink) die("sink");
    // The same recipient as on the client's side: agent_kem is the key that org-b registers in
    // TwoOrgs. The manifest states the size up front, so it has to match the length of big.bin.
    const kyv_core::pack::PackRequest req{
        .suite = kyv_crypto::suite::Suite::Max,
        .signing_key = r.key,
        .recipient_key = keys.agent_kem.public_key(),
        .service_key = keys.service_kem.public_key(),
        .extra_recipients = {},
        .manifest = kyv_core::manifest::Manifest::single_file("big.bin", kBig),
        .sender_org = kyv_format::ident::Identifier::literal("org-a"),
        .recipient_org = kyv_format::ident::Identifier::literal("org-b"),
        .service_id = kyv_format::ident::Identifier::literal(kyv_testing::ServiceDouble::kServiceId),
        .policy_ref = kyv_format::ident::Identifier::literal("default"),
        .created_at = kyv_client::now(),
    };
    if (auto s = kyv_core::pack::pack(req, reader(r.big), std::move(*sink)); !s) die(s.error().message());
    // Reading back starts only after pack has returned and covers the finished file, matching the
    // check that the client makes of its own output.
    if (auto v = kyv_core::verify::verify(reader(out), trust()); !v) die(v.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
}
BENCHMARK(BM_EngineSealVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClientSealVerifyRegister(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    // Leaves client.kyv behind, which the two opening benchmarks of the big file pick up when they
    // run later in the same process.
    auto done = r.a->pack(r.request(r.big, r.dir / "client.kyv", true));
    if (!done) die(done.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
  // The high-water mark belongs to the process and does not fall when memory is freed, so earlier
  // benchmarks and the set-up count as well. Run this one alone for its own figure. The value is
  // in KiB: 65,536 becomes 64.0.
  state.counters["peak_MiB"] = double(kyv_testing::vm_hwm_kib()) / 1024.0;
}
BENCHMARK(BM_ClientSealVerifyRegister)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_EngineVerifyDecrypt(benchmark::State& state) {
  Road& r = road();
  const fs::path in = r.dir / "client.kyv", out = r.dir / "engine-open.bin";
  // When a filter leaves out the sealing benchmark the artifact does not exist yet, so it is made
  // here, ahead of the loop and untimed. It is not registered, as the engine does not ask the
  // service.
  if (!fs::exists(in)) (void)r.a->pack(r.request(r.big, in, false));
  const auto& keys = kyv_testing::service_double_keys();
  for (auto _ : state) {
    fs::remove(out);
    auto art = kyv_core::verify::verify(reader(in), trust());
    if (!art) die(art.error().message());
    // Both private keys come from the doubles, so the two shares are unwrapped locally. This
    // replaces the two releases that BM_ClientOpen has to ask for.
    auto s = kyv_core::verify::unwrap_envelope(art->header(), kyv_format::header::EnvelopeRole::Service, keys.service_kem);
    auto rs = kyv_core::verify::unwrap_envelope(art->header(), kyv_format::header::EnvelopeRole::Recipient, keys.agent_kem);
    if (!s || !rs) die("shares");
    auto sink = kyv_format::io::FileWriter::create_new(out);
    if (!sink) die("sink");
    if (auto m = art->decrypt(reader(in), *s, *rs, **sink); !m) die(m.error().message());
    if (auto synced = (*sink)->sync(); !synced) die("sync");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
}
BENCHMARK(BM_EngineVerifyDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClientOpen(benchmark::State& state) {
  Road& r = road();
  const fs::path in = r.dir / "client.kyv", out = r.dir / "opened";
  if (!fs::exists(in)) (void)r.a->pack(r.request(r.big, in, false));
  for (auto _ : state) {
    state.PauseTiming();
    // Removing 256 MiB of earlier output takes time that is not part of an open, so the clock is
    // stopped for it.
    fs::remove_all(out);
    state.ResumeTiming();
    // Nothing is checked here because TwoOrgs::open dies on a failure. Each round passes bob's
    // sign-in again.
    r.open(in, out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
}
BENCHMARK(BM_ClientOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FolderSeal10k(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    // Zipping is inside the measured time, since the client is given the folder itself. No byte
    // count is set, so only the time is reported.
    auto done = r.a->pack(r.request(r.folder, r.dir / "folder.kyv", false));
    if (!done) die(done.error().message());
  }
}
BENCHMARK(BM_FolderSeal10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FolderOpen10k(benchmark::State& state) {
  Road& r = road();
  const fs::path in = r.dir / "folder.kyv", out = r.dir / "folder-out";
  // Uses the artifact of BM_FolderSeal10k if that has run, and otherwise seals the folder once
  // before the clock starts.
  if (!fs::exists(in)) (void)r.a->pack(r.request(r.folder, in, false));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    r.open(in, out);
  }
}
BENCHMARK(BM_FolderOpen10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
