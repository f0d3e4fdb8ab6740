// SLH-DSA-SHA2-256s key generation, signing and verification, and the hash kernels beneath them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../src/sha2_multi.hpp"
#include "../src/slh_dsa_internal.hpp"
#include "kyv_base/workers.hpp"
#include "kyv_crypto/slh_dsa.hpp"

namespace slh = kyv_crypto::slh_dsa;
namespace sha2x = kyv_crypto::sha2x;
using kyv_base::Bytes;

namespace {

// Fixed inputs make each run do the same work, so timings from different builds can be compared.
const Bytes kSkSeed(32, 0x11), kSkPrf(32, 0x22), kPkSeed(32, 0x33), kRand(32, 0x44), kSlhMsg(200, 0x55);

struct SlhKeys {
  kyv_base::SecretBytes sk;
  Bytes pk;
  Bytes sig;
  SlhKeys() {
    slh::keygen_internal(slh::sha2_256s(), kSkSeed, kSkPrf, kPkSeed, sk, pk);
    sig = *slh::sign(slh::sha2_256s(), sk, kSlhMsg, Bytes{'K', 'Y', 'V', '-', '2'}, kRand);
  }
};
// The static is built on the first call and shared afterwards. Callers fetch it before their
// timing loop, which keeps this key generation and signature out of the measured time.
const SlhKeys& slh_keys() {
  static const SlhKeys k;
  return k;
}

void BM_SlhDsa256s_KeyGen(benchmark::State& st) {
  for (auto _ : st) {
    // Fresh outputs in each iteration, so allocating and releasing them is part of the measured
    // time.
    kyv_base::SecretBytes sk;
    Bytes pk;
    slh::keygen_internal(slh::sha2_256s(), kSkSeed, kSkPrf, kPkSeed, sk, pk);
    benchmark::DoNotOptimize(pk.data());
  }
}
BENCHMARK(BM_SlhDsa256s_KeyGen)->Unit(benchmark::kMillisecond);

void BM_SlhDsa256s_Sign(benchmark::State& st) {
  const auto& k = slh_keys();
  for (auto _ : st) {
    auto sig = slh::sign(slh::sha2_256s(), k.sk, kSlhMsg, Bytes{'K', 'Y', 'V', '-', '2'}, kRand);
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_SlhDsa256s_Sign)->Unit(benchmark::kMillisecond);

// Signing with its trees spread over N threads (the caller's included); wall time.
void BM_SlhDsa256s_SignThreads(benchmark::State& st) {
  const auto& k = slh_keys();
  // Built outside the loop, so setting up the workers is not timed.
  kyv_base::Workers workers(unsigned(st.range(0)));
  for (auto _ : st) {
    auto sig = slh::sign(slh::sha2_256s(), k.sk, kSlhMsg, Bytes{'K', 'Y', 'V', '-', '2'}, kRand, &workers);
    benchmark::DoNotOptimize(sig->data());
  }
}
// Real time is needed because the default CPU time covers only the calling thread and would miss
// work done on the others.
BENCHMARK(BM_SlhDsa256s_SignThreads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlhDsa256s_Verify(benchmark::State& st) {
  const auto& k = slh_keys();
  for (auto _ : st) {
    bool ok = slh::verify(slh::sha2_256s(), k.pk, kSlhMsg, Bytes{'K', 'Y', 'V', '-', '2'}, k.sig);
    // A failed check turns the run into an error instead of a plausible timing, and testing the
    // result keeps the call from being optimised away.
    if (!ok) st.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_SlhDsa256s_Verify)->Unit(benchmark::kMillisecond);

// Signing with each hash kernel pair this CPU has, to compare the paths.
void BM_SlhDsa256s_SignWithKernels(benchmark::State& st) {
  const auto k256 = sha2x::kernels256();
  const auto k512 = sha2x::kernels512();
  const std::size_t i = std::size_t(st.range(0)), j = std::size_t(st.range(1));
  // The registered grid tries indices 0 to 2 for both lists whatever the CPU offers, so both must
  // be checked before k256[i] and k512[j] are read.
  if (i >= k256.size() || j >= k512.size()) {
    st.SkipWithError("kernel not available on this CPU");
    return;
  }
  const slh::detail::Kernels kr{k256[i], k512[j]};
  st.SetLabel(std::string(k256[i].name) + " / " + k512[j].name);
  const auto& k = slh_keys();
  for (auto _ : st) {
    // Calls the internal form to choose the kernels. It passes the message without the context
    // string, so the signed input differs from the one in BM_SlhDsa256s_Sign.
    Bytes sig = slh::detail::sign_internal(kr, slh::sha2_256s(), k.sk, kSlhMsg, kRand);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_SlhDsa256s_SignWithKernels)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// One-block compressions per second, 128 independent blocks per call.
template <bool Big>
void BM_Kernel(benchmark::State& st) {
  const std::size_t idx = std::size_t(st.range(0));
  constexpr std::size_t kCount = 128, kBlock = Big ? 128 : 64;
  std::vector<std::uint8_t> blocks(kCount * kBlock, 0x5a);
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    in.push_back(blocks.data() + i * kBlock);
    // Each output lands 22 bytes into its own input block, so a call changes what the next one
    // hashes. With 64-byte blocks, block 1 is read from offset 64 and written from offset 86. The
    // pointers stay valid because blocks is never resized.
    out.push_back(blocks.data() + i * kBlock + 22);
  }
  // Only the branch for the chosen hash is instantiated, pairing each kernel list with its own
  // initial value.
  if constexpr (Big) {
    const auto ks = sha2x::kernels512();
    if (idx >= ks.size()) {
      st.SkipWithError("kernel not available on this CPU");
      return;
    }
    st.SetLabel(ks[idx].name);
    for (auto _ : st) ks[idx].many(sha2x::kIv512, in.data(), out.data(), kCount, 4);
  } else {
    const auto ks = sha2x::kernels256();
    if (idx >= ks.size()) {
      st.SkipWithError("kernel not available on this CPU");
      return;
    }
    st.SetLabel(ks[idx].name);
    for (auto _ : st) ks[idx].many(sha2x::kIv256, in.data(), out.data(), kCount, 8);
  }
  // Counts blocks, not calls: 1000 iterations report 128000 items.
  st.SetItemsProcessed(std::int64_t(st.iterations()) * kCount);
}
BENCHMARK(BM_Kernel<false>)->Name("BM_Sha256Blocks")->DenseRange(0, 2);
BENCHMARK(BM_Kernel<true>)->Name("BM_Sha512Blocks")->DenseRange(0, 2);

}  // namespace
