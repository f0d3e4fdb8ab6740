// Key loading, signing and verification of the three signing forms, and ML-DSA alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "kyv_base/random.hpp"
#include "kyv_crypto/ml_dsa.hpp"
#include "kyv_crypto/signing.hpp"
#include "code_path.hpp"

using namespace kyv_crypto;
using kyv_base::Bytes;

namespace {

const Bytes kMsg(200, 0x5a);  // about the size of a transcript signature input

// Secret length by key kind: 32 bytes for 0, 64 for 3, and 160 for anything else, which in these
// benchmarks means 5. A new kind needs its own branch here.
std::size_t secret_len(std::uint8_t kind) { return kind == 0 ? 32 : kind == 3 ? 64 : 160; }

// Makes a fresh random key on each call. The result is dereferenced unchecked, so secret_len must
// give the length that from_secret_bytes expects.
keys::SigningKey load(std::uint8_t kind) {
  return std::move(*keys::SigningKey::from_secret_bytes(kind, kyv_base::random_vec(secret_len(kind))));
}

void BM_LoadSecret(benchmark::State& st) {
  const auto kind = std::uint8_t(st.range(0));
  // Drawn once, so the loop times only the loading of the key.
  const Bytes secret = kyv_base::random_vec(secret_len(kind));
  for (auto _ : st) benchmark::DoNotOptimize(keys::SigningKey::from_secret_bytes(kind, secret));
}
BENCHMARK(BM_LoadSecret)->Arg(0)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_LoadPublic(benchmark::State& st) {
  const auto kind = std::uint8_t(st.range(0));
  // The public key in its encoded form, taken from a throwaway key pair before timing starts.
  const Bytes wire = load(kind).verifying_key().to_vec();
  for (auto _ : st) benchmark::DoNotOptimize(keys::VerifyingKey::from_kind_bytes(kind, wire));
}
BENCHMARK(BM_LoadPublic)->Arg(0)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

// Args: kind, short flag.
void BM_SignRaw(benchmark::State& st) {
  const auto key = load(std::uint8_t(st.range(0)));
  const bool short_form = st.range(1) != 0;
  for (auto _ : st) benchmark::DoNotOptimize(key.sign_raw(kMsg, short_form));
}
// Kind 5 is measured with the short flag on and off, kinds 0 and 3 only with it off.
BENCHMARK(BM_SignRaw)->Args({0, 0})->Args({3, 0})->Args({5, 1})->Args({5, 0})->Unit(benchmark::kMicrosecond);

void BM_VerifyRaw(benchmark::State& st) {
  const auto key = load(std::uint8_t(st.range(0)));
  const bool short_form = st.range(1) != 0;
  const auto vk = key.verifying_key();
  // The flag used for signing must be the one passed to verify_raw below.
  const Bytes sig = *key.sign_raw(kMsg, short_form);
  for (auto _ : st) {
    auto ok = vk.verify_raw(kMsg, sig, short_form);
    // A refused signature could return early and give a misleading time, so it is reported as an
    // error.
    if (!ok) st.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_VerifyRaw)->Args({0, 0})->Args({3, 0})->Args({5, 1})->Args({5, 0})->Unit(benchmark::kMicrosecond);

// 65 selects ML-DSA-65; any other argument falls through to ML-DSA-87.
ml_dsa::ParamSet param(benchmark::State& st) {
  return st.range(0) == 65 ? ml_dsa::ParamSet::MlDsa65 : ml_dsa::ParamSet::MlDsa87;
}

void BM_MlDsaKeyGen(benchmark::State& st) {
  const Bytes seed = kyv_base::random_vec(32);
  for (auto _ : st) benchmark::DoNotOptimize(ml_dsa::PrivateKey::from_seed(param(st), seed));
}
BENCHMARK(BM_MlDsaKeyGen)->Arg(65)->Arg(87)->Unit(benchmark::kMicrosecond);

void BM_MlDsaSign(benchmark::State& st) {
  const auto key = *ml_dsa::PrivateKey::from_seed(param(st), kyv_base::random_vec(32));
  const Bytes ctx = {'K', 'Y', 'V', '-', '2'};
  // New randomness for each signature varies the number of signing attempts, so the mean covers
  // that spread. The random draw is part of the measured time.
  for (auto _ : st) benchmark::DoNotOptimize(key.sign(kMsg, ctx, kyv_base::random_vec(32)));
}
BENCHMARK(BM_MlDsaSign)->Arg(65)->Arg(87)->Unit(benchmark::kMicrosecond);

void BM_MlDsaVerify(benchmark::State& st) {
  const auto key = *ml_dsa::PrivateKey::from_seed(param(st), kyv_base::random_vec(32));
  // Decoded before the loop, so this times verification alone; BM_MlDsa87DecodeVerify includes the
  // decoding.
  const auto pub = *ml_dsa::PublicKey::decode(param(st), key.public_key());
  const Bytes ctx = {'K', 'Y', 'V', '-', '2'};
  const Bytes sig = *key.sign(kMsg, ctx, Bytes(32, 0));
  for (auto _ : st)
    if (!pub.verify(kMsg, ctx, sig)) st.SkipWithError("verification failed");
}
BENCHMARK(BM_MlDsaVerify)->Arg(65)->Arg(87)->Unit(benchmark::kMicrosecond);

// ML-DSA-87 as a signer holding only the seed and a verifier holding only the encoded key use it:
// key expansion plus signing, and key decoding plus verification, on each code path.
// The signing loop repeats a number of times that depends on key and message, so both paths cycle
// through the same 16 fixed seeds.
void BM_MlDsa87SeedSign(benchmark::State& st) {
  // Set before the setup as well, so everything in this function runs on the chosen path.
  const CodePath path(st);
  std::vector<Bytes> seeds;
  // Seed i is 32 bytes of the value i + 1, so the values run from 1 to 16 and are the same in
  // every run.
  for (int i = 0; i < 16; ++i) seeds.emplace_back(32, std::uint8_t(i + 1));
  const Bytes rnd(32, 0x77), ctx = {'K', 'Y', 'V', '-', '2'};
  std::size_t i = 0;
  for (auto _ : st) {
    // The counter wraps at 16, so iteration 16 uses seed 0 again. Key expansion stays inside the
    // loop on purpose, as it is part of what is measured.
    auto key = ml_dsa::PrivateKey::from_seed(ml_dsa::ParamSet::MlDsa87, seeds[i++ % seeds.size()]);
    // Message, context and randomness are fixed, so the work depends only on the seed and the code
    // paths can be compared.
    benchmark::DoNotOptimize(key->sign(kMsg, ctx, rnd));
  }
}
BENCHMARK(BM_MlDsa87SeedSign)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MlDsa87DecodeVerify(benchmark::State& st) {
  const CodePath path(st);
  const auto key = *ml_dsa::PrivateKey::from_seed(ml_dsa::ParamSet::MlDsa87, kyv_base::random_vec(32));
  // A separate copy of the encoded key, which is all that the loop uses of the key pair.
  const Bytes pk(key.public_key().begin(), key.public_key().end());
  const Bytes ctx = {'K', 'Y', 'V', '-', '2'};
  const Bytes sig = *key.sign(kMsg, ctx, Bytes(32, 0));
  for (auto _ : st) {
    // Decoding is repeated in each iteration because a verifier that stores only the encoded key
    // pays for it every time.
    auto pub = ml_dsa::PublicKey::decode(ml_dsa::ParamSet::MlDsa87, pk);
    if (!pub->verify(kMsg, ctx, sig)) st.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_MlDsa87DecodeVerify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
