/*
 * Measures ML-KEM-1024, single P-384 multiplications, the P-384 exchange, and sealing and opening
 * with the combined MLKEM1024-P384 key. Keys and random inputs are prepared before the timed loop,
 * and results go to DoNotOptimize so that the compiler cannot drop the work. The ML-KEM benchmarks
 * take a code path number from 0 to 2 and hold a CodePath for the whole run. The others take no
 * argument and use the default dispatch.
 */
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "../src/kem/ec.hpp"
#include "../src/kem/p384.hpp"

#include "kyv_base/random.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/ml_kem.hpp"
#include "code_path.hpp"

namespace {

using kyv_crypto::ml_kem::Params;
namespace keys = kyv_crypto::keys;
namespace ml_kem = kyv_crypto::ml_kem;

void BM_MlKem1024KeyGen(benchmark::State& st) {
  // Must be a named object: it selects the kernels now and its destructor restores the default
  // dispatch, so the next benchmark is not affected.
  const CodePath path(st);
  // One buffer supplies both 32-byte seeds. Drawing it once keeps random generation out of the
  // timing.
  const auto seeds = kyv_base::random_vec(64);
  for (auto _ : st) {
    auto kp = ml_kem::keygen_internal(Params::MlKem1024, {seeds.data(), 32}, {seeds.data() + 32, 32});
    benchmark::DoNotOptimize(kp.ek.data());
  }
}
BENCHMARK(BM_MlKem1024KeyGen)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MlKem1024Encaps(benchmark::State& st) {
  const CodePath path(st);
  const auto kp = ml_kem::keygen(Params::MlKem1024);
  const auto m = kyv_base::random_vec(32);
  for (auto _ : st) {
    // Takes the 32-byte message as an argument, so unlike encaps in the setup below it needs no
    // random draw inside the loop.
    auto e = ml_kem::encaps_internal(Params::MlKem1024, kp.ek, m);
    benchmark::DoNotOptimize(e->ct.data());
  }
}
BENCHMARK(BM_MlKem1024Encaps)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MlKem1024Decaps(benchmark::State& st) {
  const CodePath path(st);
  const auto kp = ml_kem::keygen(Params::MlKem1024);
  const auto e = ml_kem::encaps(Params::MlKem1024, kp.ek);
  for (auto _ : st) {
    auto k = ml_kem::decaps(Params::MlKem1024, kp.dk, e->ct);
    benchmark::DoNotOptimize(k->data());
  }
}
BENCHMARK(BM_MlKem1024Decaps)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// One P-384 multiplication: ours against OpenSSL's generic constant-time ladder.
struct P384Fixture {
  // Members are initialised in the order they are declared, so the group has to stay ahead of the
  // two points created from it.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp384r1);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT* r = EC_POINT_new(group);
  EC_POINT* p = EC_POINT_new(group);
  BIGNUM* k = BN_new();
  std::uint8_t scalar[48];
  // An uncompressed point: one format byte and two 48-byte coordinates, 97 bytes.
  std::uint8_t point[97];
  P384Fixture() {
    // Random bytes may fall outside the valid scalar range, so it draws again until they fit.
    do kyv_base::fill_random(scalar);
    while (!kyv_crypto::kem_detail::p384::scalar_in_range({scalar, sizeof scalar}));
    BN_bin2bn(scalar, 48, k);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    // Multiplying the base point gives a point that is sure to be on the curve. The same bytes are
    // then loaded into p, so the fixture holds equal scalars and points in both libraries' forms.
    kyv_crypto::kem_detail::p384::curve::mul_base(scalar, point);
    EC_POINT_oct2point(group, p, point, sizeof point, ctx);
  }
  ~P384Fixture() {
    // Wipes the scalar before freeing it. The group goes last because the points were made from
    // it.
    BN_clear_free(k);
    EC_POINT_free(r);
    EC_POINT_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
  }
};

void BM_P384BaseMulOurs(benchmark::State& st) {
  P384Fixture f;
  std::uint8_t out[97];
  for (auto _ : st) {
    kyv_crypto::kem_detail::p384::curve::mul_base(f.scalar, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_P384BaseMulOurs)->Unit(benchmark::kMicrosecond);

void BM_P384BaseMulOpenSsl(benchmark::State& st) {
  P384Fixture f;
  // The two null arguments leave out the second term, so only the generator is multiplied by k.
  for (auto _ : st) benchmark::DoNotOptimize(EC_POINT_mul(f.group, f.r, f.k, nullptr, nullptr, f.ctx));
}
BENCHMARK(BM_P384BaseMulOpenSsl)->Unit(benchmark::kMicrosecond);

void BM_P384PointMulOurs(benchmark::State& st) {
  P384Fixture f;
  std::uint8_t x[48];
  for (auto _ : st) benchmark::DoNotOptimize(kyv_crypto::kem_detail::p384::curve::mul(f.scalar, f.point, x));
}
BENCHMARK(BM_P384PointMulOurs)->Unit(benchmark::kMicrosecond);

void BM_P384PointMulOpenSsl(benchmark::State& st) {
  P384Fixture f;
  // Here the generator's scalar is null instead, which leaves k times p.
  for (auto _ : st) benchmark::DoNotOptimize(EC_POINT_mul(f.group, f.r, nullptr, f.p, f.k, f.ctx));
}
BENCHMARK(BM_P384PointMulOpenSsl)->Unit(benchmark::kMicrosecond);

// The whole exchange as the KEM runs it: point validation, range check, multiplication.
void BM_P384Dh(benchmark::State& st) {
  // Same inputs as the plain point multiplication above, so the difference in time is the cost of
  // the checks.
  P384Fixture f;
  std::uint8_t x[48];
  for (auto _ : st)
    benchmark::DoNotOptimize(kyv_crypto::kem_detail::p384::dh({f.scalar, 48}, {f.point, 97}, x));
}
BENCHMARK(BM_P384Dh)->Unit(benchmark::kMicrosecond);

// One 32-byte key share sealed to an MLKEM1024-P384 key and opened again.
void BM_MlKem1024P384SealOpenShare(benchmark::State& st) {
  const auto sk = keys::KemSecretKey::generate_max();
  const auto pk = sk.to_public();
  const auto share = kyv_base::random_vec(32), info = kyv_base::random_vec(64);
  for (auto _ : st) {
    // Seal and open are timed together here; the next two benchmarks time each one alone.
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
  // Sealed once outside the loop, so only opening is measured.
  const auto s = keys::hpke_ops::seal(sk.to_public(), info, share);
  for (auto _ : st) {
    auto p = keys::hpke_ops::open(sk, s->enc, info, s->ciphertext);
    benchmark::DoNotOptimize(p->data());
  }
}
BENCHMARK(BM_MlKem1024P384Open)->Unit(benchmark::kMillisecond);

}  // namespace
