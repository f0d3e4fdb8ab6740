/*
 * Carries the exchange in which a client obtains the shares for a file: the JSON forms of requests
 * and answers, the session that holds the client's side, and the calls to the service and the
 * agent. A ReleaseSession makes a fresh key pair and transaction id; the public key and id go out
 * with a request, and the same session must be kept to open the share that comes back. In the
 * two-party case the service is asked first, because the agent's request has to include the grant
 * from the service's answer. In the personal case the answer is either pending or released.
 */
#include "kyv_protocol/release.hpp"

#include "kyv_base/random.hpp"
#include "kyv_base/try.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/endpoints.hpp"

namespace kyv_protocol::grant {

json::Result<SignedGrant> SignedGrant::read_json(const json::Json& v) {
  json::RecordReader r(v);
  SignedGrant g;
  // Payload and signature are kept as the decoded bytes and written back from them, so a grant
  // passed on to the agent still holds the bytes the service sent.
  g.payload = r.req_with("payload", encoding::B64::read);
  g.signature = r.req_with("signature", encoding::B64::read);
  g.key_id = r.req_with("key_id", encoding::Hex16::read);
  KYV_TRY(r.finish());
  return g;
}

void SignedGrant::write_json(json::RecordWriter& w) const {
  w.field("payload", encoding::B64::write(payload))
      .field("signature", encoding::B64::write(signature))
      .field("key_id", encoding::Hex16::write(key_id));
}

}  // namespace kyv_protocol::grant

namespace kyv_protocol::types {

json::Result<SealedShare> SealedShare::read_json(const json::Json& v) {
  json::RecordReader r(v);
  SealedShare s;
  s.encapped_key = r.req_with("encapped_key", encoding::B64::read);
  s.ciphertext = r.req_with("ciphertext", encoding::B64::read);
  KYV_TRY(r.finish());
  return s;
}

void ReleaseRequest::write_json(json::RecordWriter& w) const {
  w.field("header_region", encoding::B64::write(header_region))
      .field("trailer", encoding::B64::write(trailer))
      .field("id_token", id_token)
      .field("client_key", encoding::HexVec::write(client_key))
      .field("txn", encoding::Hex16::write(txn));
}

// Both parts are required: the share is for the session to open, the grant is for release() to
// pass on.
json::Result<ReleaseResponse> ReleaseResponse::read_json(const json::Json& v) {
  json::RecordReader r(v);
  ReleaseResponse out;
  out.share = r.req<SealedShare>("share");
  out.grant = r.req<grant::SignedGrant>("grant");
  KYV_TRY(r.finish());
  return out;
}

// Differs from ReleaseRequest in two fields: the trailer is not sent, and the service's grant is
// added.
void AgentReleaseRequest::write_json(json::RecordWriter& w) const {
  w.field("header_region", encoding::B64::write(header_region))
      .field("id_token", id_token)
      .field("client_key", encoding::HexVec::write(client_key))
      .field("txn", encoding::Hex16::write(txn))
      .field("grant", grant);
}

json::Result<AgentReleaseResponse> AgentReleaseResponse::read_json(const json::Json& v) {
  json::RecordReader r(v);
  AgentReleaseResponse out;
  out.share = r.req<SealedShare>("share");
  KYV_TRY(r.finish());
  return out;
}

json::Result<AgentKey> AgentKey::read_json(const json::Json& v) {
  // Lenient mode is set here and again in AgentKeys, as each read_json builds its own reader;
  // changing it in one place leaves the other as it was. The remaining records in this group use
  // the reader's default mode.
  json::RecordReader r(v, json::Mode::Lenient);
  AgentKey k;
  k.key_id = r.req_with("key_id", encoding::Hex16::read);
  k.kind = r.req<registry::KeyKindWire>("kind");
  KYV_TRY(r.finish());
  return k;
}

json::Result<AgentKeys> AgentKeys::read_json(const json::Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  AgentKeys k;
  k.org_id = r.req<std::string>("org_id");
  k.keys = r.req<std::vector<AgentKey>>("keys");
  KYV_TRY(r.finish());
  return k;
}

}  // namespace kyv_protocol::types

namespace kyv_protocol::personal {

void PersonalReleaseRequest::write_json(json::RecordWriter& w) const {
  w.field("header_region", encoding::B64::write(header_region))
      .field("trailer", encoding::B64::write(trailer))
      .field("client_key", encoding::HexVec::write(client_key))
      .field("txn", encoding::Hex16::write(txn))
      .field("mode", mode);
}

// The status decides which other fields belong to the answer, so it is looked up directly on the
// JSON value before the reader is set up.
json::Result<PersonalReleaseResponse> PersonalReleaseResponse::read_json(const json::Json& v) {
  // The order matters: read_variant gives the position in this array, and the branch below takes 0
  // as pending and the other as released.
  static constexpr std::array<std::string_view, 2> kStatus{"pending", "released"};
  // Comes first because the lookup of status that follows is meant for an object.
  if (!json::is_object(v)) return std::unexpected(json::JsonError::invalid_type(v, "an object"));
  const json::Json* status = json::find(v, "status");
  if (!status) return std::unexpected(json::JsonError::missing_field("status"));
  auto which = json::read_variant(*status, kStatus);
  if (!which) return std::unexpected(std::move(which.error().within("status")));

  json::RecordReader r(v);
  // The status was fetched with json::find, behind the reader's back, so the reader has to be told
  // that the field is accounted for.
  r.known("status");
  PersonalReleaseResponse out;
  // Any status outside kStatus has already been returned as an error, so the else branch can only
  // mean released.
  if (*which == 0) {
    Pending p;
    p.request_id = r.req_with("request_id", encoding::Hex16::read);
    p.sender_email = r.opt<std::string>("sender_email");
    p.expires_at = r.req<std::int64_t>("expires_at");
    out.value = std::move(p);
  } else {
    Released rel;
    rel.share = r.req<types::SealedShare>("share");
    // A released answer that does not mention view_only counts as not restricted.
    rel.view_only = r.opt<bool>("view_only").value_or(false);
    out.value = std::move(rel);
  }
  KYV_TRY(r.finish());
  return out;
}

void OpenedReceipt::write_json(json::RecordWriter& w) const {
  w.field("artifact_id", encoding::Hex16::write(artifact_id)).field("txn", encoding::Hex16::write(txn));
}

}  // namespace kyv_protocol::personal

namespace kyv_protocol::client {

// Each call draws a new key pair and 16 random bytes for the transaction id. An answer to one
// session's request therefore cannot be opened with another, so the object has to live until the
// answer is in.
ReleaseSession ReleaseSession::new_() {
  auto key = kyv_crypto::keys::KemSecretKey::generate_max();
  const auto txn = kyv_base::random_array<16>();
  return ReleaseSession(std::move(key), txn);
}

// Derived from the same public key and transaction id that a release request carries as client_key
// and txn, which ties the nonce to this session.
std::string ReleaseSession::nonce() const { return kyv_crypto::release::nonce_binding(key_.public_key(), txn_); }

// Opening takes the role, the file's artifact id and the session's transaction id besides the key,
// so they must be the ones the share was sealed for. A failure comes back as a crypto error with
// no share.
std::expected<Share, ProtocolError> ReleaseSession::open(EnvelopeRole role, const ArtifactId& artifact_id,
                                                         const types::SealedShare& share) const {
  auto s = kyv_crypto::release::open_released_share(role, key_, artifact_id, txn_, share.encapped_key,
                                                    share.ciphertext);
  if (!s) return std::unexpected(ProtocolError::crypto(s.error()));
  return std::move(*s);
}

std::expected<Share, ProtocolError> ReleaseSession::open_service_share(const ArtifactId& artifact_id,
                                                                       const types::SealedShare& share) const {
  return open(EnvelopeRole::Service, artifact_id, share);
}

// Copies both views into the request, which therefore stays valid after the caller's buffers are
// gone. The key and transaction id come from the session, so the share in the answer can be opened
// by it.
personal::PersonalReleaseRequest ReleaseSession::personal_request(kyv_base::ByteView header_region,
                                                                  kyv_base::ByteView trailer,
                                                                  personal::ReleaseMode mode) const {
  return personal::PersonalReleaseRequest{
      .header_region = kyv_base::Bytes(header_region.begin(), header_region.end()),
      .trailer = kyv_base::Bytes(trailer.begin(), trailer.end()),
      .client_key = client_key(),
      .txn = txn_,
      .mode = mode,
  };
}

[[nodiscard]] std::expected<types::ReleaseResponse, ProtocolError> release_from_service(const ManagedClient& http,
                                                                          std::string_view service_url,
                                                                          const types::ReleaseRequest& request) {
  return endpoints::call<endpoints::kRelease>(http, service_url, {}, request);
}

[[nodiscard]] std::expected<types::AgentReleaseResponse, ProtocolError> release_from_agent(
    const ManagedClient& http, std::string_view agent_url, const types::AgentReleaseRequest& request) {
  return endpoints::call<endpoints::kAgentRelease>(http, agent_url, {}, request);
}

// Asks the service, then the agent, and returns both answers only if both calls succeed. If the
// service refuses, the agent is not contacted; if the agent fails, the service's answer is dropped
// and only the error is returned.
[[nodiscard]] std::expected<ReleaseAnswers, ProtocolError> release(const ManagedClient& http, std::string_view service_url,
                                                     const types::ReleaseRequest& service_request,
                                                     std::string_view agent_url,
                                                     types::AgentReleaseRequest agent_request) {
  KYV_TRY_LET(service, release_from_service(http, service_url, service_request));
  // Overwrites whatever grant the caller had set. The request was taken by value, so the caller's
  // object is untouched, and the grant is copied, not moved, because the service's answer is still
  // returned whole.
  agent_request.grant = service.grant;
  KYV_TRY_LET(agent, release_from_agent(http, agent_url, agent_request));
  return ReleaseAnswers{std::move(service), std::move(agent)};
}

}  // namespace kyv_protocol::client
