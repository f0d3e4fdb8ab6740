#pragma once
// The service's signed registry: organisation and service records, their envelopes, the
// unsigned service announcement, and the checks that turn an envelope into a trusted record
// (registry signature, format version, the organisation asked for, freshness). The checks
// are pure: the caller passes the current time and the trusted registry key.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_protocol/key_wire.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/error.hpp"
#include "kyv_protocol/personal_account.hpp"

namespace kyv_core::trust {
class TrustStore;
}
namespace kyv_format::ident {
class Identifier;
}

namespace kyv_protocol::registry {

namespace json = kyv_base::json;
using kyv_crypto::keys::Fingerprint;
using kyv_crypto::keys::KemPublicKey;
using kyv_crypto::keys::KeyId;
using kyv_crypto::keys::VerifyingKey;

// The only accepted record format version.
inline constexpr std::uint32_t kRecordVersion = 4;
// A record may be this many seconds old, and this many ahead of the local clock (inclusive).
inline constexpr std::int64_t kMaxRecordAge = 900;
inline constexpr std::int64_t kMaxRecordLead = 60;

// Why a record was refused.
enum class RecordError : std::uint8_t { BadSignature, Malformed, WrongOrganization, Stale, PinMismatch };
std::string_view to_string(RecordError e);

// One published key. Reading does not tie "key_id" to "public_key"; taking a key out does.
struct KeyEntry {
  KeyId key_id{};
  KeyKindWire kind = KeyKindWire::Ed25519;
  kyv_base::Bytes public_key;
  KeyStatus status = KeyStatus::Active;

  // The entry's key-encapsulation key when its kind encapsulates, the key is sound and its
  // id is "key_id"; the status is not looked at.
  std::optional<KemPublicKey> kem_public_key() const;

  [[nodiscard]] static json::Result<KeyEntry> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const KeyEntry&) const = default;
};

struct OrgRecord {
  std::uint32_t v = 0;
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::optional<std::string> key_agent_url;
  std::vector<KeyEntry> keys;
  std::int64_t issued_at = 0;
  personal::OrgKind kind = personal::OrgKind::Company;
  std::optional<std::string> account_email;

  // Adds every signing key that is active or retired, checked against its key id, under
  // "org_id". Stops at the first faulty entry (Malformed); keys added before it stay.
  [[nodiscard]] std::expected<void, RecordError> add_signing_keys_to(kyv_core::trust::TrustStore& store) const;
  // The first active MLKEM1024-P384 entry, in list order.
  std::optional<KeyEntry> active_kem_key() const;

  [[nodiscard]] static json::Result<OrgRecord> read_json(const json::Json& v);
  bool operator==(const OrgRecord&) const = default;
};

struct ServiceRecord {
  std::uint32_t v = 0;
  std::string service_id;
  kyv_base::Bytes kem_public;    // MLKEM1024-P384 (kind 4)
  kyv_base::Bytes grant_public;  // max signing key (kind 5)
  std::int64_t issued_at = 0;
  std::vector<personal::PersonalIdp> personal_idps;

  std::optional<KemPublicKey> kem_public_key() const;

  [[nodiscard]] static json::Result<ServiceRecord> read_json(const json::Json& v);
  bool operator==(const ServiceRecord&) const = default;
};

// A record's exact JSON bytes and the registry's signature over them. The record is parsed
// from the bytes that were verified; nothing is re-encoded.
struct SignedOrgRecord {
  kyv_base::Bytes record;
  kyv_base::Bytes signature;

  // Signature (registry context), body, version, organisation (byte for byte), freshness.
  [[nodiscard]] std::expected<OrgRecord, RecordError> verify(const VerifyingKey& registry, std::string_view org_id,
                                               std::int64_t now) const;
  // The personal account registered under an e-mail address: verify() with the record's own
  // org id, then the account address (ASCII letters folded; the given address trimmed of
  // white space) and the kind "personal".
  [[nodiscard]] std::expected<OrgRecord, RecordError> verify_for_email(const VerifyingKey& registry, std::string_view email,
                                                         std::int64_t now) const;

  [[nodiscard]] static json::Result<SignedOrgRecord> read_json(const json::Json& v);
};

struct SignedServiceRecord {
  kyv_base::Bytes record;
  kyv_base::Bytes signature;

  // Signature (service context), body, version, freshness, then both service keys.
  [[nodiscard]] std::expected<ServiceRecord, RecordError> verify(const VerifyingKey& registry, std::int64_t now) const;

  [[nodiscard]] static json::Result<SignedServiceRecord> read_json(const json::Json& v);
};

// The service's unsigned announcement.
struct ServiceInfo {
  std::string service_id;
  kyv_base::Bytes kem_public;
  kyv_base::Bytes grant_public;
  kyv_base::Bytes registry_public;
  Fingerprint registry_fingerprint{};  // as the service states it; never trusted

  // The registry key, when the fingerprint computed from "registry_public" is the pinned one.
  [[nodiscard]] std::expected<VerifyingKey, RecordError> pinned_registry_key(const Fingerprint& pinned) const;

  [[nodiscard]] static json::Result<ServiceInfo> read_json(const json::Json& v);
};

// now - issued_at <= 900 and issued_at - now <= 60; a difference that overflows is stale.
bool is_fresh(std::int64_t issued_at, std::int64_t now);

}  // namespace kyv_protocol::registry

namespace kyv_protocol::client {

// Fetches of the records above; a RecordError of a check becomes InvalidResponse with its
// text. Every call takes the service address as its base.
[[nodiscard]] std::expected<registry::ServiceInfo, ProtocolError> service_info(const ManagedClient& http,
                                                                 std::string_view service_url);
[[nodiscard]] std::expected<registry::VerifyingKey, ProtocolError> pinned_registry_key(const ManagedClient& http,
                                                                         std::string_view service_url,
                                                                         const registry::Fingerprint& pinned);
[[nodiscard]] std::expected<registry::ServiceRecord, ProtocolError> service_record(const ManagedClient& http,
                                                                     std::string_view service_url,
                                                                     const registry::VerifyingKey& registry_key);
[[nodiscard]] std::expected<registry::OrgRecord, ProtocolError> org_record(const ManagedClient& http, std::string_view service_url,
                                                             const kyv_format::ident::Identifier& org,
                                                             const registry::VerifyingKey& registry_key);

// The personal account registered under an e-mail address: a signed GET of the directory,
// checked with SignedOrgRecord::verify_for_email.
[[nodiscard]] std::expected<registry::OrgRecord, ProtocolError> lookup_email(const ManagedClient& http, std::string_view service_url,
                                                               const personal::DeviceCredentials& device,
                                                               std::string_view email,
                                                               const registry::VerifyingKey& registry_key);

// The address as the directory lookup sends it: trimmed, then form-encoded (a blank as "+",
// "@" as "%40").
std::string directory_path(std::string_view email);

}  // namespace kyv_protocol::client
