// Streams a large file through sealing, verification and decryption, all file to file, and
// reports the process's peak resident memory (VmHWM) after each step. Memory must not grow
// with the file: the engine holds a few MiB of chunks at a time. Beside it, one core's SHA-512
// over 256 MiB in memory, measured in the same run: sealing is bounded by one pass of it, opening
// (verification, then decryption) by two.
//   usage: kyv_core_stream_memory [size in MiB, default 1024] [folder, default the temp folder]
//                                 [threads, default 0: the engine's choice] [chunk size]
//                                 [runs, default 1: with more, the medians follow; the machine may
//                                 be shared]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "kyv_base/random.hpp"
#include "kyv_base/workers.hpp"
#include "kyv_core/output.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/peak_memory.hpp"

namespace fs = std::filesystem;
using kyv_base::Bytes;

namespace {

using kyv_testing::vm_hwm_kib;

// Reads the clock before anything is printed, so the output costs the step nothing. `bytes` is the
// plaintext size for all three steps, so their rates compare directly. Rates are in decimal
// megabytes and memory in MiB: 1024 MiB in 2 s prints as 536.9 MB/s.
double step(const char* what, std::chrono::steady_clock::time_point since, std::uint64_t bytes) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::printf("%-10s %7.2f s  %8.1f MB/s  VmHWM %6.1f MiB\n", what, s, double(bytes) / s / 1e6,
              double(vm_hwm_kib()) / 1024);
  // Makes each line appear as its step ends, even when stdout is a pipe or a file.
  std::fflush(stdout);
  return s;
}

// One core's SHA-512 throughput in MB/s, the best of three passes over 256 MiB.
double sha512_mbps() {
  // This buffer raises the process's high-water mark for good, so from the second run on the VmHWM
  // column of `step` includes it.
  const Bytes buf = kyv_base::random_vec(std::size_t(256) << 20);
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = std::chrono::steady_clock::now();
    kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha512);
    // 256 MiB is exactly 4096 pieces of 65536 bytes; with a size that is not a multiple, the last
    // subspan would reach past the end.
    for (std::size_t off = 0; off < buf.size(); off += 65536) h.update(kyv_base::ByteView(buf).subspan(off, 65536));
    (void)h.finish();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return double(buf.size()) / best / 1e6;
}

// One run's times, its SHA-512 measured right after it, and the shares of it.
struct Run {
  // Times are in seconds and `sha` in MB/s. `seal_pct` is a share of `sha`, `open_pct` a share of
  // half of it, since opening hashes the data twice.
  double seal_s = 0, verify_s = 0, decrypt_s = 0, sha = 0, seal_pct = 0, open_pct = 0;
};

// Being noreturn, it lets callers use a result straight after the check that calls it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_memory: %s\n", what.c_str());
  std::exit(1);
}

// Hashes in pieces of at most 1 MiB, so comparing two files never loads either whole. A read of
// zero bytes marks the end.
Bytes file_digest(const fs::path& p) {
  auto r = kyv_format::io::FileReader::open(p);
  if (!r) die("open " + p.string());
  kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha256);
  Bytes buf(1 << 20);
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) die("read " + p.string());
    if (*n == 0) break;
    // A read may fill only part of the buffer; the rest still holds older bytes and must stay out
    // of the digest.
    h.update(kyv_base::ByteView(buf).first(*n));
  }
  return h.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const unsigned threads = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 0;
  const std::uint32_t chunk = argc > 4 ? std::uint32_t(std::strtoul(argv[4], nullptr, 10)) : 65536;
  // At least one run is needed: without it there would be no opened file to compare at the end.
  const unsigned runs = argc > 5 ? std::max(1u, unsigned(std::strtoul(argv[5], nullptr, 10))) : 1;
  // mkdtemp replaces the X's in place, so `dir` may be taken from `tmpl` only after the call.
  std::string tmpl = (base / "kyv-stream-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  // The manifest declares this size, so it must equal what the loop below writes: `mib` pieces of
  // 1 MiB.
  const std::uint64_t size = mib << 20;
  const auto plain_path = dir / "plain.bin", sealed_path = dir / "sealed.kyv", out_path = dir / "opened.bin";
  std::printf("file of %llu MiB in %s; VmHWM at start %.1f MiB\n", (unsigned long long)mib, dir.c_str(),
              double(vm_hwm_kib()) / 1024);

  {  // The plaintext, written in 1 MiB pieces.
    auto w = kyv_format::io::FileWriter::create_new(plain_path, 0600);
    if (!w) die("create plaintext");
    Bytes piece = kyv_base::random_vec(1 << 20);
    for (std::uint64_t i = 0; i < mib; ++i) {
      // Stamps each piece with its index modulo 256, so neighbouring pieces differ and the final
      // digest would show two of them swapped. Piece 256 is the same as piece 0.
      piece[0] = std::uint8_t(i);
      if (!(*w)->write_all(piece)) die("write plaintext");
    }
    if (!(*w)->close()) die("close plaintext");
  }
  // The baseline for the later steps: a high-water mark never falls, so whatever preparation used
  // is already in it.
  std::printf("%-10s %38s VmHWM %6.1f MiB\n", "prepared", "", double(vm_hwm_kib()) / 1024);

  auto sender = kyv_crypto::keys::SigningKey::generate_max();
  auto service = kyv_crypto::keys::KemSecretKey::generate_max();
  auto recipient = kyv_crypto::keys::KemSecretKey::generate_max();
  using kyv_format::ident::Identifier;
  kyv_core::pack::PackRequest req{.suite = kyv_crypto::suite::Suite::Max,
                                  .signing_key = sender,
                                  .recipient_key = recipient.public_key(),
                                  .service_key = service.public_key(),
                                  .extra_recipients = {},
                                  .manifest = kyv_core::manifest::Manifest::single_file("plain.bin", size),
                                  .sender_org = Identifier::literal("acme"),
                                  .recipient_org = Identifier::literal("globex"),
                                  .service_id = Identifier::literal("kyv.example"),
                                  .policy_ref = Identifier::literal("default"),
                                  .chunk_size = chunk,
                                  .threads = threads};

  kyv_core::trust::TrustStore trust;
  // Uses the same identifier as the request's `sender_org`, with the public half of the key that
  // signs.
  trust.add(Identifier::literal("acme"), sender.verifying_key());
  std::vector<Run> results;
  double hwm = 0;
  for (unsigned run = 0; run < runs; ++run) {
    // Clears the previous outputs before the timer starts. The last run's files stay for the
    // digest comparison.
    if (run > 0) {
      fs::remove(sealed_path);
      fs::remove(out_path);
    }
    Run r;
    auto t = std::chrono::steady_clock::now();
    {
      auto src = kyv_format::io::FileReader::open(plain_path);
      auto dst = kyv_format::io::FileWriter::create_new(sealed_path, 0600);
      if (!src || !dst) die("open for sealing");
      auto p = kyv_core::pack::pack(req, std::move(*src), std::move(*dst));
      if (!p) die("pack: " + p.error().message());
    }
    r.seal_s = step("seal", t, size);

    t = std::chrono::steady_clock::now();
    auto src = kyv_format::io::FileReader::open(sealed_path);
    if (!src) die("open sealed");
    auto v = kyv_core::verify::verify(std::move(*src), trust, threads);
    if (!v) die("verify: " + v.error().message());
    r.verify_s = step("verify", t, size);

    // Decryption's time includes unwrapping both envelopes and reopening the artifact.
    t = std::chrono::steady_clock::now();
    using kyv_format::header::EnvelopeRole;
    // The program plays both parties: decryption takes the service's share and the recipient's.
    auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, service);
    auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, recipient);
    if (!a || !b) die("unwrap");
    // The first reader was moved into `verify`, so the second pass needs its own.
    auto src2 = kyv_format::io::FileReader::open(sealed_path);
    if (!src2) die("open sealed");
    auto m = kyv_core::output::decrypt_to_file(*v, std::move(*src2), *a, *b, out_path, threads);
    if (!m) die("decrypt: " + m.error().message());
    r.decrypt_s = step("decrypt", t, size);
    // The high-water mark of the first run: later runs follow the SHA-512 buffer.
    if (run == 0) hwm = double(vm_hwm_kib()) / 1024;

    r.sha = sha512_mbps();
    const double seal_mbps = double(size) / r.seal_s / 1e6, open_mbps = double(size) / (r.verify_s + r.decrypt_s) / 1e6;
    r.seal_pct = 100 * seal_mbps / r.sha;
    // 200 is 100 over one half. With SHA-512 at 800 MB/s, 1000 MB verified in 2 s and decrypted in
    // 3 s opens at 200 MB/s, which is 50% of the 400 MB/s bound.
    r.open_pct = 200 * open_mbps / r.sha;
    std::printf("threads %u, chunk %u: SHA-512 %.1f MB/s; seal %.1f MB/s = %.1f%% of it; open %.1f MB/s = %.1f%% of "
                "half of it\n",
                kyv_base::choose_threads(threads), chunk, r.sha, seal_mbps, r.seal_pct, open_mbps, r.open_pct);
    std::fflush(stdout);
    results.push_back(r);
  }
  if (runs > 1) {
    // Sorts a copy of one field, so each median stands alone and the printed figures may come from
    // different runs. An even count averages the middle two: 1, 2, 4, 9 gives 3.
    auto med = [&](double Run::*f) {
      std::vector<double> v;
      for (const Run& r : results) v.push_back(r.*f);
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("medians of %u runs: SHA-512 %.1f MB/s; seal %.2f s = %.1f%%; verify %.2f s; decrypt %.2f s; open "
                "%.1f%% of half\n",
                runs, med(&Run::sha), med(&Run::seal_s), med(&Run::seal_pct), med(&Run::verify_s),
                med(&Run::decrypt_s), med(&Run::open_pct));
  }

  // Checks the last run's output only. `hwm` was saved earlier, so the digest buffers do not count
  // in it.
  const bool same = file_digest(plain_path) == file_digest(out_path);
  std::printf("opened file %s the original; peak resident memory (VmHWM) while streaming %.1f MiB\n",
              same ? "equals" : "DIFFERS FROM", hwm);
  fs::remove_all(dir);
  return same ? 0 : 1;
}
