// Seal, verify and decrypt of a 256 MiB suite-0x0004 artifact, beside the raw single-core
// throughput of the primitives over the same bytes, measured in the same run:
//   raw_seal:   ChaCha20-Poly1305 seal + SHA-512 over each 64 KiB chunk (the bound of sealing)
//   raw_hash:   SHA-512 over the ciphertext (the bound of verification)
//   raw_open:   ChaCha20-Poly1305 open + SHA-512 (the bound of decryption)
// Each iteration times the bound and the engine back to back; the counters use the fastest of
// each. The transcript signature (on the engine's threads) and its check are fixed costs, timed
// apart ("sig_ms"); the engine figures are given with them ("MBps") and without
// ("MBps_excl_sig"), and the latter as a share of the bound ("pct_of_raw"). Time is the engine's. The argument is the engine's
// thread count (the bound is always one core); BM_SealEmpty is a whole seal of an empty file
// with a maximum key, nearly all of it the SLH-DSA signature.
//
//   taskset -c 4-7 build/kyv-core/kyv_core_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include "kyv_base/random.hpp"
#include "kyv_base/workers.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/random.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_format/io.hpp"

namespace {

using kyv_base::Bytes;
using kyv_format::error::IoError;
constexpr std::size_t kSize = std::size_t(256) << 20;
constexpr std::size_t kChunk = 65536;
constexpr double kMB = 1e6;

// kSize bytes cycled from a 1 MiB random pattern (a read is one copy, as from the page cache).
class PatternReader final : public kyv_format::io::Reader {
 public:
  PatternReader(const Bytes& pattern, std::size_t total) : p_(pattern), left_(total) {}
  std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override {
    std::size_t n = std::min(buf.size(), left_);
    for (std::size_t done = 0; done < n;) {
      std::size_t at = pos_ % p_.size(), take = std::min(n - done, p_.size() - at);
      std::memcpy(buf.data() + done, p_.data() + at, take);
      done += take, pos_ += take;
    }
    left_ -= n;
    return n;
  }

 private:
  const Bytes& p_;
  std::size_t left_, pos_ = 0;
};

// Copies into a buffer allocated once (as a write into the page cache would).
class BufferSink final : public kyv_format::io::Writer {
 public:
  // `len` receives the bytes written so far (the sink itself may be gone by the time it is read).
  BufferSink(Bytes& buf, std::size_t& len) : buf_(buf), len_(len) { len_ = 0; }
  std::expected<void, IoError> write_all(kyv_base::ByteView d) override {
    if (len_ + d.size() > buf_.size()) return std::unexpected(IoError::other("bench buffer full"));
    std::memcpy(buf_.data() + len_, d.data(), d.size());
    len_ += d.size();
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  Bytes& buf_;
  std::size_t& len_;
};

struct World {
  kyv_crypto::keys::SigningKey sender = kyv_crypto::keys::SigningKey::generate_max();
  kyv_crypto::keys::KemSecretKey service = kyv_crypto::keys::KemSecretKey::generate_max();
  kyv_crypto::keys::KemSecretKey recipient = kyv_crypto::keys::KemSecretKey::generate_max();
  kyv_core::trust::TrustStore trust;
  Bytes pattern = kyv_base::random_vec(1 << 20);
  Bytes artifact_buf = Bytes(kSize + (kSize / kChunk + 1) * 21 + (1 << 20));
  Bytes plain_buf = Bytes(kSize);
  std::size_t artifact_len = 0;

  World() { trust.add(id("acme"), sender.verifying_key()); }
  static kyv_format::ident::Identifier id(std::string_view s) { return kyv_format::ident::Identifier::literal(s); }

  kyv_core::pack::PackRequest request(unsigned threads, std::size_t size = kSize) const {
    return {.suite = kyv_crypto::suite::Suite::Max,
            .signing_key = sender,
            .recipient_key = recipient.public_key(),
            .service_key = service.public_key(),
            .extra_recipients = {},
            .manifest = kyv_core::manifest::Manifest::single_file("big.bin", size),
            .sender_org = id("acme"),
            .recipient_org = id("globex"),
            .service_id = id("kyv.example"),
            .policy_ref = id("default"),
            .threads = threads};
  }
  kyv_base::ByteView artifact() const { return {artifact_buf.data(), artifact_len}; }
};

World& world() {
  static World w;
  return w;
}

unsigned threads(const benchmark::State& state) { return unsigned(state.range(0)); }

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class F>
double timed(F&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return seconds_since(t);
}

const std::array<std::uint8_t, 32> kKey = {1, 2, 3};
const std::array<std::uint8_t, 12> kNonce = {};
const Bytes kAad(64, 1);

// ChaCha20-Poly1305 seal and SHA-512 of the ciphertext, chunk by chunk.
void raw_seal(const World& w) {
  static Bytes ct(kChunk + 16);
  kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha512);
  for (std::size_t off = 0; off < kSize; off += kChunk) {
    kyv_crypto::aead::seal_into(kKey, kNonce, kAad, kyv_base::ByteView(w.pattern).subspan(off % w.pattern.size(), kChunk),
                                ct);
    h.update(ct);
  }
  benchmark::DoNotOptimize(h.finish());
}

// SHA-512 over the ciphertext.
void raw_hash(const World& w) {
  kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha512);
  for (std::size_t off = 0; off < kSize; off += kChunk) h.update(w.artifact().subspan(off, kChunk));
  benchmark::DoNotOptimize(h.finish());
}

// SHA-512 and ChaCha20-Poly1305 open, chunk by chunk.
void raw_open(const World&) {
  static Bytes pt(kChunk), ct = [] {
    Bytes c(kChunk + 16);
    kyv_crypto::aead::seal_into(kKey, kNonce, kAad, Bytes(kChunk, 7), c);
    return c;
  }();
  kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha512);
  for (std::size_t off = 0; off < kSize; off += kChunk) {
    h.update(ct);
    if (!kyv_crypto::aead::open_into(kKey, kNonce, kAad, ct, pt)) std::abort();
  }
  benchmark::DoNotOptimize(h.finish());
}

// The signature on as many threads as the engine is given, so that it is the same fixed cost.
double sign_once(const World& w, unsigned threads = 1) {
  static const auto hh = kyv_crypto::transcript::header_hash(kyv_crypto::suite::Suite::Max, Bytes(100, 1));
  static const Bytes commitment(64, 2);
  kyv_base::Workers workers(threads);
  return timed([&] {
    auto sig = kyv_crypto::transcript::sign_transcript(kyv_crypto::suite::Suite::Max, w.sender, hh, 1, commitment,
                                                       &workers);
    benchmark::DoNotOptimize(sig);
  });
}

double verify_sig_once(const World& w) {
  static const auto hh = kyv_crypto::transcript::header_hash(kyv_crypto::suite::Suite::Max, Bytes(100, 1));
  static const Bytes commitment(64, 2);
  static const auto sig =
      *kyv_crypto::transcript::sign_transcript(kyv_crypto::suite::Suite::Max, w.sender, hh, 1, commitment);
  static const auto vk = w.sender.verifying_key();
  return timed([&] {
    auto r = kyv_crypto::transcript::verify_transcript(kyv_crypto::suite::Suite::Max, vk, hh, 1, commitment,
                                                       sig.algorithm, sig.signature);
    if (!r) std::abort();
  });
}

// The fastest times seen; the machine may be shared, and both sides see the same conditions.
struct Best {
  double engine = 1e9, raw = 1e9, fixed = 1e9;
  void report(benchmark::State& state) const {
    state.counters["MBps"] = kSize / engine / kMB;
    state.counters["MBps_excl_sig"] = kSize / (engine - fixed) / kMB;
    state.counters["raw_MBps"] = kSize / raw / kMB;
    state.counters["pct_of_raw"] = 100 * raw / (engine - fixed);
    state.counters["sig_ms"] = fixed * 1e3;
    state.SetBytesProcessed(std::int64_t(kSize) * state.iterations());
  }
};

void BM_Seal(benchmark::State& state) {
  auto& w = world();
  Best best;
  for (auto _ : state) {
    best.raw = std::min(best.raw, timed([&] { raw_seal(w); }));
    best.fixed = std::min(best.fixed, sign_once(w, threads(state)));
    double t = timed([&] {
      auto r = kyv_core::pack::pack(w.request(threads(state)), std::make_unique<PatternReader>(w.pattern, kSize),
                                    std::make_unique<BufferSink>(w.artifact_buf, w.artifact_len));
      if (!r) state.SkipWithError(r.error().message().c_str());
    });
    best.engine = std::min(best.engine, t);
    state.SetIterationTime(t);
  }
  best.report(state);  // the last artifact stays in the buffer for the reading benchmarks
}

// The service's and the recipient's shares of the world's file.
std::pair<kyv_core::verify::Share, kyv_core::verify::Share> unwrap_both(const World& w,
                                                                      const kyv_core::verify::VerifiedArtifact& v) {
  using kyv_format::header::EnvelopeRole;
  return {*kyv_core::verify::unwrap_envelope(v.header(), EnvelopeRole::Service, w.service),
          *kyv_core::verify::unwrap_envelope(v.header(), EnvelopeRole::Recipient, w.recipient)};
}

// The second pass of opening the file, into the plaintext buffer.
void decrypt_into_buffer(World& w, const kyv_core::verify::VerifiedArtifact& v,
                         const std::pair<kyv_core::verify::Share, kyv_core::verify::Share>& shares,
                         benchmark::State& state) {
  std::size_t len = 0;
  BufferSink out(w.plain_buf, len);
  auto m = v.decrypt(std::make_unique<kyv_format::io::ViewReader>(w.artifact()), shares.first, shares.second, out,
                     threads(state));
  if (!m) state.SkipWithError(m.error().message().c_str());
}

void BM_Verify(benchmark::State& state) {
  auto& w = world();
  Best best;
  for (auto _ : state) {
    best.raw = std::min(best.raw, timed([&] { raw_hash(w); }));
    best.fixed = std::min(best.fixed, verify_sig_once(w));
    double t = timed([&] {
      auto v = kyv_core::verify::verify(std::make_unique<kyv_format::io::ViewReader>(w.artifact()), w.trust,
                                        threads(state));
      if (!v) state.SkipWithError(v.error().message().c_str());
    });
    best.engine = std::min(best.engine, t);
    state.SetIterationTime(t);
  }
  best.report(state);
}

void BM_Decrypt(benchmark::State& state) {
  auto& w = world();
  auto v = kyv_core::verify::verify(std::make_unique<kyv_format::io::ViewReader>(w.artifact()), w.trust,
                                        threads(state));
  if (!v) {
    state.SkipWithError(v.error().message().c_str());
    return;
  }
  const auto shares = unwrap_both(w, *v);
  Best best;
  best.fixed = 0;
  for (auto _ : state) {
    best.raw = std::min(best.raw, timed([&] { raw_open(w); }));
    double t = timed([&] { decrypt_into_buffer(w, *v, shares, state); });
    best.engine = std::min(best.engine, t);
    state.SetIterationTime(t);
  }
  best.report(state);
}

// Both passes of opening a file (envelopes included), against the sum of their bounds.
void BM_VerifyPlusDecrypt(benchmark::State& state) {
  auto& w = world();
  Best best;
  for (auto _ : state) {
    best.raw = std::min(best.raw, timed([&] { raw_hash(w); }) + timed([&] { raw_open(w); }));
    best.fixed = std::min(best.fixed, verify_sig_once(w));
    double t = timed([&] {
      auto v = kyv_core::verify::verify(std::make_unique<kyv_format::io::ViewReader>(w.artifact()), w.trust,
                                        threads(state));
      if (!v) {
        state.SkipWithError(v.error().message().c_str());
        return;
      }
      decrypt_into_buffer(w, *v, unwrap_both(w, *v), state);
    });
    best.engine = std::min(best.engine, t);
    state.SetIterationTime(t);
  }
  best.report(state);
}

void BM_SealEmpty(benchmark::State& state) {
  auto& w = world();
  Bytes out(1 << 20);
  for (auto _ : state) {
    state.SetIterationTime(timed([&] {
      auto r = kyv_core::pack::pack(w.request(threads(state), 0), std::make_unique<PatternReader>(w.pattern, 0),
                                    std::make_unique<BufferSink>(out, w.artifact_len));
      if (!r) state.SkipWithError(r.error().message().c_str());
    }));
  }
}

void BM_TranscriptSignMax(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(sign_once(world()));
}

void BM_TranscriptVerifyMax(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(verify_sig_once(world()));
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Verify)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Decrypt)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_VerifyPlusDecrypt)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SealEmpty)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_TranscriptSignMax)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TranscriptVerifyMax)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
