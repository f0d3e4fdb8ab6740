/*
 * Builds headers that meet the format's rules and takes their encoded form apart, so that a test
 * can damage one field and glue the rest back together. The path runs from a sample header to its
 * encoded area, to a list of tag and value pairs, and back to an area. The rebuilt area holds
 * whatever the list holds, in list order, so the test decides which rule is broken.
 */
#pragma once
// Small valid headers and raw field surgery for the format tests.
#include <cstdint>
#include <vector>
#include "kyv_base/bytes.hpp"
#include "kyv_base/endian.hpp"
#include "kyv_format/header.hpp"

namespace fixtures {

using kyv_base::Bytes;
using kyv_format::header::EnvelopeLayout;
using kyv_format::header::EnvelopeRole;
using kyv_format::header::Header;
using kyv_format::header::KeyEnvelope;
using kyv_format::ident::Identifier;

inline Identifier id(const char* s) { return Identifier::literal(s); }

// key_byte marks the envelope: 2 gives key id bytes 0x02, encapsulated key bytes 0xE2 and
// ciphertext bytes 0xC2.
inline KeyEnvelope envelope(EnvelopeRole role, std::uint8_t key_byte, std::size_t ek_len) {
  KeyEnvelope e;
  e.role = role;
  e.key_id.fill(key_byte);
  e.encapsulated_key.assign(ek_len, std::uint8_t(0xE0 | key_byte));
  e.ciphertext.assign(48, std::uint8_t(0xC0 | key_byte));
  return e;
}

// A valid header for the suite: layout V1 with 32-byte keys for 0x0001, V2 with the suite's size otherwise.
inline Header sample(std::uint16_t suite = kyv_format::suite_id::Classical, std::uint32_t chunk_size = 64) {
  const bool v1 = suite == kyv_format::suite_id::Classical;
  const std::size_t ek = v1 ? 32 : suite == kyv_format::suite_id::Hybrid ? 1120 : 1665;
  Header h{
      .artifact_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      .created_at = 1700000000,
      .expires_at = std::nullopt,
      .sender_org = id("acme"),
      .sender_key_id = {},
      .recipient_org = id("globex"),
      .recipients = {},
      .service_id = id("kyv.service"),
      .policy_ref = id("default"),
      .chunk_size = chunk_size,
      .nonce_prefix = {7, 7, 7, 7, 7, 7, 7},
      .key_commitment = {},
      .envelope_layout = v1 ? EnvelopeLayout::V1 : EnvelopeLayout::V2,
      .key_envelopes = {envelope(EnvelopeRole::Service, 1, ek), envelope(EnvelopeRole::Recipient, 2, ek)},
      .encrypted_manifest = Bytes(40, 0x4D),
      .view_only = false,
      .unknown_fields = {},
  };
  h.sender_key_id.fill(0x5E);
  h.key_commitment.fill(0xCC);
  return h;
}

struct RawField {
  std::uint16_t tag;
  Bytes value;
};

// Splits a well-formed header area into its fields.
inline std::vector<RawField> split(kyv_base::ByteView area) {
  std::vector<RawField> out;
  std::size_t p = 0;
  while (p < area.size()) {
    const auto t = kyv_base::get_le16(area.data() + p);
    const auto n = kyv_base::get_le32(area.data() + p + 2);
    out.push_back({t, Bytes(area.begin() + p + 6, area.begin() + p + 6 + n)});
    // The prefix is 2 bytes of tag and 4 of length, so a 16-byte value moves p by 22.
    p += 6 + n;
  }
  return out;
}

// Checks neither order, count nor size, which lets tests write areas that Header::encode refuses.
inline void put_field(Bytes& o, std::uint16_t tag, kyv_base::ByteView v) {
  kyv_base::put_le16(o, tag);
  kyv_base::put_le32(o, std::uint32_t(v.size()));
  kyv_base::append(o, v);
}

inline Bytes join(const std::vector<RawField>& fs) {
  Bytes o;
  for (const auto& f : fs) put_field(o, f.tag, f.value);
  return o;
}

inline std::vector<RawField> sample_fields(const Header& h = sample()) { return split(h.encode().value()); }

// Gives the first match, or null if the tag is absent. The pointer goes into fs, so an insert or
// erase makes it stale.
inline RawField* find(std::vector<RawField>& fs, std::uint16_t tag) {
  for (auto& f : fs)
    if (f.tag == tag) return &f;
  return nullptr;
}

}  // namespace fixtures
