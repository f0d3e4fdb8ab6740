#pragma once
// One key release: the session's one-time key and transaction nonce, the OpenID Connect
// nonce that ties a sign-in to the session, opening the shares released to it, and every
// wire record of the organisation, key agent and personal releases.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/release.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_format/header.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/error.hpp"
#include "kyv_protocol/registry.hpp"

namespace kyv_protocol::grant {

namespace json = kyv_base::json;

// The service's grant for one release, passed to the key agent exactly as read.
struct SignedGrant {
  kyv_base::Bytes payload;
  kyv_base::Bytes signature;
  kyv_crypto::keys::KeyId key_id{};

  [[nodiscard]] static json::Result<SignedGrant> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const SignedGrant&) const = default;
};

}  // namespace kyv_protocol::grant

namespace kyv_protocol::types {

namespace json = kyv_base::json;
using Id = std::array<std::uint8_t, 16>;

// One share sealed to the session's release key. Lengths are checked when it is opened.
struct SealedShare {
  kyv_base::Bytes encapped_key;
  kyv_base::Bytes ciphertext;

  [[nodiscard]] static json::Result<SealedShare> read_json(const json::Json& v);
  bool operator==(const SealedShare&) const = default;
};

// Body of POST /v1/release.
struct ReleaseRequest {
  kyv_base::Bytes header_region;
  kyv_base::Bytes trailer;
  std::string id_token;
  kyv_base::Bytes client_key;  // the session's release key, wire form
  Id txn{};

  void write_json(json::RecordWriter& w) const;
};

struct ReleaseResponse {
  SealedShare share;
  grant::SignedGrant grant;

  [[nodiscard]] static json::Result<ReleaseResponse> read_json(const json::Json& v);
};

// Body of POST {agent}/v1/agent/release; no trailer.
struct AgentReleaseRequest {
  kyv_base::Bytes header_region;
  std::string id_token;
  kyv_base::Bytes client_key;
  Id txn{};
  grant::SignedGrant grant;

  void write_json(json::RecordWriter& w) const;
};

struct AgentReleaseResponse {
  SealedShare share;

  [[nodiscard]] static json::Result<AgentReleaseResponse> read_json(const json::Json& v);
};

// One key of an organisation's key agent. Lenient.
struct AgentKey {
  kyv_crypto::keys::KeyId key_id{};
  registry::KeyKindWire kind = registry::KeyKindWire::Ed25519;

  [[nodiscard]] static json::Result<AgentKey> read_json(const json::Json& v);
  bool operator==(const AgentKey&) const = default;
};

// Answer of GET {agent}/v1/agent/keys. Lenient.
struct AgentKeys {
  std::string org_id;
  std::vector<AgentKey> keys;

  [[nodiscard]] static json::Result<AgentKeys> read_json(const json::Json& v);
};

}  // namespace kyv_protocol::types

namespace kyv_protocol::personal {

namespace json = kyv_base::json;

enum class ReleaseMode : std::uint8_t { Save, View };

// Body of the signed POST /v1/personal/release.
struct PersonalReleaseRequest {
  kyv_base::Bytes header_region;
  kyv_base::Bytes trailer;
  kyv_base::Bytes client_key;
  types::Id txn{};
  ReleaseMode mode = ReleaseMode::Save;

  void write_json(json::RecordWriter& w) const;
};

// The two answers to a personal release request.
namespace release_status {
struct Pending {  // the sender must approve first; the approval request lapses at expires_at
  types::Id request_id{};
  std::optional<std::string> sender_email;
  std::int64_t expires_at = 0;
  bool operator==(const Pending&) const = default;
};
struct Released {  // the service's share, sealed to the session
  types::SealedShare share;
  bool view_only = false;
  bool operator==(const Released&) const = default;
};
}  // namespace release_status

struct PersonalReleaseResponse {
  using Pending = release_status::Pending;
  using Released = release_status::Released;
  std::variant<Pending, Released> value;

  // "status" may stand anywhere among the variant's keys.
  [[nodiscard]] static json::Result<PersonalReleaseResponse> read_json(const json::Json& v);
};

// Body of the signed POST /v1/personal/opened.
struct OpenedReceipt {
  types::Id artifact_id{};
  types::Id txn{};

  void write_json(json::RecordWriter& w) const;
};

}  // namespace kyv_protocol::personal

template <>
struct kyv_base::json::EnumNames<kyv_protocol::personal::ReleaseMode> {
  static constexpr std::array<std::string_view, 2> names{"save", "view"};
};

namespace kyv_protocol::client {

using kyv_crypto::schedule::ArtifactId;
using kyv_crypto::schedule::Share;
using kyv_format::header::EnvelopeRole;

// The client's side of one release. Holds a one-time MLKEM1024-P384 key (wiped with the
// session) and a 16-byte transaction nonce; never stored, never reused for another file.
class ReleaseSession {
 public:
  // A fresh key, then a fresh nonce, from the operating system's source.
  static ReleaseSession new_();

  ReleaseSession(ReleaseSession&&) noexcept = default;
  ReleaseSession& operator=(ReleaseSession&&) noexcept = default;

  // The OpenID Connect nonce naming this session's key and transaction nonce (64 hex digits).
  std::string nonce() const;
  const kyv_crypto::keys::KemPublicKey& public_key() const noexcept { return key_.public_key(); }
  // The release key in its wire form (1665 bytes), as "client_key" carries it.
  kyv_base::Bytes client_key() const { return key_.public_key().to_vec(); }
  const kyv_crypto::release::SessionNonce& txn() const noexcept { return txn_; }

  // Crypto(EnvelopeOpen) unless the share was sealed to this session, for this file and role.
  [[nodiscard]] std::expected<Share, ProtocolError> open(EnvelopeRole role, const ArtifactId& artifact_id,
                                           const types::SealedShare& share) const;
  [[nodiscard]] std::expected<Share, ProtocolError> open_service_share(const ArtifactId& artifact_id,
                                                         const types::SealedShare& share) const;

  personal::PersonalReleaseRequest personal_request(kyv_base::ByteView header_region, kyv_base::ByteView trailer,
                                                    personal::ReleaseMode mode) const;

 private:
  ReleaseSession(kyv_crypto::keys::KemSecretKey key, const kyv_crypto::release::SessionNonce& txn)
      : key_(std::move(key)), txn_(txn) {}
  kyv_crypto::keys::KemSecretKey key_;
  kyv_crypto::release::SessionNonce txn_;
};

// POST /v1/release on the service, without a bearer token (the ID token is in the body).
[[nodiscard]] std::expected<types::ReleaseResponse, ProtocolError> release_from_service(const ManagedClient& http,
                                                                          std::string_view service_url,
                                                                          const types::ReleaseRequest& request);
// POST /v1/agent/release on the key agent, without a bearer token.
[[nodiscard]] std::expected<types::AgentReleaseResponse, ProtocolError> release_from_agent(
    const ManagedClient& http, std::string_view agent_url, const types::AgentReleaseRequest& request);

struct ReleaseAnswers {
  types::ReleaseResponse service;
  types::AgentReleaseResponse agent;
};
// The service first; then the agent, with the grant of the service's answer put into
// `agent_request`.
[[nodiscard]] std::expected<ReleaseAnswers, ProtocolError> release(const ManagedClient& http, std::string_view service_url,
                                                     const types::ReleaseRequest& service_request,
                                                     std::string_view agent_url,
                                                     types::AgentReleaseRequest agent_request);

}  // namespace kyv_protocol::client
