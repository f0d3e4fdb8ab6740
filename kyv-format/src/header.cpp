/*
 * Converts a header between the Header struct and its stored form, a run of fields that each hold
 * a tag, a length and a value, and handles the fixed-size prelude in front of it. Decoding
 * collects fields into optionals, demands the required ones and then runs check_semantics;
 * encoding runs the same check first and then gathers, sorts and writes the fields. Rules that
 * also depend on the suite number sit in check_suite_layout, which takes the prelude's suite next
 * to the header.
 */
#include "kyv_format/header.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kyv_base/byte_io.hpp"
#include "kyv_base/try.hpp"

namespace kyv_format {
namespace header {
namespace {

using error::FormatError;
using kyv_base::ByteReader;
using kyv_base::ByteView;
using kyv_base::ByteWriter;
using kyv_base::Bytes;

std::unexpected<FormatError> fail(FormatError e) { return std::unexpected(std::move(e)); }

// A field value that holds exactly one item (N bytes, or one integer), or nullopt.
template <class Read>
auto whole(ByteView v, Read read) -> decltype(read(std::declval<ByteReader&>())) {
  ByteReader r(v);
  auto out = read(r);
  // Bytes left over make the value invalid too: u32_value on five bytes reads four, finds one left
  // and yields nullopt, so callers see one failure for short and long values alike.
  if (!r.at_end()) return std::nullopt;
  return out;
}
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exactly(ByteView v) {
  return whole(v, [](ByteReader& r) { return r.fixed<N>(); });
}
std::optional<std::uint32_t> u32_value(ByteView v) { return whole(v, [](ByteReader& r) { return r.u32le(); }); }
std::optional<std::uint64_t> u64_value(ByteView v) { return whole(v, [](ByteReader& r) { return r.u64le(); }); }

// The value is a count byte, then per envelope a role byte, a 16-byte key id, the encapsulated
// key, and the ciphertext behind a 16-bit length. The layouts differ just in the encapsulated key:
// V1 stores kV1EncapsulatedLen bytes with no length, V2 puts a 16-bit length in front. Which roles
// may repeat is left to check_semantics.
[[nodiscard]]
std::expected<std::vector<KeyEnvelope>, FormatError> decode_envelopes(ByteView value, EnvelopeLayout layout) {
  const auto bad = [] { return fail(FormatError::malformed("key envelopes")); };
  ByteReader r(value);
  const auto count = r.u8();
  if (!count) return bad();
  if (*count == 0 || *count > kMaxEnvelopes) return fail(FormatError::limit_exceeded("envelope count", kMaxEnvelopes));
  std::vector<KeyEnvelope> out;
  out.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    KeyEnvelope env;
    const auto role = r.u8();
    if (!role) return bad();
    // Judged before the cast, so the enum holds one of its two known values.
    if (*role != 1 && *role != 2) return fail(FormatError::malformed("key envelope role"));
    env.role = static_cast<EnvelopeRole>(*role);
    const auto key_id = r.fixed<16>();
    if (!key_id) return bad();
    env.key_id = *key_id;
    std::size_t ek_len = kV1EncapsulatedLen;
    if (layout == EnvelopeLayout::V2) {
      // The length is judged before the bytes it announces.
      const auto n = r.u16le();
      if (!n) return bad();
      ek_len = *n;
      if (ek_len == 0 || ek_len > kMaxEncapsulatedLen)
        return fail(FormatError::malformed("key envelope encapsulated key length"));
    }
    const auto ek = r.bytes(ek_len);
    if (!ek) return bad();
    env.encapsulated_key.assign(ek->begin(), ek->end());
    const auto ct_len = r.u16le();
    if (!ct_len) return bad();
    if (*ct_len == 0 || *ct_len > kMaxEnvelopeCiphertextLen)
      return fail(FormatError::malformed("key envelope ciphertext length"));
    const auto ct = r.bytes(*ct_len);
    if (!ct) return bad();
    env.ciphertext.assign(ct->begin(), ct->end());
    out.push_back(std::move(env));
  }
  if (!r.at_end()) return bad();
  return out;
}

// Reads a count byte and then that many identifiers, each behind its own length byte. Duplicates,
// and the rule that the first entry equals recipient_org, are checked later in check_semantics,
// which can see the other fields.
[[nodiscard]] std::expected<std::vector<ident::Identifier>, FormatError> decode_recipients(ByteView value) {
  const auto bad = [] { return fail(FormatError::malformed("recipients")); };
  ByteReader r(value);
  const auto count = r.u8();
  if (!count) return bad();
  // Both bounds report kMaxRecipients, even when the list is too short.
  if (*count < kMinRecipients || *count > kMaxRecipients)
    return fail(FormatError::limit_exceeded("recipient count", kMaxRecipients));
  std::vector<ident::Identifier> out;
  out.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto entry = r.prefixed_u8();
    if (!entry) return bad();
    KYV_TRY_LET(id, ident::Identifier::from_wire(entry->rest(), "recipients"));
    out.push_back(std::move(id));
  }
  if (!r.at_end()) return bad();
  return out;
}

// Writes the form decode_envelopes reads. It checks nothing itself: the cast of the count to one
// byte and the V1 key written without a length both rely on check_semantics having passed, which
// caps the count and fixes the V1 key size.
void encode_envelopes(ByteWriter& w, const std::vector<KeyEnvelope>& envs, EnvelopeLayout layout) {
  w.u8(std::uint8_t(envs.size()));
  for (const auto& e : envs) {
    w.u8(static_cast<std::uint8_t>(e.role)).bytes(e.key_id);
    if (layout == EnvelopeLayout::V2)
      w.prefixed_u16le([&](ByteWriter& c) { c.bytes(e.encapsulated_key); });
    else
      w.bytes(e.encapsulated_key);
    w.prefixed_u16le([&](ByteWriter& c) { c.bytes(e.ciphertext); });
  }
}

bool ct_len_ok(const KeyEnvelope& e) {
  return !e.ciphertext.empty() && e.ciphertext.size() <= kMaxEnvelopeCiphertextLen;
}
bool ek_len_v2_ok(const KeyEnvelope& e) {
  return !e.encapsulated_key.empty() && e.encapsulated_key.size() <= kMaxEncapsulatedLen;
}

}  // namespace

// ---- prelude

std::array<std::uint8_t, kPreludeLen> Prelude::encode(std::uint32_t header_len, std::uint16_t suite,
                                                      std::uint8_t major, std::uint8_t minor) {
  ByteWriter w(kPreludeLen);
  // Offsets: magic 0 to 7, major 8, minor 9, suite 10, header length 12, the last two
  // little-endian. Suite 0x0003 is stored as 03 00.
  w.bytes(kMagic).u8(major).u8(minor).u16le(suite).u32le(header_len);
  std::array<std::uint8_t, kPreludeLen> p;
  std::memcpy(p.data(), w.view().data(), kPreludeLen);
  return p;
}

std::expected<Prelude, FormatError> Prelude::decode(const std::array<std::uint8_t, kPreludeLen>& b) {
  ByteReader r(b);
  const auto magic = r.fixed<kMagic.size()>();
  // Magic comes first, so a file of another type is reported as BadMagic and not as a strange
  // version or length.
  if (!magic || *magic != kMagic) return fail(FormatError::bad_magic());
  const auto major = r.u8(), minor = r.u8();
  const auto suite = r.u16le();
  const auto header_len = r.u32le();
  // Sixteen bytes hold every field; the check keeps each read judged all the same.
  if (!major || !minor || !suite || !header_len || !r.at_end()) return fail(FormatError::truncated());
  Prelude p;
  p.major = *major;
  p.minor = *minor;
  // The major version must match exactly; the minor is not judged here and is handed to the caller
  // in p.minor.
  if (p.major != kMajorVersion) return fail(FormatError::unsupported_version(p.major, p.minor));
  p.suite = *suite;
  p.header_len = *header_len;
  // Reader::new_ allocates header_len bytes right after this, so the bound has to hold here.
  if (p.header_len > kMaxHeaderLen) return fail(FormatError::limit_exceeded("header length", kMaxHeaderLen));
  return p;
}

// Picks the minor version from the features in use; the first match wins. A Hybrid header with a
// recipients list gives 2 rather than 1, while Max gives 3 or 4 whether or not recipients are
// listed.
std::uint8_t Prelude::minor_for(std::uint16_t suite, const Header& h) noexcept {
  if (suite == suite_id::Max) return h.view_only ? 4 : 3;
  if (!h.recipients.empty()) return 2;
  if (suite == suite_id::Hybrid) return 1;
  return 0;
}

// ---- header

std::expected<Header, FormatError> Header::decode(ByteView area) {
  if (area.empty()) return fail(FormatError::missing_field("artifact_id"));

  // Optionals keep an absent field apart from one whose value is zero; the Header itself is built
  // only once the required ones are known to be present.
  std::optional<std::array<std::uint8_t, 16>> artifact_id;
  std::optional<std::uint64_t> created_at, expires_at;
  std::optional<ident::Identifier> sender_org, recipient_org, service_id, policy_ref;
  std::optional<KeyId> sender_key_id;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::array<std::uint8_t, 7>> nonce_prefix;
  std::optional<std::array<std::uint8_t, 32>> key_commitment;
  std::optional<EnvelopeLayout> layout;
  std::vector<KeyEnvelope> envelopes;
  std::optional<Bytes> manifest;
  std::vector<ident::Identifier> recipients;
  bool view_only = false;
  std::vector<UnknownField> unknown;

  ByteReader r(area);
  std::size_t fields = 0;
  std::uint16_t prev = 0;
  while (!r.at_end()) {
    // Tested before a field is read, so exactly kMaxFields fields pass and one more fails.
    if (fields == kMaxFields) return fail(FormatError::limit_exceeded("field count", kMaxFields));
    const auto t_read = r.u16le();
    const auto len = r.u32le();
    if (!t_read || !len) return fail(FormatError::malformed("header"));
    const std::uint16_t t = *t_read;
    // Length limit and order are judged before the bytes the length announces.
    if (*len > kMaxFieldLen) return fail(FormatError::limit_exceeded("field length", kMaxFieldLen));
    // Strictly rising tags rule out duplicates and leave a set of fields one possible order: 5
    // after 5 fails just like 4 after 5. The first field is exempt because prev starts at 0 and
    // tag 0 would otherwise be refused.
    if (fields > 0 && t <= prev) return fail(FormatError::field_order(t));
    const auto value = r.bytes(*len);
    if (!value) return fail(FormatError::malformed("header"));
    const ByteView v = *value;

    switch (t) {
      case tag::ArtifactId:
        // The assignment inside the test is deliberate: a value of the wrong length leaves the
        // optional empty and so fails. The other fixed-size fields work the same way.
        if (!(artifact_id = exactly<16>(v))) return fail(FormatError::malformed("artifact_id"));
        break;
      case tag::CreatedAt:
        if (!(created_at = u64_value(v))) return fail(FormatError::malformed("created_at"));
        break;
      case tag::ExpiresAt:
        if (!(expires_at = u64_value(v))) return fail(FormatError::malformed("expires_at"));
        break;
      case tag::SenderOrg:
      case tag::RecipientOrg:
      case tag::ServiceId:
      case tag::PolicyRef: {
        // Indexed by distance from tag::SenderOrg. Slot 1 is null because none of the four cases
        // here maps to it; a change to these tag values must be matched in this table.
        static constexpr const char* kNames[] = {"sender_org", nullptr, "recipient_org", "service_id", "policy_ref"};
        KYV_TRY_LET(id, ident::Identifier::from_wire(v, kNames[t - tag::SenderOrg]));
        auto& slot = t == tag::SenderOrg      ? sender_org
                     : t == tag::RecipientOrg ? recipient_org
                     : t == tag::ServiceId    ? service_id
                                              : policy_ref;
        slot.emplace(std::move(id));
        break;
      }
      case tag::SenderKeyId:
        if (!(sender_key_id = exactly<16>(v))) return fail(FormatError::malformed("sender_key_id"));
        break;
      case tag::ChunkSize:
        if (!(chunk_size = u32_value(v))) return fail(FormatError::malformed("chunk_size"));
        break;
      case tag::NoncePrefix:
        if (!(nonce_prefix = exactly<7>(v))) return fail(FormatError::malformed("nonce_prefix"));
        break;
      case tag::KeyCommitment:
        if (!(key_commitment = exactly<32>(v))) return fail(FormatError::malformed("key_commitment"));
        break;
      case tag::KeyEnvelopesV1:
      case tag::KeyEnvelopesV2: {
        // layout doubles as the sign that envelopes were seen. The order rule already stops the
        // same tag from coming twice, so a set layout here means the other layout's field came
        // earlier.
        if (layout) return fail(FormatError::malformed("both key envelope layouts"));
        const auto l = t == tag::KeyEnvelopesV1 ? EnvelopeLayout::V1 : EnvelopeLayout::V2;
        KYV_TRY_LET(envs, decode_envelopes(v, l));
        envelopes = std::move(envs);
        layout = l;
        break;
      }
      case tag::EncryptedManifest:
        if (v.size() > kMaxEncryptedManifest)
          return fail(FormatError::limit_exceeded("encrypted manifest", kMaxEncryptedManifest));
        manifest.emplace(v.begin(), v.end());
        break;
      case tag::Recipients: {
        KYV_TRY_LET(list, decode_recipients(v));
        recipients = std::move(list);
        break;
      }
      case tag::ViewOnly:
        if (!v.empty()) return fail(FormatError::malformed("view_only (must be empty)"));
        view_only = true;
        break;
      default:
        // The critical bit marks fields a reader must understand, so an unknown one fails. Others
        // are kept byte for byte, and encode writes them out again.
        if (t & kCriticalBit) return fail(FormatError::unknown_critical_field(t));
        unknown.push_back(UnknownField{t, Bytes(v.begin(), v.end())});
        break;
    }
    prev = t;
    ++fields;
  }

  // If several fields are missing, the first in this order is reported. expires_at, recipients,
  // view_only and unknown fields are optional and so not tested.
  if (!artifact_id) return fail(FormatError::missing_field("artifact_id"));
  if (!created_at) return fail(FormatError::missing_field("created_at"));
  if (!sender_org) return fail(FormatError::missing_field("sender_org"));
  if (!sender_key_id) return fail(FormatError::missing_field("sender_key_id"));
  if (!recipient_org) return fail(FormatError::missing_field("recipient_org"));
  if (!service_id) return fail(FormatError::missing_field("service_id"));
  if (!policy_ref) return fail(FormatError::missing_field("policy_ref"));
  if (!chunk_size) return fail(FormatError::missing_field("chunk_size"));
  if (!nonce_prefix) return fail(FormatError::missing_field("nonce_prefix"));
  if (!key_commitment) return fail(FormatError::missing_field("key_commitment"));
  if (!layout) return fail(FormatError::missing_field("key_envelopes"));
  if (!manifest) return fail(FormatError::missing_field("encrypted_manifest"));

  Header h{
      .artifact_id = *artifact_id,
      .created_at = *created_at,
      .expires_at = expires_at,
      .sender_org = std::move(*sender_org),
      .sender_key_id = *sender_key_id,
      .recipient_org = std::move(*recipient_org),
      .recipients = std::move(recipients),
      .service_id = std::move(*service_id),
      .policy_ref = std::move(*policy_ref),
      .chunk_size = *chunk_size,
      .nonce_prefix = *nonce_prefix,
      .key_commitment = *key_commitment,
      .envelope_layout = *layout,
      .key_envelopes = std::move(envelopes),
      .encrypted_manifest = std::move(*manifest),
      .view_only = view_only,
      .unknown_fields = std::move(unknown),
  };
  KYV_TRY(h.check_semantics());
  return h;
}

// Holds the rules that span fields or limit their values, without regard to the suite. decode runs
// it last and encode first, so a rule added here binds both directions.
std::expected<void, FormatError> Header::check_semantics() const {
  constexpr std::uint64_t kSignBit = std::uint64_t(1) << 63;
  // Refusing the top bit keeps created_at non-negative in the signed comparison below. An
  // expires_at with that bit set turns negative there and fails as not after created_at; equal
  // times fail too.
  if (created_at >= kSignBit) return fail(FormatError::malformed("created_at"));
  if (expires_at && static_cast<std::int64_t>(*expires_at) <= static_cast<std::int64_t>(created_at))
    return fail(FormatError::malformed("expires_at (not after created_at)"));
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize)
    return fail(FormatError::limit_exceeded("chunk size", kMaxChunkSize));
  if (key_envelopes.empty()) return fail(FormatError::missing_field("key_envelopes"));
  if (key_envelopes.size() > kMaxEnvelopes) return fail(FormatError::limit_exceeded("envelope count", kMaxEnvelopes));

  // With a recipients list, several envelopes may have the Recipient role, one for each entry;
  // without a list, the else branch allows each role once.
  if (!recipients.empty()) {
    if (envelope_layout != EnvelopeLayout::V2)
      return fail(FormatError::malformed("recipients list requires key envelope layout V2"));
    if (recipients.size() < kMinRecipients) return fail(FormatError::malformed("recipients (fewer than two)"));
    if (recipients.size() > kMaxRecipients)
      return fail(FormatError::limit_exceeded("recipient count", kMaxRecipients));
    if (recipients.front() != recipient_org)
      return fail(FormatError::malformed("recipients (first entry must be recipient_org)"));
    for (std::size_t i = 1; i < recipients.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (recipients[i] == recipients[j]) return fail(FormatError::malformed("recipients (duplicate)"));
    // Pointers into key_envelopes, which this const method leaves unchanged. Three recipients need
    // exactly three envelopes with the Recipient role; they are matched by number, as an envelope
    // holds a key id and not a recipient's identifier.
    std::vector<const KeyId*> rids;
    for (const auto& e : key_envelopes)
      if (e.role == EnvelopeRole::Recipient) rids.push_back(&e.key_id);
    if (rids.size() != recipients.size())
      return fail(FormatError::malformed("recipients (one recipient envelope per recipient)"));
    // recipient_envelope finds an envelope by key id, so two equal ids would hide the second.
    for (std::size_t i = 1; i < rids.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (*rids[i] == *rids[j]) return fail(FormatError::malformed("recipient envelopes (duplicate key)"));
    bool service_seen = false;
    for (const auto& e : key_envelopes) {
      if (e.role != EnvelopeRole::Service && e.role != EnvelopeRole::Recipient)
        return fail(FormatError::malformed("key envelope role"));
      if (e.role == EnvelopeRole::Service) {
        if (service_seen) return fail(FormatError::malformed("key envelopes (duplicate role)"));
        service_seen = true;
      }
      if (!ct_len_ok(e)) return fail(FormatError::malformed("key envelope ciphertext length"));
      if (!ek_len_v2_ok(e)) return fail(FormatError::malformed("key envelope encapsulated key length"));
    }
  } else {
    // Indexed by role number 1 or 2, with slot 0 unused; the range test below must come before the
    // index.
    bool seen[3] = {false, false, false};
    for (const auto& e : key_envelopes) {
      const auto r = static_cast<std::uint8_t>(e.role);
      if (r < 1 || r > 2) return fail(FormatError::malformed("key envelope role"));
      if (seen[r]) return fail(FormatError::malformed("key envelopes (duplicate role)"));
      seen[r] = true;
      if (!ct_len_ok(e)) return fail(FormatError::malformed("key envelope ciphertext length"));
      const bool ek_ok = envelope_layout == EnvelopeLayout::V1 ? e.encapsulated_key.size() == kV1EncapsulatedLen
                                                               : ek_len_v2_ok(e);
      if (!ek_ok) return fail(FormatError::malformed("key envelope encapsulated key length"));
    }
  }
  if (encrypted_manifest.size() < kMinEncryptedManifest || encrypted_manifest.size() > kMaxEncryptedManifest)
    return fail(FormatError::malformed("encrypted manifest length"));
  return {};
}

std::expected<Bytes, FormatError> Header::encode() const {
  KYV_TRY(check_semantics());

  struct Field {
    std::uint16_t tag;
    Bytes owned;
    ByteView value;  // into `owned` or into this header
  };
  std::vector<Field> fs;
  fs.reserve(16 + unknown_fields.size());
  // The span stays in use until the final write, so v must refer to storage that outlives fs, such
  // as this header's members.
  const auto view = [&](std::uint16_t t, ByteView v) { fs.push_back(Field{t, {}, v}); };
  const auto own = [&](std::uint16_t t, Bytes b) {
    fs.push_back(Field{t, std::move(b), {}});
  };
  const auto u64 = [](std::uint64_t v) {
    ByteWriter w(8);
    w.u64le(v);
    return std::move(w).finish();
  };

  view(tag::ArtifactId, artifact_id);
  own(tag::CreatedAt, u64(created_at));
  view(tag::SenderOrg, sender_org.bytes());
  view(tag::SenderKeyId, sender_key_id);
  view(tag::RecipientOrg, recipient_org.bytes());
  view(tag::ServiceId, service_id.bytes());
  view(tag::PolicyRef, policy_ref.bytes());
  {
    ByteWriter w(4);
    w.u32le(chunk_size);
    own(tag::ChunkSize, std::move(w).finish());
  }
  view(tag::NoncePrefix, nonce_prefix);
  view(tag::KeyCommitment, key_commitment);
  {
    ByteWriter w;
    encode_envelopes(w, key_envelopes, envelope_layout);
    own(envelope_layout == EnvelopeLayout::V1 ? tag::KeyEnvelopesV1 : tag::KeyEnvelopesV2, std::move(w).finish());
  }
  view(tag::EncryptedManifest, encrypted_manifest);
  if (expires_at) own(tag::ExpiresAt, u64(*expires_at));
  if (!recipients.empty()) {
    ByteWriter w;
    w.u8(std::uint8_t(recipients.size()));
    for (const auto& r : recipients) w.prefixed_u8([&](ByteWriter& c) { c.bytes(r.bytes()); });
    own(tag::Recipients, std::move(w).finish());
  }
  if (view_only) view(tag::ViewOnly, {});
  for (const auto& u : unknown_fields) {
    if (u.tag & kCriticalBit) return fail(FormatError::unknown_critical_field(u.tag));
    view(u.tag, u.value);
  }
  // Owned values get their spans only now, when the bytes have reached their place in fs; fields
  // made by view have an empty owned and keep theirs. The sort below moves whole Fields and relies
  // on a moved Bytes keeping its buffer.
  for (auto& f : fs)
    if (!f.owned.empty()) f.value = f.owned;

  // decode demands rising tags, while the pushes above need not follow tag order and unknown tags
  // can fall between known ones. Sorting also brings equal tags together, so comparing neighbours
  // finds an unknown field that reuses a known tag.
  std::stable_sort(fs.begin(), fs.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
  for (std::size_t i = 1; i < fs.size(); ++i)
    if (fs[i].tag == fs[i - 1].tag) return fail(FormatError::field_order(fs[i].tag));
  if (fs.size() > kMaxFields) return fail(FormatError::limit_exceeded("field count", kMaxFields));

  std::size_t total = 0;
  for (const auto& f : fs) {
    if (f.value.size() > kMaxFieldLen) return fail(FormatError::limit_exceeded("field length", kMaxFieldLen));
    // A field costs two tag bytes, four length bytes and its value, so the 16-byte artifact_id
    // takes 22.
    total += kFieldPrefixLen + f.value.size();
  }
  if (total > kMaxHeaderLen) return fail(FormatError::limit_exceeded("header length", kMaxHeaderLen));

  ByteWriter out(total);
  for (const auto& f : fs) out.u16le(f.tag).prefixed_u32le([&](ByteWriter& c) { c.bytes(f.value); });
  return std::move(out).finish();
}

// Returns the first match or null. With a recipients list several envelopes can have the Recipient
// role, and recipient_envelope tells them apart. The pointer leads into key_envelopes, so changing
// that vector can invalidate it.
const KeyEnvelope* Header::envelope(EnvelopeRole role) const noexcept {
  for (const auto& e : key_envelopes)
    if (e.role == role) return &e;
  return nullptr;
}

const KeyEnvelope* Header::recipient_envelope(const KeyId& key_id) const noexcept {
  for (const auto& e : key_envelopes)
    if (e.role == EnvelopeRole::Recipient && e.key_id == key_id) return &e;
  return nullptr;
}

}  // namespace header

// Ties the suite to the envelope layout and key sizes. Reader::new_ calls it after decoding the
// header, Writer::new_ before encoding it.
std::expected<void, error::FormatError> check_suite_layout(std::uint16_t suite, const header::Header& h) {
  using error::FormatError;
  using header::EnvelopeLayout;
  // True for an empty list as well; check_semantics is what demands at least one envelope.
  const auto all_ek = [&](std::size_t n) {
    return std::all_of(h.key_envelopes.begin(), h.key_envelopes.end(),
                       [n](const header::KeyEnvelope& e) { return e.encapsulated_key.size() == n; });
  };
  if (h.view_only && suite != suite_id::Max)
    return std::unexpected(FormatError::malformed("view_only requires suite 0x0004"));
  switch (suite) {
    case suite_id::Classical:
      // No size test is needed for this suite, since check_semantics already fixes the V1 key
      // length.
      if (h.envelope_layout != EnvelopeLayout::V1)
        return std::unexpected(FormatError::malformed("suite 0x0001 requires key envelope layout V1"));
      break;
    case suite_id::Hybrid:
      if (h.envelope_layout != EnvelopeLayout::V2)
        return std::unexpected(FormatError::malformed("suite 0x0003 requires key envelope layout V2"));
      if (!all_ek(header::kXWingEncLen))
        return std::unexpected(FormatError::malformed("suite 0x0003 requires X-Wing encapsulated keys"));
      break;
    case suite_id::Max:
      if (h.envelope_layout != EnvelopeLayout::V2)
        return std::unexpected(FormatError::malformed("suite 0x0004 requires key envelope layout V2"));
      if (!all_ek(header::kMlKem1024P384EncLen))
        return std::unexpected(FormatError::malformed("suite 0x0004 requires MLKEM1024-P384 encapsulated keys"));
      break;
    // Other suite numbers have no rule here, so success does not mean the suite is known.
    default: break;
  }
  return {};
}

}  // namespace kyv_format
