// Signing keys in their three forms: encodings, strict Ed25519, composite signatures and refusals.
#include <gtest/gtest.h>

#include <string>
#include "kyv_base/random.hpp"
#include "kyv_crypto/ml_dsa.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_crypto/slh_dsa.hpp"
#include "kyv_testing/vectors.hpp"
#include "test_values.hpp"

using namespace kyv_crypto;
using namespace kyv_crypto::keys;
using error::CryptoError;
using kyv_base::Bytes;
using kyv_testing::unhex;

namespace {

using Kind = CryptoError::Kind;

// Builds keys and signatures for the Ed25519, hybrid and max forms out of separately made parts
// and checks that the library composes and accepts the same bytes. Secrets, public keys and
// signatures are plain concatenations with the Ed25519 part first, so the tests can join parts
// with a small helper and damage a chosen part by its offset. Verification goes through a shared
// wrapper that also insists on the error kind. The short-form flag matters only for max
// signatures; the other two forms must ignore it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using kyv_crypto_test::to_bytes;

// Turns the result into a bool and also requires each refusal to be BadSignature. A test that
// expects false therefore still fails if verification stopped for another reason.
bool verifies(const VerifyingKey& vk, const Bytes& msg, const Bytes& sig, bool short_form) {
  auto r = vk.verify_raw(msg, sig, short_form);
  if (!r) {
    EXPECT_EQ(r.error().kind(), Kind::BadSignature);
  }
  return r.has_value();
}

// Max keys need SLH-DSA key generation, which is slow; one key serves every test.
const SigningKey& max_key() {
  // A function-local static is built on the first call and then shared, so key generation is paid
  // for only when a test first needs the key.
  static const SigningKey k = SigningKey::generate_max();
  return k;
}

}  // namespace

// RFC 8032 section 7.1: the Ed25519 form from its 32-byte secret bytes.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  // The four messages are 0, 1, 2 and 64 bytes long, so the empty message is covered too.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
       "7ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto sk = SigningKey::from_secret_bytes(kind::Ed25519, unhex(c.seed));
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->kind_code(), 0);
    // The secret form is the 32-byte seed itself and not an expanded key, so it must come back
    // unchanged.
    EXPECT_EQ(to_bytes(sk->to_secret_bytes()), unhex(c.seed));
    auto vk = sk->verifying_key();
    EXPECT_EQ(vk.to_vec(), unhex(c.pub));
    const Bytes msg = unhex(c.msg);
    // Deterministic, and the flag changes nothing.
    EXPECT_EQ(sk->sign_raw(msg, false).value(), unhex(c.sig));
    EXPECT_EQ(sk->sign_raw(msg, true).value(), unhex(c.sig));
    EXPECT_TRUE(verifies(vk, msg, unhex(c.sig), false));
    EXPECT_TRUE(verifies(vk, msg, unhex(c.sig), true));
    // ed25519_verify takes the raw key bytes, while the checks above go through a key object
    // already read; both ways must agree.
    EXPECT_TRUE(ed25519_verify(unhex(c.pub), msg, unhex(c.sig)));
    Bytes sig = unhex(c.sig);
    // One byte more and one byte less than the 64 of a signature; the length must match exactly.
    Bytes longer = sig, shorter = sig;
    longer.push_back(0);
    shorter.pop_back();
    EXPECT_FALSE(verifies(vk, msg, longer, false));
    EXPECT_FALSE(verifies(vk, msg, shorter, false));
    EXPECT_EQ(ed25519_verify(unhex(c.pub), msg, shorter).error().message(), "signature verification failed");
  }
}

// Every Wycheproof case is accepted or refused as the file says; public keys that the key reader
// refuses (small order) may only appear with invalid cases.
TEST(Ed25519, WycheproofStrict) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-ed25519_test.json");
  int checked = 0;
  for (const auto& g : j["testGroups"]) {
    const Bytes pk = unhex(g["publicKey"]["pk"]);
    // May hold an error: a group's key can be one the reader refuses, and the cases are still run
    // against the raw bytes.
    auto vk = VerifyingKey::from_kind_bytes(kind::Ed25519, pk);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>());
      ++checked;
      const bool valid = t["result"] == "valid";
      const Bytes msg = unhex(t["msg"]), sig = unhex(t["sig"]);
      // Needs no parsed key, so this check runs for each case, including those whose key was
      // refused above.
      EXPECT_EQ(ed25519_verify(pk, msg, sig).has_value(), valid);
      if (vk) {
        EXPECT_EQ(verifies(*vk, msg, sig, false), valid);
      } else {
        EXPECT_FALSE(valid);
      }
    }
  }
  // Comparing with the total stated in the file shows that the loops reached all of its cases.
  EXPECT_EQ(checked, j["numberOfTests"].get<int>());
}

// Of the twelve edge cases only case 3 (mixed-order points, valid under both equations) passes.
TEST(Ed25519, EdgeCasesOnlyMixedOrderPasses) {
  KYV_VECTOR_OR_SKIP(j, "ed25519-speccheck-cases.json");
  ASSERT_EQ(j.size(), 12u);
  for (std::size_t i = 0; i < j.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // A refused key and a failed signature equation both end as no value, so the test does not
    // depend on which step says no.
    const bool ok = ed25519_verify(unhex(j[i]["pub_key"]), unhex(j[i]["message"]), unhex(j[i]["signature"])).has_value();
    EXPECT_EQ(ok, i == 3);
  }
}

TEST(VerifyingKey, RefusesBadEncodings) {
  const Bytes good_ed = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The neutral point is (0, 1). Points are stored as y in little-endian order, so the encoding is
  // a 1 followed by 31 zeros.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes minus_one(32, 0);  // (0, -1), order 2
  // With p = 2^255 - 19, y = -1 is p - 1 = 2^255 - 20. In little-endian order that is ec, thirty
  // bytes ff and 7f.
  minus_one[0] = 0xec;
  for (int i = 1; i < 31; ++i) minus_one[i] = 0xff;
  minus_one[31] = 0x7f;
  Bytes noncanonical(32, 0xff);  // y = 2^255 - 1 >= p
  // Clearing the top bit removes the sign of x and leaves y = 2^255 - 1. Reduced by p that would
  // be 18, so accepting it would give one y value two encodings.
  noncanonical[31] = 0x7f;
  Bytes not_on_curve = good_ed;  // y = 2 has no x on the curve
  not_on_curve.assign(32, 0);
  not_on_curve[0] = 2;

  // 1952 is the size of an ML-DSA-65 public key; with 32 bytes of Ed25519 the hybrid encoding has
  // 1984.
  auto hybrid_tail = Bytes(1952, 0);
  // 2592 bytes for ML-DSA-87 and 64 for the SLH-DSA key; with 32 for Ed25519 the max encoding has
  // 2688.
  auto max_tail = Bytes(2592 + 64, 0);
  struct Case {
    std::uint8_t kind;
    Bytes wire;
    const char* what;
  };
  // Length and kind rows use a good Ed25519 key, and point rows use the right length, so each row
  // has one reason to be refused.
  const Case cases[] = {
      {kind::Ed25519, identity, "identity point"},
      {kind::Ed25519, minus_one, "point of order 2"},
      {kind::Ed25519, noncanonical, "y not below p"},
      {kind::Ed25519, not_on_curve, "not a curve point"},
      {kind::Ed25519, Bytes(good_ed.begin(), good_ed.end() - 1), "31 bytes"},
      {kind::Ed25519, cat({good_ed, {0}}), "33 bytes"},
      {kind::HybridSign, cat({identity, hybrid_tail}), "hybrid with small-order Ed25519 part"},
      {kind::HybridSign, cat({good_ed, hybrid_tail, {0}}), "1985 bytes"},
      {kind::HybridSign, cat({good_ed, max_tail}), "hybrid of max length"},
      {kind::MaxSign, cat({identity, max_tail}), "max with small-order Ed25519 part"},
      {kind::MaxSign, cat({good_ed, hybrid_tail}), "max of hybrid length"},
      {kind::X25519, good_ed, "encapsulation kind 1"},
      {kind::XWing, good_ed, "kind 2"},
      {kind::Mlkem1024P384, good_ed, "kind 4"},
      {6, good_ed, "kind 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto vk = VerifyingKey::from_kind_bytes(c.kind, c.wire);
    ASSERT_FALSE(vk.has_value());
    EXPECT_EQ(vk.error().kind(), Kind::InvalidKey);
    // One message serves all causes, so the caller does not learn which check failed.
    EXPECT_EQ(vk.error().message(), "invalid key encoding");
  }
  // Same lengths with a sound Ed25519 part are read (an all-zero ML-DSA key is a valid encoding).
  EXPECT_TRUE(VerifyingKey::from_kind_bytes(kind::HybridSign, cat({good_ed, hybrid_tail})));
  EXPECT_TRUE(VerifyingKey::from_kind_bytes(kind::MaxSign, cat({good_ed, max_tail})));
}

TEST(SigningKey, RefusesWrongSecretLengthsAndKinds) {
  struct Case {
    std::uint8_t kind;
    std::size_t len;
  };
  // The accepted lengths are 160 for kind 5, 64 for kind 3 and 32 for kind 0. Kinds 1, 2, 4 and 6
  // get 32 bytes, a length that would suit Ed25519, so the kind alone must refuse them.
  const Case cases[] = {{5, 159}, {5, 161}, {5, 64}, {3, 160}, {3, 63}, {3, 65}, {0, 31}, {0, 33}, {0, 64},
                        {1, 32},  {2, 32},  {4, 32}, {6, 32},  {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.len));
    auto k = SigningKey::from_secret_bytes(c.kind, Bytes(c.len, 7));
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind(), Kind::InvalidKey);
  }
}

// The hybrid form composes the two standard keys: its wire bytes are the Ed25519 key of the
// first seed followed by the ML-DSA-65 key of the second (both known answers).
TEST(SigningKey, HybridComposesKnownKeys) {
  const Bytes ed_seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // This seed is used twice, once alone for a plain ML-DSA-65 key and once as the second half of
  // the hybrid secret, so the two public keys can be compared.
  const Bytes ml_seed(32, 0x2a);
  auto ml = ml_dsa::PrivateKey::from_seed(ml_dsa::ParamSet::MlDsa65, ml_seed);
  ASSERT_TRUE(ml);

  auto sk = SigningKey::from_secret_bytes(kind::HybridSign, cat({ed_seed, ml_seed}));
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->form(), SigningForm::Hybrid);
  EXPECT_EQ(sk->kind_code(), 3);
  EXPECT_EQ(to_bytes(sk->to_secret_bytes()), cat({ed_seed, ml_seed}));
  auto vk = sk->verifying_key();
  const Bytes wire = vk.to_vec();
  ASSERT_EQ(wire.size(), 1984u);
  EXPECT_EQ(wire, cat({unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), to_bytes(ml->public_key())}));
  EXPECT_EQ(vk.key_id(), key_id(3, wire));
  EXPECT_EQ(vk.fingerprint(), key_fingerprint(3, wire));
  // The kind goes into the id along with the wire bytes, so equal bytes under another kind name a
  // different key.
  EXPECT_NE(vk.key_id(), key_id(0, wire));

  // The same key from the seeds directly, and read back from its wire bytes.
  auto again = SigningKey::hybrid_from_seeds(std::span<const std::uint8_t, 32>(ed_seed.data(), 32),
                                             std::span<const std::uint8_t, 32>(ml_seed.data(), 32));
  EXPECT_EQ(again.verifying_key(), vk);
  auto read = VerifyingKey::from_kind_bytes(3, wire);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, vk);

  // One length for either flag, fresh randomness each time, Ed25519 part deterministic, and the
  // post-quantum part signs the caller's bytes under "KYV-1H".
  const Bytes msg = {};
  auto s1 = sk->sign_raw(msg, false), s2 = sk->sign_raw(msg, true);
  ASSERT_TRUE(s1 && s2);
  // 64 bytes of Ed25519 and 3309 of ML-DSA-65.
  ASSERT_EQ(s1->size(), 3373u);
  ASSERT_EQ(s2->size(), 3373u);
  EXPECT_NE(*s1, *s2);
  // The message is empty and the Ed25519 seed is the first RFC 8032 one, so this part must equal
  // that vector's signature.
  EXPECT_EQ(Bytes(s1->begin(), s1->begin() + 64),
            unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
                  "5f0595bbe24655141438e7a100b"));
  // The second part is checked with the ML-DSA code alone, starting at offset 64, which fixes both
  // the split point and the context string.
  auto ml_pub = ml_dsa::PublicKey::decode(ml_dsa::ParamSet::MlDsa65, ml->public_key());
  EXPECT_TRUE(ml_pub->verify(msg, kyv_base::as_bytes("KYV-1H"), kyv_base::ByteView(*s1).subspan(64)));
  // Tries each signature with either flag, four combinations, because the hybrid form has no
  // separate short version.
  for (const auto& s : {*s1, *s2})
    for (bool flag : {false, true}) EXPECT_TRUE(verifies(*read, msg, s, flag));

  // A flipped byte in either part, or a wrong length, is refused.
  for (std::size_t pos : {std::size_t(0), std::size_t(63), std::size_t(64), std::size_t(2000), std::size_t(3372)}) {
    // Offsets 0 and 63 are the ends of the Ed25519 part; 64, 2000 and 3372 are the start, inside
    // and end of the ML-DSA part. Both parts must hold, so any one change is enough to refuse.
    Bytes bad = *s1;
    bad[pos] ^= 1;
    EXPECT_FALSE(verifies(vk, msg, bad, false)) << pos;
  }
  Bytes longer = *s1;
  longer.push_back(0);
  EXPECT_FALSE(verifies(vk, msg, longer, false));
  EXPECT_FALSE(verifies(vk, msg, Bytes(s1->begin(), s1->end() - 1), false));
  EXPECT_FALSE(verifies(vk, {1}, *s1, false));
}

// A full max signature put together from independent parts: the SLH-DSA part is a generated
// vector over "KYV-2", the ML-DSA-87 part is made with the ML-DSA code directly.
TEST(SigningKey, MaxComposesKnownParts) {
  KYV_VECTOR_OR_SKIP(j, "slh-dsa-sha2-256s-generated.json");
  const auto& t = j["testGroups"][0]["tests"][1];
  // The case is picked by position, so its number and context are pinned here; a reordered file
  // would otherwise supply a vector for another context.
  ASSERT_EQ(t["tcId"], 2);
  ASSERT_EQ(t["context"], "4b59562d32");  // "KYV-2"
  const Bytes ed_seed(32, 0x11), ml_seed(32, 0x22);
  // Five 32-byte pieces make the 160-byte secret. The SLH-DSA public root is not among them, so it
  // has to be computed when the key is loaded.
  const Bytes secret = cat({ed_seed, ml_seed, unhex(t["skSeed"]), unhex(t["skPrf"]), unhex(t["pkSeed"])});
  auto sk = SigningKey::from_secret_bytes(kind::MaxSign, secret);
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->kind_code(), 5);
  EXPECT_EQ(to_bytes(sk->to_secret_bytes()), secret);
  auto ed = SigningKey::from_secret_bytes(kind::Ed25519, ed_seed);
  auto ml = ml_dsa::PrivateKey::from_seed(ml_dsa::ParamSet::MlDsa87, ml_seed);
  const Bytes wire = sk->verifying_key().to_vec();
  ASSERT_EQ(wire.size(), 2688u);
  // The last 64 bytes must match the vector's public key, which confirms the root computed from
  // the three SLH-DSA seeds.
  EXPECT_EQ(wire, cat({ed->verifying_key().to_vec(), to_bytes(ml->public_key()), unhex(t["pk"])}));

  auto vk = VerifyingKey::from_kind_bytes(kind::MaxSign, wire);
  ASSERT_TRUE(vk);
  const Bytes msg = unhex(t["message"]);
  // The short form is Ed25519 plus ML-DSA-87, 64 + 4627 = 4691 bytes. Zero randomness selects
  // ML-DSA's deterministic signing, so the bytes are the same on each run.
  const Bytes short_sig = cat({ed->sign_raw(msg, false).value(), *ml->sign(msg, kyv_base::as_bytes("KYV-2"), Bytes(32, 0))});
  const Bytes full = cat({short_sig, unhex(t["signature"])});
  // The 29792-byte SLH-DSA signature follows the 4691 bytes of the short form.
  ASSERT_EQ(full.size(), 34483u);
  EXPECT_TRUE(verifies(*vk, msg, full, false));
  // The flag and the form must agree in both directions: a full signature is not cut down to its
  // short prefix, and a short one is not enough where the full form is asked for.
  EXPECT_FALSE(verifies(*vk, msg, full, true));
  EXPECT_TRUE(verifies(*vk, msg, short_sig, true));
  EXPECT_FALSE(verifies(*vk, msg, short_sig, false));
  // 5 lies in the Ed25519 part, 100 and 4690 in the ML-DSA part, 4691 is the first SLH-DSA byte
  // and 34482 the last, so each of the three parts is shown to be checked.
  for (std::size_t pos : {std::size_t(5), std::size_t(100), std::size_t(4690), std::size_t(4691), std::size_t(34482)}) {
    Bytes bad = full;
    bad[pos] ^= 0x80;
    EXPECT_FALSE(verifies(*vk, msg, bad, false)) << pos;
  }
}

TEST(SigningKey, MaxGenerateSignVerify) {
  const SigningKey& sk = max_key();
  EXPECT_EQ(sk.form(), SigningForm::Max);
  auto secret = sk.to_secret_bytes();
  ASSERT_EQ(secret.size(), 160u);
  // Reading the secret back has to give the same public key, or stored keys would stop matching
  // signatures already made.
  auto reloaded = SigningKey::from_secret_bytes(kind::MaxSign, secret);
  ASSERT_TRUE(reloaded);
  const VerifyingKey vk = sk.verifying_key();
  EXPECT_EQ(reloaded->verifying_key(), vk);
  EXPECT_EQ(vk.to_vec().size(), 2688u);
  VerifyingKey copy = vk;  // copies keep verifying
  const Bytes msg = {'h', 'e', 'a', 'd', 'e', 'r'};

  // Signs twice in the short form, which leaves out the slow SLH-DSA part; the two results differ
  // because of fresh randomness.
  auto s1 = sk.sign_raw(msg, true), s2 = sk.sign_raw(msg, true);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 4691u);
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(verifies(copy, msg, *s1, true));
  EXPECT_FALSE(verifies(copy, msg, *s1, false));

  auto full = sk.sign_raw(msg, false);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 34483u);
  EXPECT_TRUE(verifies(vk, msg, *full, false));
  EXPECT_FALSE(verifies(vk, msg, *full, true));
  // The full form's prefix is itself a valid short signature; the full form only with its tail.
  EXPECT_TRUE(verifies(vk, msg, Bytes(full->begin(), full->begin() + 4691), true));
  // Same key and signature with an empty message, so only the change of message causes the
  // refusal.
  EXPECT_FALSE(verifies(vk, {}, *full, false));
  // Another max key does not accept it.
  auto other = SigningKey::from_secret_bytes(kind::MaxSign, Bytes(160, 3));
  ASSERT_TRUE(other);
  // Both forms are tried under the other key, each with its matching flag, so the form cannot be
  // the reason for the refusal.
  EXPECT_FALSE(verifies(other->verifying_key(), msg, *full, false));
  EXPECT_FALSE(verifies(other->verifying_key(), msg, *s1, true));
}

TEST(SigningKey, SlhSignRefusesWrongSizes) {
  // The right sizes are 128 bytes of secret key and 32 of randomness, and each pair breaks just
  // one of them. Naming std::pair on the first element fixes the type for the bare braces after
  // it.
  for (auto [sk_len, rnd_len] : {std::pair{127, 32}, {129, 32}, {128, 31}, {128, 0}}) {
    auto r = slh_sign(Bytes(sk_len, 0), {}, Bytes(rnd_len, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Encryption);
    // A wrong key size and wrong randomness give the same error, so the message does not tell them
    // apart.
    EXPECT_EQ(r.error().message(), "encryption failed");
  }
}
