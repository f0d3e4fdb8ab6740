// Wycheproof files for the primitives under the KEMs and HPKE: X25519, P-384 ECDH with
// point validation, ChaCha20-Poly1305, HKDF and HMAC.
#include <gtest/gtest.h>

#include "../src/kem/ec.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_testing/vectors.hpp"

using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_testing::unhex;
namespace hash = kyv_crypto::hash;
namespace aead = kyv_crypto::aead;
namespace x25519 = kyv_crypto::kem_detail::x25519;
namespace p384 = kyv_crypto::kem_detail::p384;

namespace {

// Walks JSON vector files by group and by case, turns the hex fields into bytes, calls a primitive
// and compares both its verdict and its output with the file. The two small helpers look up a
// case's flags and name the case in failure messages. The X25519 and P-384 vector tests also count
// what they refused or computed, so a loop that met no such case cannot pass. The scalar range
// test needs no file and builds its values around the group order.
bool has_flag(const nlohmann::json& t, const char* flag) {
  // Indexing a const JSON object with a missing key is undefined in nlohmann::json, so a case
  // without flags has to be answered before the loop.
  if (!t.contains("flags")) return false;
  for (const auto& f : t["flags"])
    if (f == flag) return true;
  return false;
}

std::string id(const nlohmann::json& t) { return "tc " + std::to_string(t["tcId"].get<int>()); }

}  // namespace

// Every result is computed except an all-zero one, which is refused.
TEST(PrimitiveVectors, X25519) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-x25519_test.json");
  // Counts only refusals that really happened, for the total checked at the end.
  int refused = 0;
  for (const auto& g : j["testGroups"])
    for (const auto& t : g["tests"]) {
      const Bytes pub = unhex(t["public"]), priv = unhex(t["private"]), shared = unhex(t["shared"]);
      // dh takes bare pointers and no lengths, so the size of the public key is checked before the
      // call.
      ASSERT_EQ(pub.size(), 32u);
      std::uint8_t out[32];
      const bool ok = x25519::dh(out, priv.data(), pub.data());
      // The flag decides the branch, not the result field, so a case with any other marking still
      // has to yield the listed secret.
      if (has_flag(t, "ZeroSharedSecret")) {
        EXPECT_FALSE(ok) << id(t);
        refused += ok ? 0 : 1;
      } else {
        ASSERT_TRUE(ok) << id(t);
        EXPECT_EQ(Bytes(out, out + 32), shared) << id(t);
      }
    }
  EXPECT_EQ(refused, 31);
}

// Only uncompressed points on the curve are taken; everything else is refused before use.
TEST(PrimitiveVectors, P384PointValidationAndEcdh) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-ecdh_secp384r1_ecpoint_test.json");
  int computed = 0;
  for (const auto& g : j["testGroups"])
    for (const auto& t : g["tests"]) {
      const Bytes pub = unhex(t["public"]);
      // Private keys are integers of varying length. Leading zeros go only while there are more
      // than 48 bytes: a 49-byte 00||x becomes x, while a 46-byte key is left for the padding
      // below.
      Bytes priv = unhex(t["private"]);
      while (priv.size() > 48 && priv.front() == 0) priv.erase(priv.begin());
      // Must hold before the padding, where 48 - size would wrap around for a longer key.
      ASSERT_LE(priv.size(), 48u) << id(t);
      // Zeros go in front because the scalar is big-endian: a 46-byte key gets two and keeps its
      // value.
      priv.insert(priv.begin(), 48 - priv.size(), 0);
      std::uint8_t out[48];
      // Called for bad points too, so dh has to refuse them by itself and not rely on the caller
      // asking valid_point first.
      const bool ok = p384::dh(priv, pub, out);
      // 97 bytes are the 0x04 prefix plus two 48-byte coordinates. A case the file calls valid but
      // with another length, such as a 49-byte compressed point, is expected to be refused.
      const bool takeable = t["result"] == "valid" && pub.size() == 97;
      EXPECT_EQ(p384::valid_point(pub), takeable) << id(t);
      if (takeable) {
        ASSERT_TRUE(ok) << id(t);
        EXPECT_EQ(Bytes(out, out + 48), unhex(t["shared"])) << id(t);
        ++computed;
      } else {
        EXPECT_FALSE(ok) << id(t);
      }
    }
  EXPECT_EQ(computed, 771);
}

// A scalar is accepted from 1 to n - 1, and only as exactly 48 big-endian bytes; both ends are
// tried from either side.
TEST(PrimitiveVectors, P384ScalarRange) {
  Bytes s(48, 0);
  EXPECT_FALSE(p384::scalar_in_range(s));
  s[47] = 1;
  EXPECT_TRUE(p384::scalar_in_range(s));
  const Bytes n = unhex(
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973");
  EXPECT_FALSE(p384::scalar_in_range(n));
  Bytes n_minus_1 = n;
  // The last byte goes from 0x73 to 0x72, so no borrow into the byte before it is needed.
  n_minus_1[47] -= 1;
  EXPECT_TRUE(p384::scalar_in_range(n_minus_1));
  EXPECT_FALSE(p384::scalar_in_range(Bytes(48, 0xff)));
  // The 47-byte prefix is neither zero nor too large as a number, so only its length can cause the
  // refusal.
  EXPECT_FALSE(p384::scalar_in_range(ByteView(n_minus_1).first(47)));
}

TEST(PrimitiveVectors, ChaCha20Poly1305) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-chacha20_poly1305_test.json");
  for (const auto& g : j["testGroups"])
    for (const auto& t : g["tests"]) {
      const Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]), msg = unhex(t["msg"]);
      Bytes ct = unhex(t["ct"]);
      const Bytes tag = unhex(t["tag"]);
      // The file keeps ciphertext and tag apart, while open and seal_into treat them as one buffer
      // with the tag last.
      ct.insert(ct.end(), tag.begin(), tag.end());
      auto opened = aead::open(key, iv, aad, ct);
      if (t["result"] == "valid") {
        // The output buffer is sized exactly: the message length plus the tag.
        Bytes sealed(msg.size() + aead::kTagLen);
        ASSERT_TRUE(aead::seal_into(key, iv, aad, msg, sealed)) << id(t);
        EXPECT_EQ(sealed, ct) << id(t);
        ASSERT_TRUE(opened.has_value()) << id(t);
        EXPECT_EQ(Bytes(opened->begin(), opened->end()), msg) << id(t);
      } else {
        EXPECT_FALSE(opened.has_value()) << id(t);
        // A bad nonce length must stop sealing as well. In other invalid cases the inputs may be
        // fine for sealing, so only opening is checked there.
        if (has_flag(t, "InvalidNonceSize")) {
          Bytes sealed(msg.size() + aead::kTagLen);
          EXPECT_FALSE(aead::seal_into(key, iv, aad, msg, sealed)) << id(t);
        }
      }
    }
}

TEST(PrimitiveVectors, Hkdf) {
  const std::pair<const char*, hash::Algo> files[] = {{"wycheproof-hkdf_sha256_test.json", hash::Algo::Sha256},
                                                      {"wycheproof-hkdf_sha512_test.json", hash::Algo::Sha512}};
  for (const auto& [file, algo] : files) {
    KYV_VECTOR_OR_SKIP(j, file);
    for (const auto& g : j["testGroups"])
      for (const auto& t : g["tests"]) {
        // HKDF can give at most 255 hash lengths, 8160 bytes for SHA-256 and 16320 for SHA-512; a
        // request that cannot be met has to come back without a value.
        auto okm = hash::hkdf(algo, unhex(t["salt"]), unhex(t["ikm"]), unhex(t["info"]), t["size"].get<std::size_t>());
        if (t["result"] == "valid") {
          ASSERT_TRUE(okm.has_value()) << file << " " << id(t);
          EXPECT_EQ(Bytes(okm->begin(), okm->end()), unhex(t["okm"])) << file << " " << id(t);
        } else {
          EXPECT_FALSE(okm.has_value()) << file << " " << id(t);
        }
      }
  }
}

// Tags may be truncated; a modified tag must not match.
TEST(PrimitiveVectors, Hmac) {
  const std::pair<const char*, hash::Algo> files[] = {{"wycheproof-hmac_sha256_test.json", hash::Algo::Sha256},
                                                      {"wycheproof-hmac_sha512_test.json", hash::Algo::Sha512}};
  for (const auto& [file, algo] : files) {
    KYV_VECTOR_OR_SKIP(j, file);
    for (const auto& g : j["testGroups"])
      for (const auto& t : g["tests"]) {
        const Bytes tag = unhex(t["tag"]);
        const Bytes mac = hash::hmac(algo, unhex(t["key"]), unhex(t["msg"]));
        // The file states the tag size in bits, so a 16-byte tag belongs to a group of 128.
        ASSERT_EQ(tag.size() * 8, g["tagSize"].get<std::size_t>());
        // Truncation keeps the leftmost bytes: a 16-byte tag is compared with the first 16 of the
        // 32 that HMAC-SHA-256 gives.
        const bool match = Bytes(mac.begin(), mac.begin() + long(tag.size())) == tag;
        EXPECT_EQ(match, t["result"] == "valid") << file << " " << id(t);
      }
  }
}
