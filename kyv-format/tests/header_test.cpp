/*
 * Checks the header codec from both sides, together with the suite rules and the fixed 16-byte
 * prelude in front of the header. Decoder cases start from the fields of a valid sample, change
 * one thing, join the fields again and compare the error text. Encoder and semantic cases change a
 * Header object instead. Because the exact message is compared, a case also pins which check runs
 * first when an input breaks several rules. Adding or moving a check can therefore change the
 * expected text of cases that look unrelated.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "format_fixtures.hpp"
#include "kyv_format/header.hpp"

using namespace fixtures;
namespace tag = kyv_format::header::tag;
using kyv_format::check_suite_layout;
using kyv_format::error::FormatError;
using kyv_format::header::Prelude;
using kyv_format::header::UnknownField;
namespace suite_id = kyv_format::suite_id;

namespace {

// Folds success into the text "ok", so one string comparison covers both accepted and refused
// areas.
std::string decode_error(const Bytes& area) {
  auto h = Header::decode(area);
  return h ? std::string("ok") : h.error().message();
}

// One V2 envelope on the wire.
Bytes v2_env(std::uint8_t role, std::uint16_t ek_len, std::uint16_t ct_len, std::size_t ek_have, std::size_t ct_have) {
  // The order is role, 16-byte key id, key length, key, ciphertext length, ciphertext. The
  // announced lengths and the bytes really written are separate arguments, so a case can announce
  // 48 bytes and supply 47.
  Bytes b{role};
  b.insert(b.end(), 16, 0xAA);
  kyv_base::put_le16(b, ek_len);
  b.insert(b.end(), ek_have, 0xEE);
  kyv_base::put_le16(b, ct_len);
  b.insert(b.end(), ct_have, 0xCC);
  return b;
}

// n is written as given and need not match the number of envelopes in rest, which the count cases
// rely on.
Bytes with_count(std::uint8_t n, Bytes rest) {
  rest.insert(rest.begin(), n);
  return rest;
}

}  // namespace

TEST(Header, UnknownNonCriticalFieldIsKeptAndReencodedByteForByte) {
  auto fs = sample_fields();
  // Both inserts go to the front, so the later one, 0x0001, ends up before 0x0100 and the tags
  // still rise towards the sample's first tag, 0x8001. In the other order the area would be
  // refused as out of order.
  fs.insert(fs.begin(), RawField{0x0100, {'h', 'i'}});
  fs.insert(fs.begin(), RawField{0x0001, {}});
  const Bytes area = join(fs);
  auto h = Header::decode(area);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->unknown_fields.size(), 2u);
  EXPECT_EQ(h->unknown_fields[1], (UnknownField{0x0100, {'h', 'i'}}));
  // Comparing with the input area shows that even the empty field 0x0001 survives decoding and
  // encoding.
  EXPECT_EQ(h->encode().value(), area);
}

TEST(Header, FullHeaderRoundTrips) {
  Header h = sample(suite_id::Max);
  // One second after created_at is the earliest expiry the rules accept.
  h.expires_at = h.created_at + 1;
  h.recipients = {id("globex"), id("initech"), id("umbrella")};
  // Each listed recipient needs its own recipient envelope. The sample brings one, with key byte
  // 2, so two more are added for three recipients.
  h.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 3, 1665));
  h.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 4, 1665));
  h.view_only = true;
  // Unknown fields given out of order come back sorted by tag.
  h.unknown_fields = {{0x0200, {1}}, {0x0010, {2, 3}}};
  auto area = h.encode();
  ASSERT_TRUE(area) << area.error().message();
  auto back = Header::decode(*area);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->unknown_fields, (std::vector<UnknownField>{{0x0010, {2, 3}}, {0x0200, {1}}}));
  // Equality takes the order of unknown fields into account. The sorted order was checked just
  // above, so the original list is put back to compare everything else.
  back->unknown_fields = h.unknown_fields;
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(check_suite_layout(suite_id::Max, *back));
  // view_only raises the minor version to 4; the recipient list alone would leave it at 3 for this
  // suite.
  EXPECT_EQ(Prelude::minor_for(suite_id::Max, h), 4);
  // Three envelopes have the recipient role, with key bytes 2, 3 and 4, and the lookup by role
  // gives the first of them.
  EXPECT_EQ(back->envelope(EnvelopeRole::Recipient)->key_id[0], 2);
  kyv_format::header::KeyId k4;
  k4.fill(4);
  // Index 0 is the service envelope and 1 to 3 are the recipients, so key byte 4 sits at index 3.
  // Comparing addresses shows that the result points into the header itself and lives no longer
  // than it does.
  EXPECT_EQ(back->recipient_envelope(k4), &back->key_envelopes[3]);
  k4.fill(1);  // the service envelope's id is no recipient's
  EXPECT_EQ(back->recipient_envelope(k4), nullptr);
}

TEST(Header, EncodingIsExact) {
  // The first fields of the sample as the decoder demands them: tag, length, value, little-endian.
  const Bytes area = sample().encode().value();
  // created_at is 1700000000, or 0x6553F100, which gives the bytes 00 F1 53 65 and four zero bytes
  // in its 8-byte little-endian value.
  const Bytes head = {0x01, 0x80, 16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      0x02, 0x80, 8,  0, 0, 0, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0,
                      0x04, 0x80, 4,  0, 0, 0, 'a', 'c', 'm', 'e'};
  ASSERT_GE(area.size(), head.size());
  EXPECT_EQ(Bytes(area.begin(), area.begin() + head.size()), head);
  auto fs = split(area);
  // The twelve tags are the fields the sample sets. expires_at, recipients and view_only are unset
  // there and leave no field behind, not even an empty one.
  std::vector<std::uint16_t> tags;
  for (auto& f : fs) tags.push_back(f.tag);
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{0x8001, 0x8002, 0x8004, 0x8005, 0x8006, 0x8007, 0x8008, 0x8009,
                                              0x800A, 0x800B, 0x800C, 0x800D}));
  // V1 list: count, then role, key id, 32-byte key, 2-byte ciphertext length, ciphertext.
  const auto& envs = find(fs, tag::KeyEnvelopesV1)->value;
  // One envelope takes 99 bytes, so the list is 1 + 2 * 99 = 199 bytes long.
  ASSERT_EQ(envs.size(), 1 + 2 * (1 + 16 + 32 + 2 + 48));
  EXPECT_EQ(envs[0], 2);
  EXPECT_EQ(envs[1], 1);
  // Index 50 comes after the count, 17 bytes of role and key id, and the 32-byte key. It holds the
  // low byte of the ciphertext length, and index 51 the high byte.
  EXPECT_EQ(envs[1 + 17 + 32], 48);
  EXPECT_EQ(envs[1 + 17 + 32 + 1], 0);
}

// Each case turns the valid sample fields into an area with one planned defect. The helpers return
// a change to be applied later, so the table can be written before any field list exists.
TEST(Header, DecodeRefusals) {
  using Mut = std::function<void(std::vector<RawField>&)>;
  // The tag must be among the sample's fields, because the found field is written to straight
  // away. Use add for fields the sample lacks, such as expires_at.
  const auto set = [](std::uint16_t t, Bytes v) -> Mut {
    return [t, v](std::vector<RawField>& fs) { find(fs, t)->value = v; };
  };
  const auto drop = [](std::uint16_t t) -> Mut {
    return [t](std::vector<RawField>& fs) { std::erase_if(fs, [t](const RawField& f) { return f.tag == t; }); };
  };
  // Inserts before the first field whose tag is not lower than t. Order is kept, so the case fails
  // on the value and not on an out-of-order tag.
  const auto add = [](std::uint16_t t, Bytes v) -> Mut {
    return [t, v](std::vector<RawField>& fs) {
      auto it = fs.begin();
      while (it != fs.end() && it->tag < t) ++it;
      fs.insert(it, RawField{t, v});
    };
  };
  // Removes the V1 list before adding the V2 one, since an area with both is refused before the V2
  // list's own contents are reported.
  const auto v1_to_v2 = [](Bytes list) -> Mut {
    return [list](std::vector<RawField>& fs) {
      std::erase_if(fs, [](const RawField& f) { return f.tag == tag::KeyEnvelopesV1; });
      auto it = fs.begin();
      while (it != fs.end() && it->tag < tag::KeyEnvelopesV2) ++it;
      fs.insert(it, RawField{tag::KeyEnvelopesV2, list});
    };
  };
  // A complete envelope without the leading count. The case with both layouts uses it bare, and
  // the others put a count in front through with_count.
  const Bytes good_v2 = v2_env(1, 5, 48, 5, 48);
  // Announces two entries. The first is complete, but the second gives a length of 4 and only
  // three bytes follow.
  const Bytes recips = {2, 6, 'g', 'l', 'o', 'b', 'e', 'x', 4, 'i', 'n', 'i'};

  struct Case {
    const char* name;
    Mut mut;
    std::string want;
  };
  // In the swapped and duplicated cases the message names the field where the order breaks.
  // Swapping indices 3 and 4 puts 0x8006 before 0x8005, so 0x8005 is reported. A chunk size of 63
  // is below the minimum of 64 but gets the same message as one above the maximum. The last row
  // breaks a rule of meaning and not of framing, which shows that decode applies those rules as
  // well.
  const Case cases[] = {
      {"unknown critical tag", add(0x8011, {}), "unknown critical header field 0x8011"},
      {"out of order", [](auto& fs) { std::swap(fs[3], fs[4]); },
       "header fields are duplicated or out of order (tag 0x8005)"},
      {"duplicate", [](auto& fs) { fs.insert(fs.begin() + 2, fs[1]); },
       "header fields are duplicated or out of order (tag 0x8002)"},
      {"65 fields",
       [](auto& fs) {
         // Tags 1 to 53 go in at index t - 1, in front of the sample's 12 fields, which makes 65
         // fields in rising order. Only the count is then wrong.
         for (std::uint16_t t = 1; fs.size() < 65; ++t) fs.insert(fs.begin() + t - 1, RawField{t, {}});
       },
       "field count exceeds the limit of 64"},
      {"artifact_id length", set(tag::ArtifactId, Bytes(15)), "malformed artifact_id"},
      {"created_at length", set(tag::CreatedAt, Bytes(7)), "malformed created_at"},
      {"expires_at length", add(tag::ExpiresAt, Bytes(9)), "malformed expires_at"},
      {"sender_org", set(tag::SenderOrg, {'A'}), "invalid identifier in sender_org"},
      {"sender_key_id length", set(tag::SenderKeyId, Bytes(17)), "malformed sender_key_id"},
      {"recipient_org", set(tag::RecipientOrg, {}), "invalid identifier in recipient_org"},
      {"service_id", set(tag::ServiceId, {'-'}), "invalid identifier in service_id"},
      {"policy_ref", set(tag::PolicyRef, {'a', ' '}), "invalid identifier in policy_ref"},
      {"chunk_size length", set(tag::ChunkSize, Bytes(8)), "malformed chunk_size"},
      {"nonce_prefix length", set(tag::NoncePrefix, Bytes(8)), "malformed nonce_prefix"},
      {"key_commitment length", set(tag::KeyCommitment, Bytes(31)), "malformed key_commitment"},
      {"both layouts", add(tag::KeyEnvelopesV2, good_v2), "malformed both key envelope layouts"},
      {"empty envelope list", set(tag::KeyEnvelopesV1, {}), "malformed key envelopes"},
      {"envelope count 0", set(tag::KeyEnvelopesV1, {0}), "envelope count exceeds the limit of 16"},
      {"envelope count 17", set(tag::KeyEnvelopesV1, {17}), "envelope count exceeds the limit of 16"},
      {"envelope role", v1_to_v2(with_count(1, v2_env(3, 5, 48, 5, 48))), "malformed key envelope role"},
      {"ek length 0", v1_to_v2(with_count(1, v2_env(1, 0, 48, 0, 48))),
       "malformed key envelope encapsulated key length"},
      // The announced lengths are judged before the (absent) bytes they announce.
      {"ek length 2049", v1_to_v2(with_count(1, v2_env(1, 2049, 48, 0, 0))),
       "malformed key envelope encapsulated key length"},
      {"ct length 0", v1_to_v2(with_count(1, v2_env(1, 5, 0, 5, 0))), "malformed key envelope ciphertext length"},
      {"ct length 1025", v1_to_v2(with_count(1, v2_env(1, 5, 1025, 5, 0))),
       "malformed key envelope ciphertext length"},
      {"list ends inside envelope", v1_to_v2(with_count(1, v2_env(1, 5, 48, 5, 47))), "malformed key envelopes"},
      {"list with fewer envelopes than counted", v1_to_v2(with_count(2, good_v2)), "malformed key envelopes"},
      {"list with bytes after the envelopes",
       [&](auto& fs) { v1_to_v2(with_count(1, good_v2))(fs); find(fs, tag::KeyEnvelopesV2)->value.push_back(0); },
       "malformed key envelopes"},
      {"manifest 65553", set(tag::EncryptedManifest, Bytes(65553)), "encrypted manifest exceeds the limit of 65552"},
      {"manifest 15", set(tag::EncryptedManifest, Bytes(15)), "malformed encrypted manifest length"},
      {"view_only not empty", add(tag::ViewOnly, {0}), "malformed view_only (must be empty)"},
      {"recipients empty", add(tag::Recipients, {}), "malformed recipients"},
      {"recipient count 1", add(tag::Recipients, {1, 1, 'a'}), "recipient count exceeds the limit of 15"},
      {"recipient count 16", add(tag::Recipients, {16}), "recipient count exceeds the limit of 15"},
      {"recipients only count", add(tag::Recipients, {2}), "malformed recipients"},
      {"recipients ends inside entry", add(tag::Recipients, recips), "malformed recipients"},
      {"recipients trailing",
       add(tag::Recipients, {2, 1, 'a', 1, 'b', 0}), "malformed recipients"},
      {"recipients empty entry", add(tag::Recipients, {2, 0, 1, 'b'}), "invalid identifier in recipients"},
      {"recipients bad entry", add(tag::Recipients, {2, 1, 'a', 1, 'B'}), "invalid identifier in recipients"},
      {"missing created_at", drop(tag::CreatedAt), "required header field missing: created_at"},
      {"missing artifact_id", drop(tag::ArtifactId), "required header field missing: artifact_id"},
      {"missing sender_org", drop(tag::SenderOrg), "required header field missing: sender_org"},
      {"missing sender_key_id", drop(tag::SenderKeyId), "required header field missing: sender_key_id"},
      {"missing recipient_org", drop(tag::RecipientOrg), "required header field missing: recipient_org"},
      {"missing service_id", drop(tag::ServiceId), "required header field missing: service_id"},
      {"missing policy_ref", drop(tag::PolicyRef), "required header field missing: policy_ref"},
      {"missing chunk_size", drop(tag::ChunkSize), "required header field missing: chunk_size"},
      {"missing nonce_prefix", drop(tag::NoncePrefix), "required header field missing: nonce_prefix"},
      {"missing key_commitment", drop(tag::KeyCommitment), "required header field missing: key_commitment"},
      {"missing envelopes", drop(tag::KeyEnvelopesV1), "required header field missing: key_envelopes"},
      {"missing manifest", drop(tag::EncryptedManifest), "required header field missing: encrypted_manifest"},
      {"semantics run after decode", set(tag::ChunkSize, {63, 0, 0, 0}), "chunk size exceeds the limit of 16777216"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh field list, so changes do not add up from row to row.
    auto fs = sample_fields();
    c.mut(fs);
    EXPECT_EQ(decode_error(join(fs)), c.want) << c.name;
  }
}

TEST(Header, FramingRefusalsAndLimitsBeforeBytes) {
  const Bytes area = sample().encode().value();
  // With several required fields absent, artifact_id is the one reported.
  EXPECT_EQ(decode_error({}), "required header field missing: artifact_id");
  // Fewer than 6 bytes left for a field prefix.
  Bytes short_prefix = area;
  // Five bytes hold the tag 0x9000 and only three of the four length bytes. The error is about
  // framing and not about an unknown critical tag, so the whole prefix must be there before the
  // tag is judged.
  short_prefix.insert(short_prefix.end(), {0x00, 0x90, 0, 0, 0});
  EXPECT_EQ(decode_error(short_prefix), "malformed header");
  // A value running past the end.
  Bytes past = area;
  // The last field now announces one byte more than the area has left.
  past.pop_back();
  EXPECT_EQ(decode_error(past), "malformed header");
  // A value length over 262,144 is refused as such, though the area cannot hold it anyway;
  // the same for a long area that does hold it.
  Bytes big_len;
  // An empty, valid field comes first, so the length limit is tested on a later field and not only
  // at the start of the area.
  put_field(big_len, 0x0001, {});
  kyv_base::put_le16(big_len, 0x0002);
  kyv_base::put_le32(big_len, 262145);
  EXPECT_EQ(decode_error(big_len), "field length exceeds the limit of 262144");
  // Now the area holds exactly the announced 262,145 bytes, which leaves the limit as the only
  // reason to refuse it.
  big_len.resize(big_len.size() + 262145);
  EXPECT_EQ(decode_error(big_len), "field length exceeds the limit of 262144");
  // The field count is judged before the 65th field's prefix is read.
  Bytes many;
  for (std::uint16_t t = 1; t <= 64; ++t) put_field(many, t, {});
  // One byte is too short for a prefix and would give "malformed header" if the prefix were read
  // before the count was checked.
  many.push_back(0xFF);
  EXPECT_EQ(decode_error(many), "field count exceeds the limit of 64");
  // 64 fields (52 unknown and the 12 of the sample) are accepted.
  auto fs = sample_fields();
  for (std::uint16_t t = 1; fs.size() < 64; ++t) fs.insert(fs.begin() + t - 1, RawField{t, {}});
  EXPECT_EQ(decode_error(join(fs)), "ok");
}

TEST(Header, SemanticRules) {
  using Mut = std::function<void(Header&)>;
  // Replaces the whole header, because a recipient list needs layout V2 and the default sample
  // uses V1. Cases that call this must do so before their own change, or that change is lost.
  const auto three_recipients = [](Header& h) {
    h = sample(suite_id::Max);
    h.recipients = {id("globex"), id("initech"), id("umbrella")};
    h.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 3, 1665));
    h.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 4, 1665));
  };
  struct Case {
    const char* name;
    Mut mut;
    std::string want;
  };
  // The size limits here are also enforced on wire input, but the text can differ: a manifest of
  // 65,553 bytes is a malformed length here and an exceeded limit in decode. Several rows break
  // two rules and fix their order. The 17 envelopes are all copies of the service envelope, yet
  // the count is reported and not the duplicate role. A second recipient envelope counts as a
  // duplicate role only while there is no recipient list, whereas a second service envelope is
  // refused even with one.
  const Case cases[] = {
      {"created_at 2^63", [](Header& h) { h.created_at = std::uint64_t(1) << 63; }, "malformed created_at"},
      {"expires_at equal", [](Header& h) { h.expires_at = h.created_at; },
       "malformed expires_at (not after created_at)"},
      {"expires_at 2^63", [](Header& h) { h.expires_at = std::uint64_t(1) << 63; },
       "malformed expires_at (not after created_at)"},
      {"expires_at later", [](Header& h) { h.expires_at = h.created_at + 1; }, "ok"},
      {"chunk size 63", [](Header& h) { h.chunk_size = 63; }, "chunk size exceeds the limit of 16777216"},
      {"chunk size 16777217", [](Header& h) { h.chunk_size = 16777217; }, "chunk size exceeds the limit of 16777216"},
      {"chunk size 64", [](Header& h) { h.chunk_size = 64; }, "ok"},
      {"chunk size 16777216", [](Header& h) { h.chunk_size = 16777216; }, "ok"},
      {"no envelopes", [](Header& h) { h.key_envelopes.clear(); }, "required header field missing: key_envelopes"},
      {"17 envelopes", [](Header& h) { h.key_envelopes.resize(17, h.key_envelopes[0]); },
       "envelope count exceeds the limit of 16"},
      {"two recipient envelopes without list",
       [](Header& h) { h.key_envelopes.push_back(envelope(EnvelopeRole::Recipient, 3, 32)); },
       "malformed key envelopes (duplicate role)"},
      {"V1 key of 31 bytes", [](Header& h) { h.key_envelopes[1].encapsulated_key.pop_back(); },
       "malformed key envelope encapsulated key length"},
      {"ciphertext of 1025 bytes", [](Header& h) { h.key_envelopes[0].ciphertext.resize(1025); },
       "malformed key envelope ciphertext length"},
      {"only a service envelope", [](Header& h) { h.key_envelopes.pop_back(); }, "ok"},
      {"manifest 15", [](Header& h) { h.encrypted_manifest.resize(15); }, "malformed encrypted manifest length"},
      {"manifest 65553", [](Header& h) { h.encrypted_manifest.resize(65553); }, "malformed encrypted manifest length"},
      {"recipients under V1", [](Header& h) { h.recipients = {id("globex"), id("initech")}; },
       "malformed recipients list requires key envelope layout V2"},
      {"three recipients", three_recipients, "ok"},
      {"one recipient", [&](Header& h) { three_recipients(h); h.recipients.erase(h.recipients.begin() + 1, h.recipients.end()); },
       "malformed recipients (fewer than two)"},
      {"16 recipients",
       [&](Header& h) {
         three_recipients(h);
         // Adds r0 to r12 to the three names already there. The envelopes stay at four, so the
         // recipient limit must be checked before envelopes are matched to recipients.
         for (int i = 0; h.recipients.size() < 16; ++i) h.recipients.push_back(id(("r" + std::to_string(i)).c_str()));
       },
       "recipient count exceeds the limit of 15"},
      {"first entry not recipient_org", [&](Header& h) { three_recipients(h); std::swap(h.recipients[0], h.recipients[1]); },
       "malformed recipients (first entry must be recipient_org)"},
      {"repeated entry", [&](Header& h) { three_recipients(h); h.recipients[2] = h.recipients[1]; },
       "malformed recipients (duplicate)"},
      {"two envelopes for three recipients", [&](Header& h) { three_recipients(h); h.key_envelopes.pop_back(); },
       "malformed recipients (one recipient envelope per recipient)"},
      {"recipient envelopes with one key", [&](Header& h) { three_recipients(h); h.key_envelopes[3].key_id.fill(2); },
       "malformed recipient envelopes (duplicate key)"},
      {"second service envelope",
       [&](Header& h) { three_recipients(h); h.key_envelopes.push_back(envelope(EnvelopeRole::Service, 9, 1665)); },
       "malformed key envelopes (duplicate role)"},
      {"V2 key of 2049 bytes with list",
       [&](Header& h) { three_recipients(h); h.key_envelopes[2].encapsulated_key.resize(2049); },
       "malformed key envelope encapsulated key length"},
  };
  for (const auto& c : cases) {
    // The starting point is the V1 sample with one service and one recipient envelope, whose
    // indices 0 and 1 the cases use.
    Header h = sample();
    c.mut(h);
    auto ok = h.check_semantics();
    EXPECT_EQ(ok ? std::string("ok") : ok.error().message(), c.want) << c.name;
    // encode runs the same rules first.
    auto enc = h.encode();
    EXPECT_EQ(enc ? std::string("ok") : enc.error().message(), c.want) << c.name;
  }
}

TEST(Header, EncodeRefusals) {
  struct Case {
    const char* name;
    std::vector<UnknownField> unknown;
    std::string want;
  };
  std::vector<UnknownField> many;
  // 53 unknown fields and the sample's 12 make 65, one over the limit.
  for (std::uint16_t t = 1; t <= 53; ++t) many.push_back({t, {}});
  std::vector<UnknownField> huge;
  // Each value is exactly at the field limit. The four together are 1,048,576 bytes, so they fill
  // the area limit by themselves and the prefixes and sample fields push it over.
  for (std::uint16_t t = 1; t <= 4; ++t) huge.push_back({t, Bytes(262144)});
  // Encoding sorts unknown fields, so their order in the list is not an error, but a repeated tag
  // is still found.
  const Case cases[] = {
      {"critical unknown", {{0x8020, {}}}, "unknown critical header field 0x8020"},
      {"repeated unknown tag", {{0x0005, {1}}, {0x0005, {2}}}, "header fields are duplicated or out of order (tag 0x0005)"},
      {"65 fields", many, "field count exceeds the limit of 64"},
      {"value over 262144", {{0x0001, Bytes(262145)}}, "field length exceeds the limit of 262144"},
      {"area over 1048576", huge, "header length exceeds the limit of 1048576"},
  };
  for (const auto& c : cases) {
    Header h = sample();
    h.unknown_fields = c.unknown;
    auto enc = h.encode();
    ASSERT_FALSE(enc) << c.name;
    EXPECT_EQ(enc.error().message(), c.want) << c.name;
  }
  // Just under the area limit: four full fields and the sample fit.
  Header h = sample();
  h.unknown_fields = huge;
  // Takes the sample's encoded size and the four 6-byte prefixes off the last value, so the total
  // comes to exactly 1,048,576 bytes, which is still accepted.
  h.unknown_fields.back().value.resize(262144 - sample().encode()->size() - 4 * 6);
  auto enc = h.encode();
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(enc->size(), 1048576u);
  EXPECT_TRUE(Header::decode(*enc));
}

TEST(Header, SuiteLayoutRules) {
  struct Case {
    const char* name;
    std::uint16_t suite;
    Header h;
    std::string want;
  };
  Header view1 = sample();
  view1.view_only = true;
  Header xwing_bad = sample(suite_id::Hybrid);
  // Envelope 1 is one byte too long here, while envelope 0 is one byte short in the Max header
  // below. Between them they show that neither position escapes the size check.
  xwing_bad.key_envelopes[1].encapsulated_key.resize(1121);
  Header max_bad = sample(suite_id::Max);
  max_bad.key_envelopes[0].encapsulated_key.resize(1664);
  // The suite is passed apart from the header, so a header built for one suite can be checked
  // against another. A suite with no layout rule, such as 0x0002, passes. The Max suite given
  // X-Wing keys has the right layout and fails on key size alone.
  const Case cases[] = {
      {"classical V1", suite_id::Classical, sample(), "ok"},
      {"hybrid", suite_id::Hybrid, sample(suite_id::Hybrid), "ok"},
      {"max", suite_id::Max, sample(suite_id::Max), "ok"},
      {"unknown suite passes", 0x0002, sample(), "ok"},
      {"view_only classical", suite_id::Classical, view1, "malformed view_only requires suite 0x0004"},
      {"classical with V2", suite_id::Classical, sample(suite_id::Hybrid),
       "malformed suite 0x0001 requires key envelope layout V1"},
      {"hybrid with V1", suite_id::Hybrid, sample(), "malformed suite 0x0003 requires key envelope layout V2"},
      {"hybrid with 1121", suite_id::Hybrid, xwing_bad, "malformed suite 0x0003 requires X-Wing encapsulated keys"},
      {"max with V1", suite_id::Max, sample(), "malformed suite 0x0004 requires key envelope layout V2"},
      {"max with X-Wing keys", suite_id::Max, sample(suite_id::Hybrid),
       "malformed suite 0x0004 requires MLKEM1024-P384 encapsulated keys"},
      {"max with 1664", suite_id::Max, max_bad, "malformed suite 0x0004 requires MLKEM1024-P384 encapsulated keys"},
  };
  for (const auto& c : cases) {
    auto r = check_suite_layout(c.suite, c.h);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want) << c.name;
  }
}

TEST(Prelude, EncodingMinorVersionAndReadingRules) {
  Header h = sample(suite_id::Max);
  // The minor version is the highest that any feature in use asks for: 0 for the classical suite,
  // 1 for hybrid, 2 for a recipient list, 3 for Max and 4 for view_only.
  EXPECT_EQ(Prelude::minor_for(suite_id::Max, h), 3);
  h.recipients = {id("globex"), id("x")};
  EXPECT_EQ(Prelude::minor_for(suite_id::Max, h), 3);
  EXPECT_EQ(Prelude::minor_for(suite_id::Hybrid, h), 2);
  // Only the number is worked out here. A recipient list with the classical suite gets 2, although
  // the V1 layout that suite requires does not allow such a list.
  EXPECT_EQ(Prelude::minor_for(suite_id::Classical, h), 2);
  h.recipients.clear();
  EXPECT_EQ(Prelude::minor_for(suite_id::Hybrid, h), 1);
  EXPECT_EQ(Prelude::minor_for(suite_id::Classical, h), 0);
  h.view_only = true;
  EXPECT_EQ(Prelude::minor_for(suite_id::Max, h), 4);

  // The arguments are header length, suite, major and minor. On the wire major and minor come
  // first, then the suite and the length, both little-endian, so 0x00012345 ends the prelude as 45
  // 23 01 00.
  const auto p = Prelude::encode(0x00012345, 0x0004, 1, 3);
  const std::array<std::uint8_t, 16> want = {0x89, 'K', 'Y', 'V', 0x0D, 0x0A, 0x1A, 0x0A,
                                             1,    3,   4,   0,   0x45, 0x23, 0x01, 0x00};
  EXPECT_EQ(p, want);
  EXPECT_EQ(Prelude::decode(p).value(), (Prelude{1, 3, 4, 0x12345}));

  auto bad_magic = p;
  bad_magic[3] = 'X';
  EXPECT_EQ(Prelude::decode(bad_magic).error().message(), "not an KYV file (bad magic bytes)");
  // encode writes any version and length it is given, which is how these refused preludes are
  // made.
  EXPECT_EQ(Prelude::decode(Prelude::encode(0, 4, 2, 7)).error().message(), "unsupported KYV format version 2.7");
  EXPECT_EQ(Prelude::decode(Prelude::encode(1048577, 4, 1, 0)).error().message(),
            "header length exceeds the limit of 1048576");
  // The largest header length is accepted, and so are an unknown suite and a high minor version.
  // Major version 1 is what matters at this stage, and the suite is left to later checks.
  EXPECT_TRUE(Prelude::decode(Prelude::encode(1048576, 0x7777, 1, 200)));
}
