/*
 * Checks HPKE and X-Wing against published test vectors. One helper replays the KEM steps, the
 * other the key schedule and the listed encryptions, and the tests choose which of them fits each
 * vector. The two HPKE tests also count the vectors they ran, so a filter that matches nothing
 * cannot pass unnoticed.
 */
#include <gtest/gtest.h>

#include "../src/kem/hpke_internal.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_testing/vectors.hpp"
#include "test_values.hpp"

using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_testing::unhex;
namespace hpke = kyv_crypto::hpke;
namespace keys = kyv_crypto::keys;
namespace aead = kyv_crypto::aead;
using kyv_crypto::hash::Algo;

namespace {

using kyv_crypto_test::to_bytes;

// Translates the KEM id used in HPKE to the library's own key kind. An id that is not listed gives
// 0xff.
std::uint8_t kind_of_kem(std::uint16_t kem_id) {
  switch (kem_id) {
    case 0x0020: return keys::kind::X25519;
    case 0x647a: return keys::kind::XWing;
    case 0x0051: return keys::kind::Mlkem1024P384;
    default: return 0xff;
  }
}

// XORs the sequence number, big-endian, into the last 8 bytes. Number 0 leaves the base nonce as
// it is; 256 flips only the lowest bit of the byte before the last. The base must have at least 8
// bytes.
Bytes nonce_for(ByteView base, std::uint64_t seq) {
  Bytes n(base.begin(), base.end());
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

// DeriveKeyPair of the recipient, Encap with the vector's ephemeral randomness, Decap.
void check_kem_steps(const nlohmann::json& v, const std::string& where) {
  const std::uint8_t kind = kind_of_kem(v["kem_id"]);
  auto sk = hpke::derive_key_pair(kind, unhex(v["ikmR"]));
  ASSERT_TRUE(sk.has_value()) << where;
  EXPECT_EQ(to_bytes(sk->to_bytes()), unhex(v["skRm"])) << where;
  EXPECT_EQ(sk->to_public().to_vec(), unhex(v["pkRm"])) << where;
  // Encapsulation uses the vector's public key and decapsulation the vector's enc, not the values
  // computed above, so an error in one step does not hide or cause one in the next.
  auto pk = keys::KemPublicKey::from_kind_bytes(kind, unhex(v["pkRm"]));
  ASSERT_TRUE(pk.has_value()) << where;
  auto e = hpke::encap_derand(*pk, unhex(v["ikmE"]));
  ASSERT_TRUE(e.has_value()) << where;
  EXPECT_EQ(e->enc, unhex(v["enc"])) << where;
  EXPECT_EQ(to_bytes(e->shared), unhex(v["shared_secret"])) << where;
  auto ss = hpke::decap(*sk, unhex(v["enc"]));
  ASSERT_TRUE(ss.has_value()) << where;
  EXPECT_EQ(to_bytes(*ss), unhex(v["shared_secret"])) << where;
}

// Key schedule from the shared secret, then every listed encryption (nonce = base_nonce ^ seq).
void check_schedule(const nlohmann::json& v, Algo kdf, std::size_t nk, const std::string& where) {
  const hpke::SuiteIds ids{v["kem_id"], v["kdf_id"], v["aead_id"]};
  auto s = hpke::key_schedule(ids, kdf, nk, unhex(v["shared_secret"]), unhex(v["info"]));
  // Only some vectors list these intermediate values; the final keys are compared in either case.
  if (v.contains("key_schedule_context")) {
    EXPECT_EQ(s.key_schedule_context, unhex(v["key_schedule_context"])) << where;
    EXPECT_EQ(to_bytes(s.secret), unhex(v["secret"])) << where;
  }
  EXPECT_EQ(to_bytes(s.key), unhex(v["key"])) << where;
  EXPECT_EQ(to_bytes(s.base_nonce), unhex(v["base_nonce"])) << where;
  EXPECT_EQ(to_bytes(s.exporter_secret), unhex(v["exporter_secret"])) << where;
  // Encryptions are checked only for AEAD id 3, ChaCha20-Poly1305. Other vectors end with the key
  // schedule.
  if (!v.contains("encryptions") || v["aead_id"] != 3) return;
  std::uint64_t seq = 0;
  for (const auto& enc : v["encryptions"]) {
    // Vectors may skip sequence numbers, so a listed number wins; otherwise the position in the
    // list is used.
    const std::uint64_t n = enc.contains("sequence_number") ? enc["sequence_number"].get<std::uint64_t>() : seq;
    const Bytes nonce = nonce_for(s.base_nonce, n);
    EXPECT_EQ(nonce, unhex(enc["nonce"])) << where << " seq " << n;
    EXPECT_EQ(aead::seal(s.key, nonce, unhex(enc["aad"]), unhex(enc["pt"])), unhex(enc["ct"])) << where << " seq " << n;
    ++seq;
  }
}

}  // namespace

TEST(HpkeVectors, Rfc9180BaseMode) {
  KYV_VECTOR_OR_SKIP(j, "rfc9180-vectors.json");
  int seen = 0;
  for (const auto& v : j["vectors"]) {
    const std::string where = v["section"];
    if (v["kem_id"] == 0x0020) {
      // The ephemeral key pair comes from DeriveKeyPair(ikmE) as well.
      auto e = hpke::derive_key_pair(keys::kind::X25519, unhex(v["ikmE"]));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(to_bytes(e->to_bytes()), unhex(v["skEm"]));
      EXPECT_EQ(e->to_public().to_vec(), unhex(v["pkEm"]));
      check_kem_steps(v, where);
      check_schedule(v, Algo::Sha256, 32, where);
      ++seen;
    } else if (v["kdf_id"] == 3) {
      check_schedule(v, Algo::Sha512, 16, where);  // the HKDF-SHA512 key schedule
      ++seen;
    }
  }
  // One X25519 vector and one with HKDF-SHA512 are expected.
  EXPECT_EQ(seen, 2);
}

TEST(HpkeVectors, PostQuantumSuites) {
  KYV_VECTOR_OR_SKIP(j, "hpke-pq-test-vectors.json");
  int full = 0, kem_only = 0;
  for (const auto& v : j) {
    const std::uint16_t kem = v["kem_id"];
    // Other KEMs are passed over before kind_of_kem would give 0xff for them.
    if (kem != 0x647a && kem != 0x0051) continue;
    const std::string where = "kem " + std::to_string(kem) + " kdf " + std::to_string(v["kdf_id"].get<int>());
    check_kem_steps(v, where);
    // Only the X-Wing vector with kdf 1 and AEAD 3 goes on to the key schedule; the others check
    // the KEM steps alone.
    if (kem == 0x647a && v["kdf_id"] == 1 && v["aead_id"] == 3) {
      check_schedule(v, Algo::Sha256, 32, where);
      ++full;
    } else {
      ++kem_only;
    }
  }
  EXPECT_EQ(full, 1);
  EXPECT_EQ(kem_only, 2);
}

// Builds the key from the stored seed, without derive_key_pair, so key expansion, encapsulation
// and decapsulation are checked apart from HPKE's derivation.
TEST(HpkeVectors, XWing) {
  KYV_VECTOR_OR_SKIP(j, "xwing-test-vectors.json");
  for (const auto& v : j) {
    auto sk = keys::KemSecretKey::from_kind_bytes(keys::kind::XWing, unhex(v["seed"]));
    ASSERT_TRUE(sk.has_value());
    EXPECT_EQ(to_bytes(sk->to_bytes()), unhex(v["sk"]));
    EXPECT_EQ(sk->to_public().to_vec(), unhex(v["pk"]));
    auto e = hpke::encap_derand(sk->public_key(), unhex(v["eseed"]));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->enc, unhex(v["ct"]));
    EXPECT_EQ(to_bytes(e->shared), unhex(v["ss"]));
    auto ss = hpke::decap(*sk, unhex(v["ct"]));
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(to_bytes(*ss), unhex(v["ss"]));
  }
}
