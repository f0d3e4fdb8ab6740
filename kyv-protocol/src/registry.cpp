/*
 * Models the registry's records and decides whether a signed one may be used. An envelope carries
 * the record as raw bytes plus a signature; verify() checks the signature over those bytes, then
 * parses them, then checks version, identity and age, and only then returns the record. The
 * registry key for this comes from ServiceInfo::pinned_registry_key, which compares the key the
 * service sent with a fingerprint the caller already holds. Keys inside a verified record are
 * turned into usable ones by further methods, which check the key bytes again.
 */
#include "kyv_protocol/registry.hpp"

#include <array>
#include <string>

#include "kyv_base/ct.hpp"
#include "kyv_base/try.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_protocol::registry {
namespace {

using json::RecordReader;
using kyv_crypto::context::ContextKind;

// Indexed by the numeric value of RecordError in to_string, so the texts must stay in the order of
// the enumerators, and a new error needs its text here.
constexpr std::array<std::string_view, 5> kRecordErrorTexts{
    "registry record signature invalid",
    "registry record malformed",
    "registry record is for a different organization",
    "registry record is stale",
    "the service's registry key does not match the pinned fingerprint",
};

// The kind is part of the check: organization records are verified as Registry and service records
// as Service, so each caller must pass the one its record was signed under.
bool signature_ok(const VerifyingKey& key, ContextKind kind, const kyv_base::Bytes& record,
                  const kyv_base::Bytes& signature) {
  return kyv_crypto::context::verify_context(key, kind, record, signature).has_value();
}

// The reason for a failed parse is dropped, since the callers report every such failure as
// Malformed.
template <class T>
std::optional<T> parse_record(const kyv_base::Bytes& bytes) {
  auto r = json::read_text<T>(kyv_base::as_chars(bytes));
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::string_view to_string(RecordError e) { return kRecordErrorTexts[static_cast<std::size_t>(e)]; }

// Accepts a record up to kMaxRecordAge old or kMaxRecordLead ahead of the local clock, both limits
// included. One of the two differences is negative unless the times are equal: a record issued 10
// before now has age 10 and lead -10, so only the age limit can refuse it.
bool is_fresh(std::int64_t issued_at, std::int64_t now) {
  std::int64_t age = 0;
  std::int64_t lead = 0;
  if (__builtin_sub_overflow(now, issued_at, &age)) return false;
  // Needed besides the first check, because the two differences do not overflow alike: with now at
  // the lowest int64 value and issued_at 0, age still fits but lead does not.
  if (__builtin_sub_overflow(issued_at, now, &lead)) return false;
  return age <= kMaxRecordAge && lead <= kMaxRecordLead;
}

// ---- KeyEntry

json::Result<KeyEntry> KeyEntry::read_json(const json::Json& v) {
  RecordReader r(v);
  KeyEntry e;
  e.key_id = r.req_with("key_id", encoding::Hex16::read);
  e.kind = r.req<KeyKindWire>("kind");
  e.public_key = r.req_with("public_key", encoding::HexVec::read);
  e.status = r.req<KeyStatus>("status");
  KYV_TRY(r.finish());
  return e;
}

void KeyEntry::write_json(json::RecordWriter& w) const {
  w.field("key_id", encoding::Hex16::write(key_id))
      .field("kind", kind)
      .field("public_key", encoding::HexVec::write(public_key))
      .field("status", status);
}

// Gives a key only if the entry is of a KEM kind, its bytes form a key of that kind, and the id
// computed from that key equals the listed key_id. The last test keeps an entry from presenting
// one key under another's id.
std::optional<KemPublicKey> KeyEntry::kem_public_key() const {
  if (!kyv_crypto::keys::is_kem_kind(code(kind))) return std::nullopt;
  auto key = KemPublicKey::from_kind_bytes(code(kind), public_key);
  if (!key) return std::nullopt;
  const KeyId id = key->key_id();
  if (!kyv_base::ct_equal(id, key_id)) return std::nullopt;
  return std::move(*key);
}

// ---- OrgRecord

json::Result<OrgRecord> OrgRecord::read_json(const json::Json& v) {
  RecordReader r(v);
  OrgRecord o;
  o.v = r.req<std::uint32_t>("v");
  o.org_id = r.req<std::string>("org_id");
  o.display_name = r.req<std::string>("display_name");
  o.domain = r.req<std::string>("domain");
  o.idp_issuer = r.req<std::string>("idp_issuer");
  o.key_agent_url = r.opt<std::string>("key_agent_url");
  o.keys = r.req<std::vector<KeyEntry>>("keys");
  o.issued_at = r.req<std::int64_t>("issued_at");
  // Records without a kind count as Company, which also means verify_for_email() refuses them, as
  // it insists on Personal.
  o.kind = r.def<personal::OrgKind>("kind", personal::OrgKind::Company);
  o.account_email = r.opt<std::string>("account_email");
  KYV_TRY(r.finish());
  return o;
}

// Puts the record's signing keys into the store under its organization. Nothing here checks a
// signature, so the record should already have come through verify().
std::expected<void, RecordError> OrgRecord::add_signing_keys_to(kyv_core::trust::TrustStore& store) const {
  auto org = kyv_format::ident::Identifier::new_(org_id);
  if (!org) return std::unexpected(RecordError::Malformed);
  for (const KeyEntry& e : keys) {
    const std::uint8_t kind_code = code(e.kind);
    // Skipped before the key bytes are parsed, so a malformed revoked entry does not fail the
    // record. Every status other than Revoked is let through, not just Active.
    if (!kyv_crypto::keys::is_signing_kind(kind_code) || e.status == KeyStatus::Revoked) continue;
    auto key = VerifyingKey::from_kind_bytes(kind_code, e.public_key);
    if (!key) return std::unexpected(RecordError::Malformed);
    // The id is recomputed from the key, so an entry whose listed id belongs to another key makes
    // the whole call fail.
    if (key->key_id() != e.key_id) return std::unexpected(RecordError::Malformed);
    store.add(*org, std::move(*key));
  }
  return {};
}

// The first match in record order wins if several keys are active. The entry is returned as
// listed; its bytes and id are checked when kem_public_key() is called on it.
std::optional<KeyEntry> OrgRecord::active_kem_key() const {
  for (const KeyEntry& e : keys)
    if (e.kind == KeyKindWire::MlKem1024P384 && e.status == KeyStatus::Active) return e;
  return std::nullopt;
}

// ---- ServiceRecord

json::Result<ServiceRecord> ServiceRecord::read_json(const json::Json& v) {
  RecordReader r(v);
  ServiceRecord s;
  s.v = r.req<std::uint32_t>("v");
  s.service_id = r.req<std::string>("service_id");
  s.kem_public = r.req_with("kem_public", encoding::HexVec::read);
  s.grant_public = r.req_with("grant_public", encoding::HexVec::read);
  s.issued_at = r.req<std::int64_t>("issued_at");
  s.personal_idps = r.def<std::vector<personal::PersonalIdp>>("personal_idps", {});
  KYV_TRY(r.finish());
  return s;
}

// The kind is fixed, because the record lists bare key bytes without one.
std::optional<KemPublicKey> ServiceRecord::kem_public_key() const {
  auto key = KemPublicKey::from_kind_bytes(kyv_crypto::keys::kind::Mlkem1024P384, kem_public);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// ---- Envelopes

namespace {

// Both envelopes: "record" and "signature", each b64.
template <class Envelope>
[[nodiscard]] json::Result<Envelope> read_envelope(const json::Json& v) {
  RecordReader r(v);
  Envelope s;
  s.record = r.req_with("record", encoding::B64::read);
  s.signature = r.req_with("signature", encoding::B64::read);
  KYV_TRY(r.finish());
  return s;
}

}  // namespace

json::Result<SignedOrgRecord> SignedOrgRecord::read_json(const json::Json& v) {
  return read_envelope<SignedOrgRecord>(v);
}

json::Result<SignedServiceRecord> SignedServiceRecord::read_json(const json::Json& v) {
  return read_envelope<SignedServiceRecord>(v);
}

std::expected<OrgRecord, RecordError> SignedOrgRecord::verify(const VerifyingKey& registry, std::string_view org_id,
                                                              std::int64_t now) const {
  // Checked on the bytes as received and before any parsing, so a record with a bad signature is
  // reported as such whatever it contains.
  if (!signature_ok(registry, ContextKind::Registry, record, signature))
    return std::unexpected(RecordError::BadSignature);
  auto rec = parse_record<OrgRecord>(record);
  // An unknown version is treated like unreadable JSON.
  if (!rec || rec->v != kRecordVersion) return std::unexpected(RecordError::Malformed);
  // Tested before the age, so an old record of another organization gives WrongOrganization, not
  // Stale.
  if (rec->org_id != org_id) return std::unexpected(RecordError::WrongOrganization);
  if (!is_fresh(rec->issued_at, now)) return std::unexpected(RecordError::Stale);
  return std::move(*rec);
}

std::expected<OrgRecord, RecordError> SignedOrgRecord::verify_for_email(const VerifyingKey& registry,
                                                                        std::string_view email,
                                                                        std::int64_t now) const {
  // Only to learn which organisation the record claims to be; trusted after verify().
  auto claimed = parse_record<OrgRecord>(record);
  if (!claimed) return std::unexpected(RecordError::Malformed);
  // The id passed in comes from the record itself, so the organization test inside cannot fail
  // here. What ties the record to the request is the email comparison that follows.
  auto rec = verify(registry, claimed->org_id, now);
  if (!rec) return rec;
  // Spaces around the requested email and ASCII letter case do not matter; the record's own email
  // is not trimmed. A record without an email never matches.
  if (!rec->account_email || !text::ascii_caseless_equal(*rec->account_email, text::trim_unicode_space(email)))
    return std::unexpected(RecordError::WrongOrganization);
  if (rec->kind != personal::OrgKind::Personal) return std::unexpected(RecordError::WrongOrganization);
  return rec;
}

std::expected<ServiceRecord, RecordError> SignedServiceRecord::verify(const VerifyingKey& registry,
                                                                      std::int64_t now) const {
  if (!signature_ok(registry, ContextKind::Service, record, signature))
    return std::unexpected(RecordError::BadSignature);
  auto rec = parse_record<ServiceRecord>(record);
  if (!rec || rec->v != kRecordVersion) return std::unexpected(RecordError::Malformed);
  if (!is_fresh(rec->issued_at, now)) return std::unexpected(RecordError::Stale);
  // The parsed keys are thrown away; the point is that a record returned from here has key bytes
  // that parse, so kem_public_key() on it can succeed.
  if (!KemPublicKey::from_kind_bytes(kyv_crypto::keys::kind::Mlkem1024P384, rec->kem_public))
    return std::unexpected(RecordError::Malformed);
  if (!VerifyingKey::from_kind_bytes(kyv_crypto::keys::kind::MaxSign, rec->grant_public))
    return std::unexpected(RecordError::Malformed);
  return std::move(*rec);
}

// ---- ServiceInfo

json::Result<ServiceInfo> ServiceInfo::read_json(const json::Json& v) {
  RecordReader r(v);
  ServiceInfo s;
  s.service_id = r.req<std::string>("service_id");
  s.kem_public = r.req_with("kem_public", encoding::HexVec::read);
  s.grant_public = r.req_with("grant_public", encoding::HexVec::read);
  s.registry_public = r.req_with("registry_public", encoding::HexVec::read);
  s.registry_fingerprint = r.req_with("registry_fingerprint", encoding::Hex32::read);
  KYV_TRY(r.finish());
  return s;
}

std::expected<VerifyingKey, RecordError> ServiceInfo::pinned_registry_key(const Fingerprint& pinned) const {
  auto key = VerifyingKey::from_kind_bytes(kyv_crypto::keys::kind::MaxSign, registry_public);
  if (!key) return std::unexpected(RecordError::Malformed);
  // Computed from the key itself. The registry_fingerprint that the service sends alongside plays
  // no part, since it comes from the same source as the key being checked.
  const Fingerprint fp = key->fingerprint();
  if (!kyv_base::ct_equal(fp, pinned)) return std::unexpected(RecordError::PinMismatch);
  return std::move(*key);
}

}  // namespace kyv_protocol::registry
