#include <benchmark/benchmark.h>

#include "kyv_base/random.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/ml_kem.hpp"

namespace {

using kyv_crypto::ml_kem::Params;
namespace keys = kyv_crypto::keys;
namespace ml_kem = kyv_crypto::ml_kem;

void BM_MlKem1024KeyGen(benchmark::State& st) {
  const auto seeds = kyv_base::random_vec(64);
  for (auto _ : st) {
    auto kp = ml_kem::keygen_internal(Params::MlKem1024, {seeds.data(), 32}, {seeds.data() + 32, 32});
    benchmark::DoNotOptimize(kp.ek.data());
  }
}
BENCHMARK(BM_MlKem1024KeyGen);

void BM_MlKem1024Encaps(benchmark::State& st) {
  const auto kp = ml_kem::keygen(Params::MlKem1024);
  const auto m = kyv_base::random_vec(32);
  for (auto _ : st) {
    auto e = ml_kem::encaps_internal(Params::MlKem1024, kp.ek, m);
    benchmark::DoNotOptimize(e->ct.data());
  }
}
BENCHMARK(BM_MlKem1024Encaps);

void BM_MlKem1024Decaps(benchmark::State& st) {
  const auto kp = ml_kem::keygen(Params::MlKem1024);
  const auto e = ml_kem::encaps(Params::MlKem1024, kp.ek);
  for (auto _ : st) {
    auto k = ml_kem::decaps(Params::MlKem1024, kp.dk, e->ct);
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_MlKem1024Decaps);

// One 32-byte key share sealed to an MLKEM1024-P384 key and opened again.
void BM_MlKem1024P384SealOpenShare(benchmark::State& st) {
  const auto sk = keys::KemSecretKey::generate_max();
  const auto pk = sk.to_public();
  const auto share = kyv_base::random_vec(32), info = kyv_base::random_vec(64);
  for (auto _ : st) {
    auto s = keys::hpke_ops::seal(pk, info, share);
    auto p = keys::hpke_ops::open(sk, s->enc, info, s->ciphertext);
    benchmark::DoNotOptimize(p->data());
  }
}
BENCHMARK(BM_MlKem1024P384SealOpenShare)->Unit(benchmark::kMillisecond);

void BM_MlKem1024P384Seal(benchmark::State& st) {
  const auto sk = keys::KemSecretKey::generate_max();
  const auto pk = sk.to_public();
  const auto share = kyv_base::random_vec(32), info = kyv_base::random_vec(64);
  for (auto _ : st) {
    auto s = keys::hpke_ops::seal(pk, info, share);
    benchmark::DoNotOptimize(s->enc.data());
  }
}
BENCHMARK(BM_MlKem1024P384Seal)->Unit(benchmark::kMillisecond);

void BM_MlKem1024P384Open(benchmark::State& st) {
  const auto sk = keys::KemSecretKey::generate_max();
  const auto share = kyv_base::random_vec(32), info = kyv_base::random_vec(64);
  const auto s = keys::hpke_ops::seal(sk.to_public(), info, share);
  for (auto _ : st) {
    auto p = keys::hpke_ops::open(sk, s->enc, info, s->ciphertext);
    benchmark::DoNotOptimize(p->data());
  }
}
BENCHMARK(BM_MlKem1024P384Open)->Unit(benchmark::kMillisecond);

}  // namespace
