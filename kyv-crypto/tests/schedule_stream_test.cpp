// Key schedule, chunk stream, transcript hashing and protocol-context messages. The expected
// values were computed independently (Python hmac/hashlib and the `cryptography` package).
#include <gtest/gtest.h>

#include <set>
#include "kyv_base/codec.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/random.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_crypto/stream.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_testing/vectors.hpp"
#include "test_values.hpp"

using namespace kyv_crypto;
using kyv_base::Bytes;
using kyv_base::hex_encode;
using kyv_testing::unhex;
using schedule::ArtifactKeys;
using schedule::Share;
using suite::Suite;
using Kind = error::CryptoError::Kind;

namespace {

using kyv_crypto_test::share_of;

// Derives keys from a fixed artifact id and two fixed shares, then follows them through the
// commitment check, manifest sealing and the chunk stream, comparing results with constants or
// with bytes assembled by hand. The header hash links the parts: it enters the payload commitment,
// the signature message and the associated data of the chunks. Streams are stateful, so chunks
// must be opened in the order they were sealed and the final one must be seen before finish
// succeeds. Context messages are tested on their own, without keys.
schedule::ArtifactId seq_id() {
  schedule::ArtifactId id;
  // Gives the bytes 00 01 02 up to 0f, which return as the hex tail of the manifest associated
  // data below.
  for (int i = 0; i < 16; ++i) id[i] = std::uint8_t(i);
  return id;
}

// Lets keys, nonces and commitments be compared as text, so a failing expectation prints readable
// hex.
std::string hex(std::span<const std::uint8_t> b) { return hex_encode(kyv_base::ByteView(b.data(), b.size())); }

}  // namespace

TEST(Schedule, DerivesKnownKeysPerSuite) {
  struct Case {
    Suite s;
    const char* payload;
    const char* manifest;
    const char* commitment;
  };
  // Id and shares are the same in each row, yet all the outputs differ, so the suite itself must
  // enter the derivation.
  const Case cases[] = {
      {Suite::Max, "0034f4ada787ec4d1c9e7fff5b1758441d90ce9ab45b5c4e549e2db28f2c1c79",
       "60f835e9f91d6ddf4ebb6c69dfd9a8526a85036c32e55fb14f6338a411a08568",
       "086cd26f691dbef4513226797db606ddae35e1ea8b6b79f12bac37b82a0b9af7"},
      {Suite::Hybrid, "ac2dc4516fd5416046455ceb9455a5e441a4ca7ec59f8d3b8954e4474ed474da",
       "7555f317d38287d85789aa325c197b33478e447018a539842bf2031482409fec",
       "ea8e75526b699a7c714d3654c7199ca043253234fd4037d842ef8e0248179dee"},
      {Suite::Classical, "c25781d52081165a2c2cc40597aad41d13d798f62658d90be99e0d888b351021",
       "e745c99eebc18cc4d151140bda4ae502c08024859307d77c926825a208354f0d",
       "eca1eac4b30fb9124ddb4c103b78d203890a3270f3c6e1c564c22e5cdf3db9ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(suite::suite_id(c.s));
    auto k = ArtifactKeys::derive(c.s, seq_id(), share_of(1), share_of(2));
    EXPECT_EQ(hex(k.payload_key()), c.payload);
    EXPECT_EQ(hex(k.manifest_key()), c.manifest);
    EXPECT_EQ(hex(k.commitment()), c.commitment);
  }
}

TEST(Schedule, ShareOrderMattersAndCommitmentIsCheckedWhole) {
  auto k = ArtifactKeys::derive(Suite::Max, seq_id(), share_of(1), share_of(2));
  // The same two shares in the other order. Were they combined symmetrically, for instance by XOR,
  // both derivations would agree.
  auto swapped = ArtifactKeys::derive(Suite::Max, seq_id(), share_of(2), share_of(1));
  EXPECT_NE(hex(k.payload_key()), hex(swapped.payload_key()));
  EXPECT_NE(hex(k.commitment()), hex(swapped.commitment()));

  Bytes c(k.commitment().begin(), k.commitment().end());
  EXPECT_TRUE(k.check_commitment(c).has_value());
  // Flips one bit in the first and then in the last byte, which catches a comparison that skips
  // either end.
  for (std::size_t pos : {std::size_t(0), std::size_t(31)}) {
    Bytes bad = c;
    bad[pos] ^= 1;
    auto r = k.check_commitment(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "key commitment does not match");
  }
  // The 31 bytes are a correct prefix, so a check that compared only as many bytes as it was given
  // would wrongly accept them.
  EXPECT_FALSE(k.check_commitment(kyv_base::ByteView(c).first(31)).has_value());
}

TEST(Random, DrawsDistinctValuesOfAnyLength) {
  std::set<std::array<std::uint8_t, 16>> seen;
  // A repeat among eight 16-byte values has a chance of about 28 in 2^128, so a smaller set means
  // the source repeats itself.
  for (int i = 0; i < 8; ++i) seen.insert(random_bytes<16>());
  EXPECT_EQ(seen.size(), 8u);
  // Longer than one request of the source: every part is filled.
  Bytes big(1000, 0);
  fill_random_bytes(big);
  // Samples 16 bytes at offsets 0, 250, 500 and 750. The buffer began as zeros, and random data
  // would leave such a window all zero with a chance of only 2^-128.
  for (std::size_t off = 0; off < big.size(); off += 250)
    EXPECT_NE(Bytes(big.begin() + off, big.begin() + off + 16), Bytes(16, 0)) << off;
}

TEST(Transcript, HeaderHashLabelAndLength) {
  Bytes region = {'a', 'b', 'c'};
  auto hh = transcript::header_hash(Suite::Max, region);
  EXPECT_EQ(hex_encode(hh.as_bytes()),
            "9bd415b3f9536c9fb5fca52e39442da3ea4d82c89f3aea561305e99125b4847c54c08e040dff5bdce849ae424b3da1ad88b0b1b6"
            "f0feaf40138e3d1db28e65c6");
  // The hash length depends on the suite: 64 bytes for Max above, 32 for the other two.
  EXPECT_EQ(transcript::header_hash(Suite::Hybrid, region).size(), 32u);
  EXPECT_EQ(transcript::header_hash(Suite::Classical, region).size(), 32u);
  // Hybrid and Classical give the same header hash for the same region, so this value alone does
  // not tell the two suites apart.
  EXPECT_EQ(transcript::header_hash(Suite::Hybrid, region), transcript::header_hash(Suite::Classical, region));
}

TEST(Transcript, PayloadCommitmentCoversRecordPrefix) {
  auto hh = transcript::header_hash(Suite::Max, Bytes{1, 2, 3});
  Bytes ct(80, 0x5a);
  // Each call builds a fresh hasher over the same header hash and ciphertext, so the flag is the
  // only thing that can change the result.
  auto commit = [&](bool fin) {
    transcript::PayloadHasher p(Suite::Max, hh);
    p.update(fin, ct);
    return p.finalize();
  };
  auto a = commit(true);
  // The count is the number of records passed to update, here one.
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.commitment.size(), 64u);
  // Same ciphertext, other flag byte: another commitment.
  EXPECT_NE(a.commitment, commit(false).commitment);

  // Independent digest: label, header hash, flag, LE32 length, ciphertext.
  Bytes in = {'K', 'Y', 'V', '-', '1', ' ', 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0};
  kyv_base::append(in, hh.as_bytes());
  // The flag 1 for a final record, then the length 80 as four little-endian bytes, 50 00 00 00 in
  // hex.
  kyv_base::append(in, Bytes{1, 80, 0, 0, 0});
  kyv_base::append(in, ct);
  // Max uses SHA-512 here. The input is 14 label bytes, 64 of header hash, 5 of record prefix and
  // 80 of ciphertext, 163 in all.
  auto d = hash::sha512(in);
  EXPECT_EQ(a.commitment, Bytes(d.begin(), d.end()));
}

TEST(Transcript, SignatureMessageLayout) {
  auto hh = transcript::header_hash(Suite::Classical, Bytes{9});
  Bytes commitment(32, 0xcc);
  // The count 0x0102 has two different low bytes, so a wrong byte order would show.
  Bytes m = transcript::signature_message(Suite::Classical, hh, 0x0102, commitment);
  Bytes want = suite::label(Suite::Classical, "signature");
  kyv_base::append(want, hh.as_bytes());
  // The count is written as eight little-endian bytes: 0x0102 becomes 02 01 and six zeros.
  kyv_base::append(want, Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0});
  kyv_base::append(want, commitment);
  EXPECT_EQ(m, want);
  // Label 16, header hash 32, count 8 and commitment 32 make 88 bytes. The fixed widths keep the
  // field borders unambiguous.
  EXPECT_EQ(m.size(), 16u + 32 + 8 + 32);
}

TEST(Transcript, ManifestSealsKnownAnswerAndRefusesTampering) {
  auto k = ArtifactKeys::derive(Suite::Max, seq_id(), share_of(1), share_of(2));
  auto aad = transcript::manifest_aad(seq_id());
  // The length 15 is given so that the label's closing zero byte is kept; with the 16 id bytes the
  // associated data has 31.
  EXPECT_EQ(hex(aad), hex_encode(kyv_base::as_bytes(std::string_view("KYV-1 manifest\0", 15))) +
                          "000102030405060708090a0b0c0d0e0f");
  Bytes pt = {'{', '"', 'm', '"', ':', '1', '}'};
  auto ct = transcript::seal_manifest(k, seq_id(), pt);
  ASSERT_TRUE(ct.has_value());
  // 23 bytes: the 7 of the plaintext and a 16-byte tag.
  EXPECT_EQ(hex_encode(*ct), "a69a2683dcef4987dd1f4c3620e6f13860506fae88ef54");
  auto back = transcript::open_manifest(k, seq_id(), *ct);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->begin(), back->end()), pt);

  // The keys stay as derived from the first id, so the one changed bit in the id passed to
  // open_manifest is the only cause of the refusal.
  auto other_id = seq_id();
  other_id[15] ^= 1;
  auto r = transcript::open_manifest(k, other_id, *ct);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Decryption);
}

namespace {

// Fixed inputs shared by the stream tests. Each test declares its own fixture before its
// encryptors and decryptors, so the fixture outlives them.
struct StreamFixture {
  ArtifactKeys keys = ArtifactKeys::derive(Suite::Max, seq_id(), share_of(1), share_of(2));
  stream::NoncePrefix prefix = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
  transcript::HeaderHash hh = transcript::header_hash(Suite::Max, Bytes{'a', 'b', 'c'});
};

}  // namespace

TEST(Stream, NonceLayout) {
  stream::NoncePrefix p = {1, 2, 3, 4, 5, 6, 7};
  // Twelve bytes: the 7-byte prefix, the counter as four big-endian bytes and one byte for the
  // final flag.
  EXPECT_EQ(hex(stream::chunk_nonce(p, 1, false)), "010203040506070000000100");
  // Skipping 14 hex digits drops the 7 prefix bytes and leaves counter and flag.
  EXPECT_EQ(hex(stream::chunk_nonce(p, 1, false)).substr(14), "0000000100");
  // Chunk 0 as final ends in 0000000001 and chunk 1 as non-final in 0000000100, so the flag cannot
  // be confused with a counter step.
  EXPECT_EQ(hex(stream::chunk_nonce(p, 0, true)).substr(14), "0000000001");
  EXPECT_EQ(hex(stream::chunk_nonce(p, 0x01020304, false)).substr(14), "0102030400");
}

TEST(Stream, EncryptsKnownAnswerAndRoundTrips) {
  StreamFixture f;
  stream::StreamEncryptor enc(f.keys, f.prefix, f.hh);
  auto c0 = enc.encrypt_chunk(kyv_base::as_bytes("chunk zero"), false);
  auto c1 = enc.encrypt_chunk(kyv_base::as_bytes("last"), true);
  ASSERT_TRUE(c0 && c1);
  // 26 bytes, the 10 of "chunk zero" plus a 16-byte tag; the last chunk has 4 + 16 = 20.
  EXPECT_EQ(hex_encode(*c0), "6a5afcaec711cd662944ace670ca50afd6b5bfbc29d377af7afb");
  EXPECT_EQ(hex_encode(*c1), "5751602989b531f5bb3ad117cb2e121b8004d48a");

  // After the final chunk even an empty one is refused, so nothing can be appended to a finished
  // stream.
  auto after = enc.encrypt_chunk(Bytes{}, true);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "stream misuse: chunk after final chunk");

  stream::StreamDecryptor dec(f.keys, f.prefix, f.hh);
  auto p0 = dec.decrypt_chunk(*c0, false);
  auto p1 = dec.decrypt_chunk(*c1, true);
  ASSERT_TRUE(p0 && p1);
  EXPECT_EQ(std::string(p0->begin(), p0->end()), "chunk zero");
  EXPECT_EQ(std::string(p1->begin(), p1->end()), "last");
  // This chunk opened a moment ago. Now the closed state is reported as misuse, not as a failed
  // decryption.
  auto extra = dec.decrypt_chunk(*c1, true);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message(), "stream misuse: chunk after final chunk");
  // finish is called on an rvalue, which marks the decryptor as used up. The refused extra chunk
  // has not undone the finished state.
  EXPECT_TRUE(std::move(dec).finish().has_value());
}

TEST(Stream, RefusesWrongFlagPositionAndLeavesStateUnchanged) {
  StreamFixture f;
  stream::StreamEncryptor enc(f.keys, f.prefix, f.hh);
  auto c0 = *enc.encrypt_chunk(Bytes(64, 1), false);
  auto c1 = *enc.encrypt_chunk(Bytes(10, 2), true);

  stream::StreamDecryptor dec(f.keys, f.prefix, f.hh);
  // Wrong final flag, then a chunk moved to another position: both fail authentication.
  auto wrong_flag = dec.decrypt_chunk(c0, true);
  ASSERT_FALSE(wrong_flag.has_value());
  EXPECT_EQ(wrong_flag.error().kind(), Kind::Decryption);
  // c1 was sealed at counter 1 while the decryptor still expects chunk 0, so the nonces differ
  // although the final flag is right.
  auto moved = dec.decrypt_chunk(c1, true);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), Kind::Decryption);
  // The counter feeds the nonce. Had a failure moved it to 1, the genuine first chunk could no
  // longer be opened.
  EXPECT_EQ(dec.counter(), 0u);
  // The failures did not advance the stream: the right chunks still open in order.
  EXPECT_TRUE(dec.decrypt_chunk(c0, false).has_value());
  EXPECT_TRUE(dec.decrypt_chunk(c1, true).has_value());

  // Another header hash (associated data) refuses the chunk.
  auto other_hh = transcript::header_hash(Suite::Max, Bytes{'a', 'b', 'd'});
  // Keys and prefix are unchanged, so only the header hash can make this decryptor refuse c0.
  stream::StreamDecryptor dec2(f.keys, f.prefix, other_hh);
  EXPECT_FALSE(dec2.decrypt_chunk(c0, false).has_value());
  // Too short to hold a tag.
  EXPECT_EQ(dec2.decrypt_chunk(Bytes(15, 0), false).error().kind(), Kind::Decryption);
}

TEST(Stream, FinishNeedsFinalChunk) {
  StreamFixture f;
  stream::StreamEncryptor enc(f.keys, f.prefix, f.hh);
  auto c0 = *enc.encrypt_chunk(Bytes(64, 1), false);
  {
    stream::StreamDecryptor none(f.keys, f.prefix, f.hh);
    auto r = std::move(none).finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stream misuse: stream ended before final chunk");
  }
  // One good chunk is not enough: unless a chunk marked final was opened, finish reports the
  // stream as cut short.
  stream::StreamDecryptor partial(f.keys, f.prefix, f.hh);
  ASSERT_TRUE(partial.decrypt_chunk(c0, false).has_value());
  EXPECT_EQ(std::move(partial).finish().error().message(), "stream misuse: stream ended before final chunk");
}

TEST(Context, MessagesAndLabels) {
  using context::ContextKind;
  // The lengths are written out because a string_view made from a plain literal would stop at the
  // zero byte; "KYV-1 grant" has 11 characters and the zero makes 12.
  const std::pair<ContextKind, std::string_view> labels[] = {
      {ContextKind::Grant, std::string_view("KYV-1 grant\0", 12)},
      {ContextKind::Registry, std::string_view("KYV-1 registry\0", 15)},
      {ContextKind::Service, std::string_view("KYV-1 service\0", 14)},
      {ContextKind::AccountRequest, std::string_view("KYV-1 account request\0", 22)},
      {ContextKind::ReleaseManifest, std::string_view("KYV-1 release manifest\0", 23)},
  };
  for (const auto& [k, l] : labels) {
    EXPECT_EQ(kyv_base::as_chars(context::label(k)), l);
    // Only grants and account requests use the short signature form; any other kind in the table
    // must answer false.
    EXPECT_EQ(context::uses_short_form(k), k == ContextKind::Grant || k == ContextKind::AccountRequest);
  }
  Bytes payload = {'p'};
  auto max = context::message(ContextKind::Registry, keys::kind::MaxSign, payload);
  // For a Max key "KYV-2 " is put in front of the label: 6 + 15 + 1 payload byte = 22. In the
  // literal, \0 ends before p because p is not an octal digit; a payload digit from 0 to 7 there
  // would be read into the escape.
  EXPECT_EQ(kyv_base::as_chars(max), std::string_view("KYV-2 KYV-1 registry\0p", 22));
  auto hybrid = context::message(ContextKind::Registry, keys::kind::HybridSign, payload);
  // A hybrid key gets no extra prefix, so the message is the 15-byte label and the payload, 16
  // bytes.
  EXPECT_EQ(kyv_base::as_chars(hybrid), std::string_view("KYV-1 registry\0p", 16));
}
