// Key envelopes and the release binding.
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "kyv_crypto/envelope.hpp"
#include "kyv_crypto/release.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/vectors.hpp"

using namespace kyv_crypto;
using kyv_base::Bytes;
using kyv_format::ident::Identifier;
using envelope::EnvelopeContext;
using envelope::EnvelopeRole;
using keys::KemSecretKey;
using suite::Suite;
using Kind = error::CryptoError::Kind;

namespace {

// A complete set of context values with a different byte pattern in each id. Tests copy it, change
// one member and call ctx() again, so the rest of the context stays equal.
struct Names {
  schedule::ArtifactId artifact_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  keys::KeyId sender_key_id{0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1,
                            0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9};
  Identifier sender = Identifier::literal("acme");
  Identifier recipient = Identifier::literal("globex");
  Identifier service = Identifier::literal("kyv.service");
  EnvelopeContext ctx() const { return {artifact_id, sender, sender_key_id, recipient, service}; }
};

// The bytes run from 0x40 to 0x5f without repeats, so a shifted or reordered share would not
// compare equal.
schedule::Share test_share() {
  std::array<std::uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = std::uint8_t(0x40 + i);
  return schedule::Share(b);
}

// Picks a test key of the suite: 0 is the recipient, 1 an extra key of the same suite, and any
// other number the service key.
const KemSecretKey& key_of(Suite s, int which = 0) {
  const auto& k = kyv_testing::suite_keys(static_cast<int>(s));
  return which == 0 ? k.recipient : which == 1 ? k.extra1 : k.service;
}

bool same(const schedule::Share& a, const schedule::Share& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

}  // namespace

// Writes the expected info out by hand, because any change in its bytes would make existing
// envelopes impossible to open.
TEST(Envelope, InfoLayout) {
  Names n;
  keys::KeyId env_id;
  env_id.fill(0xee);
  Bytes info = n.ctx().info(Suite::Max, EnvelopeRole::Recipient, env_id);
  Bytes want = suite::label(Suite::Max, "envelope");
  // The role byte: 2 for the recipient, 1 for the service.
  want.push_back(2);
  kyv_base::append(want, n.artifact_id);
  kyv_base::append(want, n.sender_key_id);
  kyv_base::append(want, env_id);
  for (std::string_view id : {"acme", "globex", "kyv.service"}) {
    // One length byte goes before each name, so "acme" becomes 4 and its four letters. Without it,
    // letters could move from one name to the next and leave the info unchanged.
    want.push_back(std::uint8_t(id.size()));
    kyv_base::append(want, kyv_base::as_bytes(id));
  }
  EXPECT_EQ(info, want);
  // The label "KYV-2 envelope" with its zero takes 15 bytes, at index 0 to 14, which puts the role
  // at index 15.
  EXPECT_EQ(n.ctx().info(Suite::Max, EnvelopeRole::Service, env_id)[15], 1);
}

// Seals the same share twice with equal inputs, to check both the round trip and that each
// envelope gets fresh randomness.
TEST(Envelope, SealsAndOpensForEverySuite) {
  Names n;
  // The lengths are those of the encapsulated keys: 32 for X25519, 1088 + 32 = 1120 for ML-KEM-768
  // with X25519, and 1568 + 97 = 1665 for ML-KEM-1024 with an uncompressed P-384 point.
  const std::pair<Suite, std::size_t> cases[] = {{Suite::Classical, 32}, {Suite::Hybrid, 1120}, {Suite::Max, 1665}};
  for (auto [s, enc_len] : cases) {
    SCOPED_TRACE(suite::suite_id(s));
    const auto& k = key_of(s);
    auto a = envelope::seal_share(s, EnvelopeRole::Recipient, k.public_key(), n.ctx(), test_share());
    auto b = envelope::seal_share(s, EnvelopeRole::Recipient, k.public_key(), n.ctx(), test_share());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->encapsulated_key.size(), enc_len);
    // The 32-byte share plus a 16-byte tag.
    EXPECT_EQ(a->ciphertext.size(), 48u);
    EXPECT_NE(a->encapsulated_key, b->encapsulated_key);
    auto opened = envelope::open_share(s, EnvelopeRole::Recipient, k, n.ctx(), a->encapsulated_key, a->ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(same(*opened, test_share()));
  }
}

// Seals once and then opens with a single value changed at a time, so a failure points to that
// value being bound.
TEST(Envelope, BindsEveryContextValue) {
  Names n;
  const Suite s = Suite::Max;
  const auto& k = key_of(s);
  auto sealed = envelope::seal_share(s, EnvelopeRole::Recipient, k.public_key(), n.ctx(), test_share());
  ASSERT_TRUE(sealed.has_value());

  auto open_with = [&](const Names& m, EnvelopeRole role, const KemSecretKey& key) {
    return envelope::open_share(s, role, key, m.ctx(), sealed->encapsulated_key, sealed->ciphertext);
  };
  // The unchanged context must open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(open_with(n, EnvelopeRole::Recipient, k).has_value());

  std::vector<std::pair<const char*, Names>> changed;
  // Five copies of the good values; each line below changes a single field in its own copy.
  for (int i = 0; i < 5; ++i) changed.emplace_back("", n);
  changed[0].first = "artifact id", changed[0].second.artifact_id[15] ^= 1;
  changed[1].first = "sender key id", changed[1].second.sender_key_id[0] ^= 1;
  changed[2].first = "sender", changed[2].second.sender = Identifier::literal("acme2");
  // Dropping the last letter leaves a prefix of the real name, as with the service below, while
  // "acme2" extends one. Both catch a comparison that stops early.
  changed[3].first = "recipient", changed[3].second.recipient = Identifier::literal("globe");
  changed[4].first = "service", changed[4].second.service = Identifier::literal("kyv.servic");
  for (const auto& [what, m] : changed) {
    auto r = open_with(m, EnvelopeRole::Recipient, k);
    ASSERT_FALSE(r.has_value()) << what;
    // The error kind is the same for each changed value, so it does not tell the caller which one
    // differed.
    EXPECT_EQ(r.error().kind(), Kind::EnvelopeOpen) << what;
  }
  // Another role, or another key of the same kind (the envelope key id is in the info).
  EXPECT_EQ(open_with(n, EnvelopeRole::Service, k).error().kind(), Kind::EnvelopeOpen);
  EXPECT_EQ(open_with(n, EnvelopeRole::Recipient, key_of(s, 1)).error().kind(), Kind::EnvelopeOpen);
}

// Sealing to a key of the wrong kind is a caller's mistake and gives the key error, while bad
// input to opening gives the same EnvelopeOpen as a failed decryption.
TEST(Envelope, RefusesWrongKindsAndLengthsBeforeOpening) {
  Names n;
  const auto& max_key = key_of(Suite::Max);
  auto wrong_kind = envelope::seal_share(Suite::Max, EnvelopeRole::Service, key_of(Suite::Hybrid).public_key(),
                                         n.ctx(), test_share());
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().message(), "invalid key encoding");

  auto sealed = *envelope::seal_share(Suite::Max, EnvelopeRole::Service, max_key.public_key(), n.ctx(), test_share());
  auto try_open = [&](Suite s, const KemSecretKey& k, const Bytes& enc, const Bytes& ct) {
    return envelope::open_share(s, EnvelopeRole::Service, k, n.ctx(), enc, ct);
  };
  // One byte below and one above the only valid length, 48.
  Bytes ct47(sealed.ciphertext.begin(), sealed.ciphertext.end() - 1);
  Bytes ct49 = sealed.ciphertext;
  ct49.push_back(0);
  Bytes enc_short(sealed.encapsulated_key.begin(), sealed.encapsulated_key.end() - 1);
  // The calls run while the table is built; the loop only reads their results. The fourth case has
  // a key that fits the suite but an envelope of 1665 bytes where Hybrid has 1120. The fifth has a
  // key that does not fit the suite it is used with.
  const std::pair<const char*, std::expected<schedule::Share, error::CryptoError>> cases[] = {
      {"47-byte ciphertext", try_open(Suite::Max, max_key, sealed.encapsulated_key, ct47)},
      {"49-byte ciphertext", try_open(Suite::Max, max_key, sealed.encapsulated_key, ct49)},
      {"short encapsulated key", try_open(Suite::Max, max_key, enc_short, sealed.ciphertext)},
      {"key of another suite", try_open(Suite::Hybrid, key_of(Suite::Hybrid), sealed.encapsulated_key,
                                        sealed.ciphertext)},
      {"suite not the key's", try_open(Suite::Hybrid, max_key, sealed.encapsulated_key, sealed.ciphertext)},
  };
  for (const auto& [what, r] : cases) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind(), Kind::EnvelopeOpen) << what;
  }
}

TEST(Release, NonceBindingKnownAnswerAndSensitivity) {
  // X25519 key 0x11 * 32; SHA-256("KYV-1 oidc\0" || public || nonce 00..0f), computed apart.
  auto x = *KemSecretKey::from_kind_bytes(keys::kind::X25519, Bytes(32, 0x11));
  release::SessionNonce nonce;
  for (int i = 0; i < 16; ++i) nonce[i] = std::uint8_t(i);
  // Checks the public key on its own first, so a wrong key can be told apart from a wrong binding
  // hash.
  EXPECT_EQ(kyv_base::hex_encode(x.public_key().bytes()),
            "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13");
  EXPECT_EQ(release::nonce_binding(x.public_key(), nonce),
            "514873ab3ea5facc973e8fdfb9307c721d0dab031ececc948723d6b5abeb0edb");

  const auto& session = key_of(Suite::Max, 2).public_key();
  auto b = release::nonce_binding(session, nonce);
  // 64 hex digits are 32 bytes, so the binding keeps this length for a Max key too, although that
  // suite hashes with SHA-512 elsewhere.
  EXPECT_EQ(b.size(), 64u);
  EXPECT_EQ(b, release::nonce_binding(session, nonce));
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = nonce;
  other[0] ^= 1;
  EXPECT_NE(b, release::nonce_binding(session, other));
  EXPECT_NE(b, release::nonce_binding(key_of(Suite::Max, 1).public_key(), nonce));
}

// Opens a released share with the right values and then with one input wrong at a time.
TEST(Release, OpensOnlyForItsSessionArtifactAndRole) {
  const auto& session = key_of(Suite::Max, 2);
  schedule::ArtifactId aid{};
  aid[0] = 7;
  release::SessionNonce nonce{};
  nonce[5] = 9;

  // The info is the label, the role, the artifact id, the nonce and the session key id. Its parts
  // after the label have fixed lengths, so it carries no length bytes.
  Bytes info = release::info(EnvelopeRole::Service, aid, nonce, session.public_key());
  Bytes want = suite::label(Suite::Max, "release");
  want.push_back(1);
  kyv_base::append(want, aid);
  kyv_base::append(want, nonce);
  kyv_base::append(want, session.public_key().key_id());
  EXPECT_EQ(info, want);

  // The test plays the releasing side and seals the share straight to the session key under that
  // info.
  auto sealed = *keys::hpke_ops::seal(session.public_key(), info, test_share().bytes());
  auto ok = release::open_released_share(EnvelopeRole::Service, session, aid, nonce, sealed.enc, sealed.ciphertext);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(same(*ok, test_share()));

  // Each variant differs from the good value in one byte, here the first nonce byte going from 0
  // to 1.
  auto other_nonce = nonce;
  other_nonce[0] = 1;
  auto other_aid = aid;
  other_aid[1] = 1;
  Bytes short_ct(sealed.ciphertext.begin(), sealed.ciphertext.end() - 1);
  // The role, nonce, artifact and session key cases make the opener compute a different info, so
  // decryption fails. The last case cuts one byte from the ciphertext instead.
  const std::pair<const char*, std::expected<schedule::Share, error::CryptoError>> cases[] = {
      {"role", release::open_released_share(EnvelopeRole::Recipient, session, aid, nonce, sealed.enc,
                                            sealed.ciphertext)},
      {"nonce", release::open_released_share(EnvelopeRole::Service, session, aid, other_nonce, sealed.enc,
                                             sealed.ciphertext)},
      {"artifact", release::open_released_share(EnvelopeRole::Service, session, other_aid, nonce, sealed.enc,
                                                sealed.ciphertext)},
      {"session key", release::open_released_share(EnvelopeRole::Service, key_of(Suite::Max, 1), aid, nonce,
                                                   sealed.enc, sealed.ciphertext)},
      {"47-byte ciphertext",
       release::open_released_share(EnvelopeRole::Service, session, aid, nonce, sealed.enc, short_ct)},
  };
  for (const auto& [what, r] : cases) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind(), Kind::EnvelopeOpen) << what;
  }
}
