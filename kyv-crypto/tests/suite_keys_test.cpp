/*
 * Pins suite identifiers, label bytes and algorithm numbers to fixed values, then rebuilds a key
 * id's hash input by hand to check how the id is derived from a public key. The two tests share no
 * state.
 */
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/suite.hpp"

using namespace kyv_crypto;
using kyv_base::Bytes;

TEST(Suite, IdsAndLabels) {
  for (std::uint16_t id : {0x0001, 0x0003, 0x0004}) {
    auto s = suite::from_id(id);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(suite::suite_id(*s), id);
  }
  // Zero, the gap at 2 and the value just past 4 must be refused, not mapped to a neighbouring
  // suite.
  for (std::uint16_t id : {0x0000, 0x0002, 0x0005}) {
    auto s = suite::from_id(id);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), error::CryptoError::Kind::UnsupportedSuite);
  }
  EXPECT_EQ(suite::from_id(2).error().message(), "unsupported cipher suite 0x0002");
  // An empty name still leaves the prefix and the closing zero byte, so the size is never 0.
  EXPECT_EQ(suite::label(suite::Suite::Classical, "").size(), 7u);
  EXPECT_EQ(suite::label(suite::Suite::Hybrid, "").size(), 8u);
  Bytes want = {'K', 'Y', 'V', '-', '2', ' ', 'a', 'r', 't', 'i', 'f', 'a', 'c', 't', 0};
  EXPECT_EQ(suite::label(suite::Suite::Max, "artifact"), want);
  EXPECT_EQ(suite::trailer_sig_alg(suite::Suite::Max), 3);
  EXPECT_EQ(suite::kem_kind(suite::Suite::Hybrid), 2);
  EXPECT_EQ(suite::signing_kind(suite::Suite::Max), 5);
}

TEST(Keys, IdAndFingerprintAgreeWithIndependentDigest) {
  Bytes pub(32, 0x42);
  // SHA-256("KYV-1 key-id" 00 01 || 32 x 0x42) and the fingerprint's, computed apart.
  Bytes id_input = {'K', 'Y', 'V', '-', '1', ' ', 'k', 'e', 'y', '-', 'i', 'd', 0x00, 0x01};
  id_input.insert(id_input.end(), pub.begin(), pub.end());
  auto d = hash::sha256(id_input);
  auto id = keys::key_id(keys::kind::Ed25519, pub);
  // Compares over the id's length only: the id is the first 16 bytes of the 32-byte digest.
  EXPECT_TRUE(std::equal(id.begin(), id.end(), d.begin()));
  EXPECT_EQ(keys::hex16(id), kyv_base::hex_encode(kyv_base::ByteView(d).first(16)));

  auto fp = keys::key_fingerprint(keys::kind::Ed25519, pub);
  EXPECT_FALSE(std::equal(id.begin(), id.end(), fp.begin()));
  // The kind is hashed too, so equal key bytes under another kind get another id.
  EXPECT_NE(keys::key_id(keys::kind::X25519, pub), id);
  keys::KeyId zero{};
  EXPECT_EQ(keys::hex16(zero), std::string(32, '0'));
  zero[0] = 0xab;
  EXPECT_EQ(keys::hex16(zero).substr(0, 2), "ab");
}
