/*
 * Checks ML-KEM-768 and ML-KEM-1024 from the rounding arithmetic up to whole key exchanges.
 * Known-answer files fix the seeds and the encapsulation randomness, so keys, ciphertexts and
 * shared secrets can be compared byte for byte through the internal functions. The round trip uses
 * the public functions with fresh randomness, then damages one input at a time. Two outcomes are
 * kept apart throughout: malformed input gives no value, while a well-formed but wrong ciphertext
 * gives a rejection secret.
 */
#include <gtest/gtest.h>

#include "../src/ml_kem_internal.hpp"
#include "code_paths.hpp"
#include "kyv_crypto/ml_kem.hpp"
#include "kyv_testing/vectors.hpp"
#include "test_values.hpp"

using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_crypto::ml_kem::Params;
using kyv_testing::unhex;
namespace ml_kem = kyv_crypto::ml_kem;

namespace {

using kyv_crypto_test::to_bytes;

// Throws on an unknown name, so a vector file for another parameter set fails the test instead of
// running with the wrong sizes.
Params params_of(const std::string& name) {
  if (name == "ML-KEM-768") return Params::MlKem768;
  if (name == "ML-KEM-1024") return Params::MlKem1024;
  throw std::runtime_error("unknown parameter set " + name);
}

}  // namespace

// The known-answer files run on both code paths.
class MlKem : public CodePaths {};
KYV_ON_BOTH_CODE_PATHS(MlKem);

// The multiply-shift division and rounding agree with exact arithmetic on every input.
TEST(MlKemArith, CompressionIsExactRounding) {
  // The step 7 shares no factor with the prime 3329, so the samples still reach every remainder
  // modulo q.
  for (uint32_t n = 0; n < (1u << 24); n += 7) ASSERT_EQ(ml_kem::detail::div_q(n), n / 3329) << n;
  ASSERT_EQ(ml_kem::detail::div_q((1u << 24) - 1), ((1u << 24) - 1) / 3329);
  // 1 bit is used for message bits, 10 and 4 for the two ciphertext parts of ML-KEM-768, and 11
  // and 5 for those of ML-KEM-1024.
  for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
    for (uint32_t x = 0; x < 3329; ++x) {
      // round(2^d x / q) mod 2^d with exact integers (2q never divides the odd numerator).
      const uint32_t want = ((x << (d + 1)) + 3329) / (2 * 3329) % (1u << d);
      ASSERT_EQ(ml_kem::detail::compress(d, uint16_t(x)), want) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      // Rounds y * q / 2^d to the nearest integer; d = 1, y = 1 gives (6658 + 2) / 4 = 1665.
      const uint32_t want = (y * 2 * 3329 + (1u << d)) / (1u << (d + 1));
      ASSERT_EQ(ml_kem::detail::decompress(d, uint16_t(y)), want) << "d=" << d << " y=" << y;
    }
  }
}

TEST_P(MlKem, KeyGenFromSeeds) {
  for (const char* file : {"wycheproof-mlkem_768_keygen_seed_test.json", "wycheproof-mlkem_1024_keygen_seed_test.json"}) {
    KYV_VECTOR_OR_SKIP(j, file);
    int n = 0;
    for (const auto& g : j["testGroups"]) {
      const Params p = params_of(g["parameterSet"]);
      for (const auto& t : g["tests"]) {
        const Bytes seed = unhex(t["seed"]);
        // The 64-byte seed is d followed by z: the first half generates the key pair, the second
        // is kept in dk for implicit rejection.
        auto kp = ml_kem::keygen_internal(p, ByteView(seed).first(32), ByteView(seed).subspan(32));
        EXPECT_EQ(kp.ek, unhex(t["ek"])) << file << " tc " << t["tcId"];
        EXPECT_EQ(to_bytes(kp.dk), unhex(t["dk"])) << file << " tc " << t["tcId"];
        ++n;
      }
    }
    EXPECT_EQ(n, 100);
  }
}

// Encapsulation from explicit m, including keys with a coefficient >= q and wrong lengths.
TEST_P(MlKem, EncapsulationWithKeyCheck) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-mlkem_1024_encaps_test.json");
  int valid = 0, invalid = 0;
  for (const auto& g : j["testGroups"]) {
    const Params p = params_of(g["parameterSet"]);
    for (const auto& t : g["tests"]) {
      const Bytes ek = unhex(t["ek"]), m = unhex(t["m"]);
      auto e = ml_kem::encaps_internal(p, ek, m);
      if (t["result"] == "valid") {
        ++valid;
        ASSERT_TRUE(e.has_value()) << "tc " << t["tcId"];
        EXPECT_EQ(e->ct, unhex(t["c"])) << "tc " << t["tcId"];
        EXPECT_EQ(to_bytes(e->shared), unhex(t["K"])) << "tc " << t["tcId"];
        // The separate key check must agree with encapsulation, both here and for the refused keys
        // below.
        EXPECT_TRUE(ml_kem::check_encapsulation_key(p, ek));
      } else {
        ++invalid;
        EXPECT_FALSE(e.has_value()) << "tc " << t["tcId"];
        EXPECT_FALSE(ml_kem::check_encapsulation_key(p, ek)) << "tc " << t["tcId"];
      }
    }
  }
  // Guards against a file that loads but holds too few cases of one sort to prove anything.
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 100);
}

// Decapsulation from seed-derived keys: implicit rejection values and malformed inputs.
TEST_P(MlKem, DecapsulationAndImplicitRejection) {
  for (const char* file : {"wycheproof-mlkem_768_test.json", "wycheproof-mlkem_1024_test.json"}) {
    KYV_VECTOR_OR_SKIP(j, file);
    for (const auto& g : j["testGroups"]) {
      const Params p = params_of(g["parameterSet"]);
      for (const auto& t : g["tests"]) {
        const Bytes seed = unhex(t["seed"]), c = unhex(t["c"]);
        const bool valid = t["result"] == "valid";
        // Must come before the split below, since taking 32 bytes from a shorter view is
        // undefined.
        if (seed.size() != 64) {
          EXPECT_FALSE(valid) << file << " tc " << t["tcId"];
          continue;
        }
        auto kp = ml_kem::keygen_internal(p, ByteView(seed).first(32), ByteView(seed).subspan(32));
        if (t.contains("ek")) {
          EXPECT_EQ(kp.ek, unhex(t["ek"]));
        }
        auto k = ml_kem::decaps(p, kp.dk, c);
        if (valid) {
          ASSERT_TRUE(k.has_value()) << file << " tc " << t["tcId"];
          // Cases marked valid include ciphertexts that fail the re-encryption check; their K is
          // then the rejection secret.
          EXPECT_EQ(to_bytes(*k), unhex(t["K"])) << file << " tc " << t["tcId"];
        } else {
          EXPECT_FALSE(k.has_value()) << file << " tc " << t["tcId"];
        }
      }
    }
  }
}

TEST_P(MlKem, RoundTripAndTamperedInputs) {
  for (Params p : {Params::MlKem768, Params::MlKem1024}) {
    auto kp = ml_kem::keygen(p);
    auto e = ml_kem::encaps(p, kp.ek);
    ASSERT_TRUE(e.has_value());
    auto k = ml_kem::decaps(p, kp.dk, e->ct);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(to_bytes(*k), to_bytes(e->shared));

    // A changed ciphertext gives the rejection value, not the key, and the same one each time.
    Bytes bad = e->ct;
    // The length stays right, so this must pass the input checks and reach implicit rejection.
    bad.back() ^= 1;
    auto r1 = ml_kem::decaps(p, kp.dk, bad), r2 = ml_kem::decaps(p, kp.dk, bad);
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(to_bytes(*r1), to_bytes(e->shared));
    EXPECT_EQ(to_bytes(*r1), to_bytes(*r2));

    // A decapsulation key whose embedded hash of ek is wrong is refused.
    kyv_base::SecretBytes dk = kp.dk.clone();
    // dk ends with the 32-byte hash of ek and then the 32-byte z. Counting 40 back from the end
    // lands inside the hash, 8 bytes before z starts.
    dk[dk.size() - 40] ^= 1;
    EXPECT_FALSE(ml_kem::decaps(p, dk, e->ct).has_value());
    EXPECT_FALSE(ml_kem::encaps(p, ByteView(kp.ek).first(kp.ek.size() - 1)).has_value());
  }
}
