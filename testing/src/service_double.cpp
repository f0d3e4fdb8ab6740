/*
 * Plays a release service and an organisation's key agent in one process, as two servers over one
 * shared State. A release request is parsed strictly, checked against the file's header, the
 * caller's identity and the revocations, and ends with a share unwrapped with a key of the double
 * and resealed to the client's key. An organisation release also returns a signed grant, which the
 * agent verifies before it gives out its own share. The registry side serves signed records from a
 * cache that the setters must invalidate. Handlers and setters run on different threads and meet
 * at the State's mutex.
 */
#include "kyv_testing/service_double.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/ct.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_base/random.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/release.hpp"
#include "kyv_format/header.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/encoding.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/signed_requests.hpp"

namespace kyv_testing {
namespace {

using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_crypto::context::ContextKind;
using kyv_crypto::keys::KemPublicKey;
using kyv_crypto::keys::VerifyingKey;
using kyv_format::header::EnvelopeRole;
using kyv_format::header::Header;
using Id = std::array<std::uint8_t, 16>;
using OJson = nlohmann::ordered_json;
namespace json = kyv_base::json;
namespace enc = kyv_protocol::encoding;

// In the unit of now(). A grant signed at 1000 carries 1300 and is still accepted at 1300, refused
// at 1301.
constexpr std::int64_t kGrantLifetime = 300;
// Limits how long a request may stay pending; once approved it no longer lapses.
constexpr std::int64_t kApprovalLifetime = 3600;
// A cached signed record is served again while it is younger than this.
constexpr std::int64_t kRecordReuse = 300;
// Keys the MAC of ID tokens in both mint_id_token() and read_id_token(); were the two to differ,
// every minted token would be refused.
constexpr std::string_view kTokenSecret = "service double test token secret";

using double_util::b64;
using double_util::header_of;
using double_util::now;
using double_util::refuse;

std::string hex(ByteView b) { return kyv_base::hex_encode(b); }

// The kind code is used as an index into the name table; a code past its end gives "unknown"
// instead of reading outside it.
std::string_view kind_name(std::uint8_t kind) {
  const auto& names = double_util::kKeyKindNames;
  return kind < names.size() ? names[kind] : "unknown";
}

// A stated id wins over the computed one, so a record can publish a key under an id that does not
// belong to its bytes.
kyv_crypto::keys::KeyId id_of(const PublishedKey& k) {
  return k.stated_key_id ? *k.stated_key_id : kyv_crypto::keys::key_id(k.kind, k.public_key);
}

// A share resealed to the client's release key, bound to file, session and role.
std::optional<OJson> reseal(const kyv_crypto::schedule::Share& share, EnvelopeRole role, const Id& artifact,
                            const Id& txn, const KemPublicKey& client) {
  // HPKE opens only under the info it was sealed with, so the client has to build the same value
  // from the same role, ids and key. A share for one session cannot be opened as that of another.
  const Bytes info = kyv_crypto::release::info(role, artifact, txn, client);
  auto sealed = kyv_crypto::keys::hpke_ops::seal(client, info, share.bytes());
  if (!sealed) return std::nullopt;
  OJson j;
  j["encapped_key"] = b64(sealed->enc);
  j["ciphertext"] = b64(sealed->ciphertext);
  return j;
}

// The release request fields the double reads (strictly, as the service does).
struct ReleaseFields {
  Bytes header_region;
  Bytes trailer;
  std::string id_token;
  Bytes client_key;
  Id txn{};
  std::optional<OJson> grant;  // agent requests
  std::string mode;            // personal requests
};

// Decides which fields read_release() asks for. Service: trailer and ID token. Agent: ID token and
// grant, no trailer. Personal: trailer and mode, no ID token, since there the request's signature
// names the account.
enum class RequestShape { Service, Agent, Personal };

std::expected<ReleaseFields, std::string> read_release(std::string_view body, RequestShape shape) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error().message());
  json::RecordReader r(doc->root());
  ReleaseFields f;
  f.header_region = r.req_with("header_region", enc::B64::read);
  if (shape != RequestShape::Agent) f.trailer = r.req_with("trailer", enc::B64::read);
  if (shape != RequestShape::Personal) f.id_token = r.req<std::string>("id_token");
  f.client_key = r.req_with("client_key", enc::HexVec::read);
  f.txn = r.req_with("txn", enc::Hex16::read);
  if (shape == RequestShape::Agent)
    f.grant = r.req_with("grant", [](const json::Json& g) -> json::Result<OJson> { return g; });
  if (shape == RequestShape::Personal) {
    static constexpr std::array<std::string_view, 2> modes{"save", "view"};
    // The variant comes back as an index into `modes`, so f.mode can only be one of the listed
    // words.
    auto m = r.req_with("mode", [](const json::Json& v) { return json::read_variant(v, modes); });
    f.mode = modes[m];
  }
  if (auto done = r.finish(); !done) return std::unexpected(done.error().message());
  // A trailer that is present but decodes to nothing is refused here. The agent shape is left out
  // because its trailer was never read and is empty by design.
  if (f.trailer.empty() && shape != RequestShape::Agent) return std::unexpected("empty trailer");
  return f;
}

// A release request with the client's release key, or the refusal; `what` names the request.
struct ReleaseAsk {
  ReleaseFields f;
  KemPublicKey client;
};
std::expected<ReleaseAsk, Reply> read_ask(std::string_view body, RequestShape shape, std::string_view what) {
  auto f = read_release(body, shape);
  if (!f) return std::unexpected(refuse(400, "invalid_request", fmt::format("{}: {}", what, f.error())));
  // The key is parsed before any share is touched, because the token's nonce, the grant and the
  // resealing all depend on it.
  auto k = KemPublicKey::from_kind_bytes(kyv_crypto::keys::kind::Mlkem1024P384, f->client_key);
  if (!k) return std::unexpected(refuse(400, "invalid_request", "client key is not an MLKEM1024-P384 key"));
  return ReleaseAsk{std::move(*f), std::move(*k)};
}

// The header of a file this service sealed, or the refusal.
std::expected<Header, Reply> own_header(const ReleaseFields& f) {
  // An unreadable header and a header of another service get the same answer, so the caller cannot
  // tell the two apart.
  auto header = header_of(f.header_region);
  if (!header || header->service_id.as_str() != ServiceDouble::kServiceId)
    return std::unexpected(refuse(400, "invalid_artifact", "not a sealed file of this service"));
  return std::move(*header);
}

// The share of `role` opened with `key` and resealed to the client, or the refusal.
std::expected<OJson, Reply> reseal_share(const Header& header, EnvelopeRole role,
                                         const kyv_crypto::keys::KemSecretKey& key, const ReleaseAsk& ask) {
  // A key that does not fit the envelope comes back as a refusal and not as an exception;
  // agent_release() relies on this to go on to its next key.
  auto share = kyv_core::verify::unwrap_envelope(header, role, key);
  if (!share) {
    const char* which = role == EnvelopeRole::Service ? "service" : "recipient";
    return std::unexpected(refuse(400, "invalid_artifact", fmt::format("{} envelope: {}", which, share.error().message())));
  }
  auto sealed = reseal(*share, role, header.artifact_id, ask.f.txn, ask.client);
  if (!sealed) return std::unexpected(refuse(500, "unavailable", "sealing failed"));
  return std::move(*sealed);
}

}  // namespace

const ServiceDoubleKeys& service_double_keys() {
  // Built on the first call and then shared by every ServiceDouble in the process, so a file
  // sealed to one double can be opened by another. The keys are matched to the members by
  // position.
  static const ServiceDoubleKeys keys{make_signing_key(5, 0xA1), make_signing_key(5, 0xB3), make_kem_key(4, 0xC5),
                                      make_kem_key(4, 0xD7)};
  return keys;
}

struct ServiceDouble::State {
  struct Account {
    std::string email;
    VerifyingKey sign;
    KemPublicKey kem;
  };
  // A request starts Pending, or Approved when approve() made it ahead. The sender's decision
  // turns Pending into Approved or Declined, and an open that uses an approval turns it into
  // Released. Released and Declined are final.
  enum class Ask { Pending, Approved, Declined, Released };
  // Must stay in the order of Ask: snapshot() indexes it with the enum's value and restore() turns
  // the position back into one.
  static constexpr std::array<std::string_view, 4> kAskNames{"pending", "approved", "declined", "released"};
  // One recipient's request to open a file that needs the sender's approval.
  struct Request {
    Id artifact{};
    std::string requester;  // empty: made ahead of any open
    // Ties a decline to the open it answers: the same txn keeps getting "declined", while a new
    // txn starts a new request.
    std::optional<Id> txn;  // the open that asked last
    std::int64_t requested_at = 0;
    std::int64_t expires_at = 0;
    Ask state = Ask::Pending;
  };
  // Holds the whole signed envelope as sent, so repeated reads get the same bytes and the same
  // signature.
  struct Cached {
    std::int64_t signed_at = 0;
    std::string body;
  };

  // Not recursive. org(), standing_refusal(), copy_allowed(), failure_for(), read_token() and
  // signed_record() take it themselves and must be called without it; approval_of(), withdrawn()
  // and the record text builders expect it to be held already.
  mutable std::mutex mu;
  std::string service_url;
  std::string agent_url;
  std::map<std::string, OrgEntry> orgs;
  std::optional<std::string> agent_org;
  std::map<std::string, Account> accounts;
  std::map<Id, Request> requests;                // by request id
  // A file without an entry has the default rules. They bear on personal releases and on the
  // approval calls; the organisation release does not read them.
  std::map<Id, ReleaseRules> rules;              // by artifact id
  // Filled at every personal release, one-time or not, so a one-time rule set later also counts
  // the opens made before it.
  std::map<Id, std::set<std::string>> released;  // by artifact id: the accounts that got its share
  std::set<Id> revoked;
  // A check set here replaces standing_refusal() for its organisation, so it also has to answer
  // for revoked and expired files.
  std::map<std::string, MemberCheck> member_checks;  // by organisation
  AgentKeySource agent_key_source;
  // A file without an entry is unknown to the share calls. Of the states, only "approved" and
  // "unrestricted" let a view-only file be saved.
  std::map<Id, std::string> share_states;  // by artifact id: the state of the keep-a-copy request
  SignedRequestChecker signed_requests;
  // Deliberate errors in signed records. They take effect when a record is signed, which is why
  // changing them has to empty the cache.
  RecordFaults faults;
  std::map<std::string, Reply> failures;
  std::map<std::string, Cached> cache;  // by request path
  // Goes up only when a record is really signed; answers from the cache leave it as it is, so it
  // shows whether a record was reused.
  std::size_t signed_count = 0;
  std::vector<PersonalIdpEntry> personal_idps;
  TokenReader token_reader;

  // Matches the whole path, so a failure set for a prefix does not reach the paths below it. The
  // reply is copied out, so the entry may change while it is being sent.
  std::optional<Reply> failure_for(const std::string& path) const {
    std::lock_guard lock(mu);
    auto it = failures.find(path);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  // ---- Registry

  std::string service_info() const {
    // Built from the fixed keys alone, so it needs no lock. Unlike the service record it is
    // unsigned, and it also gives the registry key and its fingerprint.
    const auto& k = service_double_keys();
    const VerifyingKey registry = k.registry.verifying_key();
    OJson j;
    j["service_id"] = kServiceId;
    j["kem_public"] = hex(k.service_kem.public_key().to_vec());
    j["grant_public"] = hex(k.grant.verifying_key().to_vec());
    j["registry_public"] = hex(registry.to_vec());
    j["registry_fingerprint"] = hex(registry.fingerprint());
    return j.dump();
  }

  // Under the lock.
  std::string service_record_text(std::int64_t issued_at) const {
    const auto& k = service_double_keys();
    // Ordered JSON keeps the fields in the order they are written here; the dumped text is exactly
    // what gets signed.
    OJson j;
    j["v"] = faults.version;
    j["service_id"] = kServiceId;
    j["kem_public"] = hex(k.service_kem.public_key().to_vec());
    j["grant_public"] = hex(k.grant.verifying_key().to_vec());
    j["issued_at"] = issued_at;
    OJson idps = OJson::array();
    for (const auto& i : personal_idps) {
      OJson e;
      e["name"] = i.name;
      e["issuer"] = i.issuer;
      e["client_id"] = i.client_id;
      // Left out altogether when there is none, not written as null.
      if (i.client_secret) e["client_secret"] = *i.client_secret;
      idps.push_back(std::move(e));
    }
    j["personal_idps"] = std::move(idps);
    return j.dump();
  }

  // Runs inside signed_record(), so the lock is held while it reads `faults` and `agent_url`. The
  // entry is a copy made by org_record().
  std::string org_record_text(const OrgEntry& o, std::int64_t issued_at) const {
    OJson j;
    j["v"] = faults.version;
    // Only the id inside the record is replaced, not the path it is served at, so a client can be
    // shown a record that names another organisation than it asked for.
    j["org_id"] = faults.org_id.value_or(o.org_id);
    j["display_name"] = o.display_name;
    j["domain"] = o.domain;
    j["idp_issuer"] = o.idp_issuer;
    if (o.runs_key_agent) j["key_agent_url"] = agent_url;
    OJson keys = OJson::array();
    for (const PublishedKey& pk : o.keys) {
      OJson e;
      e["key_id"] = hex(id_of(pk));
      e["kind"] = kind_name(pk.kind);
      e["public_key"] = hex(pk.public_key);
      e["status"] = pk.status;
      keys.push_back(std::move(e));
    }
    j["keys"] = std::move(keys);
    j["issued_at"] = issued_at;
    if (o.kind) j["kind"] = *o.kind;
    if (o.account_email) j["account_email"] = *o.account_email;
    return j.dump();
  }

  // A signed envelope for the record at `path`, signed afresh when the cached one is old.
  template <class MakeText>
  std::string signed_record(const std::string& path, ContextKind kind, MakeText make_text) {
    // Held until the envelope is stored, so two requests at once do not both sign. make_text runs
    // under it and must not lock again.
    std::lock_guard lock(mu);
    const std::int64_t t = now();
    // A record signed at 1000 is reused up to 1299 and signed again at 1300.
    if (auto it = cache.find(path); it != cache.end() && t - it->second.signed_at < kRecordReuse)
      return it->second.body;
    // The age shifts only the date written into the record. With an age of 600 at 10000 it says
    // 9400, while the cache still counts from 10000.
    const std::string text = make_text(t - faults.age);
    const auto& keys = service_double_keys();
    // The wrong key is the grant key, so the signature is well formed and fails only against the
    // registry key.
    const auto& signer = faults.sign_with_wrong_key ? keys.grant : keys.registry;
    auto sig = kyv_crypto::context::sign_context(signer, kind, kyv_base::as_bytes(text));
    if (!sig) std::abort();
    ++signed_count;
    // One bit of the middle byte is flipped after signing, so the record's text and the
    // signature's length stay right and only the verification fails.
    if (faults.corrupt_signature) (*sig)[sig->size() / 2] ^= 0x01;
    OJson env;
    // The signed bytes travel as they are, in base64, so the client verifies this text and does
    // not have to serialise the JSON again in the same way.
    env["record"] = b64(kyv_base::as_bytes(text));
    env["signature"] = b64(*sig);
    cache[path] = Cached{t, env.dump()};
    return cache[path].body;
  }

  Reply org_record(const std::string& org_id) {
    // Also the cache key. add_org() and set_display_name() erase the same string, so all three
    // must spell it alike or an old record would be served on.
    const std::string path = "/v1/registry/orgs/" + org_id;
    OrgEntry org;
    {
      // The entry is copied and the lock released, because signed_record() takes the same lock.
      std::lock_guard lock(mu);
      auto it = orgs.find(org_id);
      if (it == orgs.end()) return refuse(404, "invalid_request", "no such organization");
      org = it->second;
    }
    return Reply::json(
        signed_record(path, ContextKind::Registry, [&](std::int64_t at) { return org_record_text(org, at); }));
  }

  // ---- ID tokens

  std::expected<TestIdClaims, Reply> check_token(std::string_view token, std::string_view issuer,
                                                 const KemPublicKey& client, const Id& txn) const {
    // The signature comes first, because none of the claims mean anything until the token is known
    // to be genuine.
    auto claims = read_token(token);
    if (!claims) return std::unexpected(refuse(403, "not_authorized", "id token signature invalid"));
    if (claims->expires_at < now()) return std::unexpected(refuse(401, "expired_or_revoked", "id token expired"));
    if (claims->issuer != issuer) return std::unexpected(refuse(403, "not_authorized", "id token from another issuer"));
    // The nonce is derived from the client key and the txn, so a token obtained for one release
    // cannot be used with another key or in another session.
    if (claims->nonce != kyv_crypto::release::nonce_binding(client, txn))
      return std::unexpected(refuse(403, "not_authorized", "id token nonce does not name this release"));
    return std::move(*claims);
  }

  // Why no one gets this file's share any more, whoever asks: revoked, or past its sealed
  // expiry. A refusal the client reads as the reason alone.
  std::optional<Reply> standing_refusal(const Header& header) const {
    std::lock_guard lock(mu);
    if (revoked.contains(header.artifact_id)) return refuse(403, "expired_or_revoked");
    // The file is refused from the very moment of its expiry, unlike tokens and grants, which
    // still hold at theirs. A file without an expiry is stopped only by a revocation.
    if (header.expires_at && now() >= static_cast<std::int64_t>(*header.expires_at))
      return refuse(403, "expired_or_revoked");
    return std::nullopt;
  }

  std::optional<TestIdClaims> read_token(std::string_view token) const {
    TokenReader reader;
    {
      std::lock_guard lock(mu);
      // Copied and then called without the lock, so a reader that calls back into the double does
      // not deadlock. With none set, the double's own token format is read.
      reader = token_reader;
    }
    return reader ? reader(token) : read_id_token(token);
  }

  // Returns a copy, which stays valid when the entry is replaced after the lock is gone.
  std::optional<OrgEntry> org(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = orgs.find(id);
    if (it == orgs.end()) return std::nullopt;
    return it->second;
  }

  // ---- The organisation release

  Reply release(const ServerRequest& req) {
    // The steps go from the request to the file to the person: parse, find the recipient
    // organisation, check its member's token, ask whether the file may still be released. The
    // share is unwrapped only after all of them.
    auto ask = read_ask(req.body, RequestShape::Service, "release request");
    if (!ask) return ask.error();
    const ReleaseFields& f = ask->f;
    const KemPublicKey& client = ask->client;
    auto header = own_header(f);
    if (!header) return header.error();
    auto recipient = org(header->recipient_org.str());
    if (!recipient) return refuse(403, "not_authorized", "recipient organization unknown");
    // The organisation named in the header decides which issuer's tokens count, so a member of
    // another organisation fails here even with a genuine token.
    auto member = check_token(f.id_token, recipient->idp_issuer, client, f.txn);
    if (!member) return member.error();
    // Stays empty when the organisation has no check of its own. It is copied so that it runs
    // without the lock, as standing_refusal() must too.
    MemberCheck judge;
    {
      std::lock_guard lock(mu);
      if (auto it = member_checks.find(recipient->org_id); it != member_checks.end()) judge = it->second;
    }
    if (auto bad = judge ? judge(*header, *member) : standing_refusal(*header)) return *bad;

    const auto& keys = service_double_keys();
    auto sealed = reseal_share(*header, EnvelopeRole::Service, keys.service_kem, *ask);
    if (!sealed) return sealed.error();

    OJson payload;
    // These fields pin the grant to one file, organisation, client key and session. check_grant()
    // compares each of them, so a change here needs the same change there.
    payload["artifact_id"] = hex(header->artifact_id);
    payload["org_id"] = header->recipient_org.str();
    payload["client_key_id"] = hex(client.key_id());
    payload["txn"] = hex(f.txn);
    payload["expires_at"] = now() + kGrantLifetime;
    // Dumped once, then signed and sent as the same text; a second dump after a change would no
    // longer fit the signature.
    const std::string payload_text = payload.dump();
    auto sig = kyv_crypto::context::sign_context(keys.grant, ContextKind::Grant, kyv_base::as_bytes(payload_text));
    if (!sig) return refuse(500, "unavailable", "grant signing failed");

    OJson grant;
    grant["payload"] = b64(kyv_base::as_bytes(payload_text));
    grant["signature"] = b64(*sig);
    // The agent compares this id with that of its grant key before it looks at the signature.
    grant["key_id"] = hex(keys.grant.verifying_key().key_id());
    OJson answer;
    answer["share"] = std::move(*sealed);
    answer["grant"] = std::move(grant);
    return Reply::json(answer.dump());
  }

  // ---- The key agent

  std::vector<kyv_crypto::keys::KemSecretKey> more_agent_keys() const {
    AgentKeySource source;
    {
      std::lock_guard lock(mu);
      // Copied under the lock and called after it, so the source may call the double while it
      // gathers keys.
      source = agent_key_source;
    }
    return source ? source() : std::vector<kyv_crypto::keys::KemSecretKey>{};
  }

  std::vector<kyv_crypto::keys::KeyId> agent_key_ids() const {
    // The double's own key comes first and those of the source follow, in the order in which
    // agent_release() tries them.
    std::vector<kyv_crypto::keys::KeyId> ids{service_double_keys().agent_kem.public_key().key_id()};
    for (const auto& k : more_agent_keys()) ids.push_back(k.public_key().key_id());
    return ids;
  }

  Reply agent_keys() const {
    OJson j;
    {
      // Given up before agent_key_ids(), which takes the same lock again when it looks for further
      // keys.
      std::lock_guard lock(mu);
      j["org_id"] = agent_org.value_or("");
    }
    j["keys"] = OJson::array();
    for (const auto& id : agent_key_ids()) {
      OJson k;
      k["key_id"] = hex(id);
      k["kind"] = "mlkem1024-p384";
      k["created_at"] = 0;  // agents may say more than the client reads
      j["keys"].push_back(std::move(k));
    }
    return Reply::json(j.dump());
  }

  std::optional<Reply> check_grant(const OJson& grant, const Header& header, const ReleaseFields& f,
                                   const KemPublicKey& client, const std::string& org_id) const {
    const auto& keys = service_double_keys();
    const VerifyingKey grant_key = keys.grant.verifying_key();
    // The three names must be present and the size must be three, so an extra field is refused as
    // well as a missing one. Testing the types here lets the later reads take strings for granted.
    if (!grant.is_object() || !grant.contains("payload") || !grant.contains("signature") ||
        !grant.contains("key_id") || grant.size() != 3 || !grant["payload"].is_string() ||
        !grant["signature"].is_string() || !grant["key_id"].is_string())
      return refuse(400, "invalid_request", "grant malformed");
    auto payload = kyv_base::base64_decode(grant["payload"].get<std::string>());
    auto sig = kyv_base::base64_decode(grant["signature"].get<std::string>());
    auto kid = kyv_base::hex_decode(grant["key_id"].get<std::string>());
    const kyv_crypto::keys::KeyId grant_id = grant_key.key_id();
    // Text that does not decode and a key id that is not the grant key's get the same refusal.
    if (!payload || !sig || !kid || !kyv_base::ct_equal(*kid, grant_id))
      return refuse(403, "not_authorized", "grant not from the service");
    // Verified over the decoded bytes before they are parsed, so no field of an unsigned payload
    // is ever read.
    if (!kyv_crypto::context::verify_context(grant_key, ContextKind::Grant, *payload, *sig))
      return refuse(403, "not_authorized", "grant signature invalid");
    // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
    // object, so the next line refuses it.
    OJson p = OJson::parse(kyv_base::as_chars(*payload), nullptr, false);
    if (!p.is_object()) return refuse(403, "not_authorized", "grant payload unreadable");
    // A missing id is read as empty text, which can never equal the 32 hex digits of an artifact
    // id or a txn, so leaving a field out does not get past the comparison.
    if (p.value("artifact_id", "") != hex(header.artifact_id) || p.value("org_id", "") != org_id ||
        p.value("txn", "") != hex(f.txn) || p.value("client_key_id", "") != hex(client.key_id()))
      return refuse(403, "not_authorized", "grant is for another release");
    // A payload without an expiry counts as expiring at 0 and is refused as expired.
    if (p.value("expires_at", std::int64_t{0}) < now()) return refuse(401, "expired_or_revoked", "grant expired");
    return std::nullopt;
  }

  Reply agent_release(const ServerRequest& req) {
    auto ask = read_ask(req.body, RequestShape::Agent, "agent release request");
    if (!ask) return ask.error();
    const ReleaseFields& f = ask->f;
    const KemPublicKey& client = ask->client;
    std::string org_id;
    {
      std::lock_guard lock(mu);
      org_id = agent_org.value_or("");
    }
    auto served = org(org_id);
    // Read with header_of() and not own_header(): what matters to the agent is the recipient
    // organisation. That the service agreed is shown by the grant.
    auto header = header_of(f.header_region);
    if (!served || !header || header->recipient_org.str() != org_id)
      return refuse(400, "invalid_artifact", "not a file for this organization");
    // The grant stands for the service's decision, so revocation is not looked up here; the token
    // then shows that the caller is a member.
    if (auto bad = check_grant(*f.grant, *header, f, client, org_id)) return *bad;
    if (auto member = check_token(f.id_token, served->idp_issuer, client, f.txn); !member) return member.error();
    // The first key the agent holds that opens the recipient envelope; the others are only
    // looked for when the double's own key does not.
    std::expected<OJson, Reply> sealed = reseal_share(*header, EnvelopeRole::Recipient, service_double_keys().agent_kem, *ask);
    // Each attempt overwrites the last, so when no key opens the envelope the answer is the
    // refusal of the last key tried.
    if (!sealed)
      for (const auto& key : more_agent_keys()) {
        sealed = reseal_share(*header, EnvelopeRole::Recipient, key, *ask);
        if (sealed) break;
      }
    if (!sealed) return sealed.error();
    OJson answer;
    answer["share"] = std::move(*sealed);
    return Reply::json(answer.dump());
  }

  // ---- Signed personal requests

  // The account that signed the request, or the refusal.
  std::expected<std::string, Reply> check_signed(const ServerRequest& req) {
    auto account = signed_requests.check(req);
    if (!account) return std::unexpected(refuse(401, "not_authorized", "signed request: " + account.error()));
    return std::move(*account);
  }

  Reply personal_release(const ServerRequest& req) {
    // The signature is checked before the body is parsed, so an unsigned caller learns nothing
    // about what is wrong with the request.
    auto account = check_signed(req);
    if (!account) return account.error();
    auto ask = read_ask(req.body, RequestShape::Personal, "personal release request");
    if (!ask) return ask.error();
    const ReleaseFields& f = ask->f;
    auto header = own_header(f);
    if (!header) return header.error();
    // A personal recipient is registered as an organisation whose id is the account id, so the
    // header may name the account either there or in its list of recipients.
    bool recipient = header->recipient_org.str() == *account;
    for (const auto& r : header->recipients) recipient = recipient || r.str() == *account;
    if (!recipient) return refuse(403, "not_authorized", "not a recipient of this file");
    if (auto bad = standing_refusal(*header)) return *bad;
    // A view-only file asked for with "save" is refused while its share state is "pending" and
    // goes through once it is "approved". copy_allowed() locks for itself, so it has to stay
    // outside the block below.
    if (header->view_only && f.mode != "view" && !copy_allowed(header->artifact_id))
      return refuse(403, "view_only", "");

    {
      // Held from the first rule to the note in `released`, so that two opens of a one-time file
      // at the same moment cannot both get through.
      std::lock_guard lock(mu);
      const Id& id = header->artifact_id;
      // Looked up without operator[], so an open does not leave an empty rule behind that
      // snapshot() would then save.
      const ReleaseRules rule = rules.contains(id) ? rules.at(id) : ReleaseRules{};
      if (std::ranges::find(rule.revoked_recipients, *account) != rule.revoked_recipients.end())
        return refuse(403, "expired_or_revoked");
      if (rule.expires_at && now() >= *rule.expires_at) return refuse(403, "expired_or_revoked");
      if (rule.one_time && released[id].contains(*account)) return refuse(403, "already_opened");
      // Last of the rules, so a revoked, expired or already used open does not put a request
      // before the sender.
      if (rule.require_approval)
        if (auto wait = approval_of(id, *account, f.txn, rule.sender_email)) return *wait;
      // Noted before the share is resealed: an open whose envelope then fails still counts as
      // used. A pending or declined open returned earlier and is not noted.
      released[id].insert(*account);
    }
    auto sealed = reseal_share(*header, EnvelopeRole::Service, service_double_keys().service_kem, *ask);
    if (!sealed) return sealed.error();
    OJson j;
    j["share"] = std::move(*sealed);
    j["status"] = "released";  // the reader takes the status wherever it stands
    // False for a view-only file that may be saved and is asked for with "save", so the client
    // knows it may keep the copy.
    j["view_only"] = header->view_only && f.mode == "view";  // whether the share is for viewing only
    return Reply::json(j.dump());
  }

  // Under the lock. One open of a file that needs the sender's approval: the pending or the
  // declined answer, or nothing once the sender approved it. An approval lets one open
  // through: it is used up by the release, so the next open asks again.
  std::optional<Reply> approval_of(const Id& artifact, const std::string& account, const Id& txn,
                                   const std::string& sender_email) {
    const std::int64_t t = now();
    // A request made at 1000 has 4600 as its end: while pending it is open up to 4599 and dead
    // from 4600. An approved one stays open past its end.
    const auto open = [t](const Request& q) {
      return q.state == Ask::Approved || (q.state == Ask::Pending && t < q.expires_at);
    };
    Request* found = nullptr;
    Id found_id{};
    // The walk goes on after a match, because a later entry may be the declined one for this very
    // txn, and that answer must win.
    for (auto& [rid, q] : requests) {
      if (q.artifact != artifact || q.requester != account) continue;
      if (q.state == Ask::Declined && q.txn == txn) return refuse(403, "declined");
      if (open(q)) {
        found = &q;
        found_id = rid;
      }
    }
    // With no request of the account's own, one made ahead by require_approval() or approve() is
    // taken over. Those have no requester yet, and the first account to open the file claims them.
    for (auto it = requests.begin(); !found && it != requests.end(); ++it)
      if (it->second.artifact == artifact && it->second.requester.empty() && open(it->second)) {
        found = &it->second;
        found_id = it->first;
      }
    if (!found) {
      found_id = kyv_base::random_array<16>();
      // The reference stays valid because inserting into a std::map does not move its elements.
      found = &requests[found_id];
      *found = Request{.artifact = artifact, .expires_at = t + kApprovalLifetime};
    }
    // Claiming happens once. A later open by the same account reuses the request and keeps its
    // first time.
    if (found->requester.empty()) {
      found->requester = account;
      found->requested_at = t;
    }
    // Only the latest open is remembered. If txn A and then B asked and the sender declines, B
    // gets "declined" while A would start a new request.
    found->txn = txn;
    if (found->state == Ask::Approved) {
      // Released no longer counts as open, so the next open of this account finds nothing and
      // creates a new pending request.
      found->state = Ask::Released;
      return std::nullopt;
    }
    OJson j;
    j["status"] = "pending";
    j["request_id"] = hex(found_id);
    j["sender_email"] = sender_email;
    j["expires_at"] = found->expires_at;
    return Reply::json(j.dump());
  }

  // Under the lock. A request that a revocation answered for good: of a revoked file, or of a
  // recipient the sender revoked. Kept as asked, so it stays in the history and in saved state.
  bool withdrawn(const Request& q) const {
    // Worked out at each call and never written into the request, so its state stays as it was
    // before the revocation.
    if (revoked.contains(q.artifact)) return true;
    auto r = rules.find(q.artifact);
    // An unclaimed request has no requester to compare, so only the revocation of the whole file
    // can withdraw it.
    return r != rules.end() && !q.requester.empty() &&
           std::ranges::find(r->second.revoked_recipients, q.requester) != r->second.revoked_recipients.end();
  }

  bool copy_allowed(const Id& artifact_id) const {
    std::lock_guard lock(mu);
    auto it = share_states.find(artifact_id);
    return it != share_states.end() && (it->second == "approved" || it->second == "unrestricted");
  }

  // A call that carries nothing: no body and no content type, or the JSON null labelled as
  // JSON (and signed with it).
  std::expected<std::string, Reply> check_signed_unit(const ServerRequest& req) {
    // Both halves must fit: an empty body with a content type, or a null without one, is refused
    // before the signature is looked at.
    const bool none = req.body.empty() && !req.header("content-type");
    const bool null = req.body == "null" && req.header("content-type") == "application/json";
    if (!none && !null) return std::unexpected(refuse(400, "invalid_request", "the body must be empty or the JSON null"));
    return check_signed(req);
  }

  // POST /v1/me/requests/{id}/approve or /decline.
  Reply decide(const ServerRequest& req) {
    constexpr std::string_view prefix = "/v1/me/requests/";
    // Only called for paths under this prefix, as the route is registered with it, so the cut
    // stays within the string.
    const std::string_view rest = std::string_view(req.path).substr(prefix.size());
    const auto slash = rest.find('/');
    // For a rest of "<id>/approve" this gives "approve". Without a slash it is empty, which leads
    // to the 404 below, and the whole rest is then read as the id.
    const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    const auto parsed = double_util::id_from_hex(rest.substr(0, slash));
    if (!parsed || (action != "approve" && action != "decline")) return refuse(404, "invalid_request", "no such request");
    const Id& request_id = *parsed;
    auto account = check_signed_unit(req);
    if (!account) return account.error();
    std::lock_guard lock(mu);
    auto it = requests.find(request_id);
    if (it == requests.end()) return refuse(404, "invalid_request", "no such request");
    Request& a = it->second;
    // Applies only where a sender is named; if the rule's sender is empty, any account with a
    // valid signature may decide.
    if (auto r = rules.find(a.artifact); r != rules.end() && !r->second.sender.empty() && r->second.sender != *account)
      return refuse(403, "not_authorized", "only the sender decides");
    // Asked before the state, so a withdrawn request gives the same answer whether or not it had
    // been decided.
    if (withdrawn(a)) return refuse(403, "expired_or_revoked");
    if (a.state != Ask::Pending) return refuse(409, "invalid_request", "already decided");
    a.state = action == "approve" ? Ask::Approved : Ask::Declined;
    OJson j;
    j["kind"] = "open";
    j["request_id"] = hex(request_id);
    j["artifact_id"] = hex(a.artifact);
    j["requester"] = a.requester;
    j["requester_email"] = nullptr;
    j["requested_at"] = a.requested_at;
    j["expires_at"] = a.expires_at;
    return Reply::json(j.dump());
  }

  // GET and POST /v1/personal/share/{artifact id}.
  Reply share(const ServerRequest& req) {
    constexpr std::string_view prefix = "/v1/personal/share/";
    const auto parsed = double_util::id_from_hex(std::string_view(req.path).substr(prefix.size()));
    if (!parsed) return refuse(404, "invalid_request", "no such file");
    const Id& artifact_id = *parsed;
    // A POST carries nothing, so its body is held to that; a GET only needs a valid signature.
    auto account = req.method == "POST" ? check_signed_unit(req) : check_signed(req);
    if (!account) return account.error();
    std::lock_guard lock(mu);
    auto found = share_states.find(artifact_id);
    if (found == share_states.end()) return refuse(404, "invalid_request", "no such file");
    std::string& state = found->second;
    // Only the first POST changes the state. Repeating it, or posting after a decision, just
    // reports where things stand.
    if (req.method == "POST" && state == "not_requested") state = "pending";
    OJson j;
    j["artifact_id"] = hex(artifact_id);
    j["state"] = state;
    j["expires_at"] = nullptr;
    return Reply::json(j.dump());
  }

  Reply directory(const ServerRequest& req) {
    auto account = check_signed(req);
    if (!account) return account.error();
    const std::string prefix = "email=";
    if (!req.query.starts_with(prefix)) return refuse(400, "invalid_request", "no address");
    std::string email;
    // Everything after "email=" is taken as the address; an ampersand does not end it.
    const std::string_view q = std::string_view(req.query).substr(prefix.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '+') email += ' ';
      else if (q[i] == '%' && i + 2 < q.size()) {
        // "%40" becomes "@" and the two digits are skipped. A percent sign with fewer than two
        // characters after it is kept as it is.
        auto b = kyv_base::hex_decode(q.substr(i + 1, 2));
        if (!b) return refuse(400, "invalid_request", "bad address encoding");
        email += static_cast<char>((*b)[0]);
        i += 2;
      } else {
        email += q[i];
      }
    }
    // Folds ASCII letters only; bytes of other characters must match exactly.
    auto fold = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return s;
    };
    std::string found;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, acc] : accounts)
        if (fold(acc.email) == fold(email)) found = id;
    }
    if (found.empty()) return refuse(404, "invalid_request", "no account with this address");
    // The answer is the account's signed organisation record, which exists because
    // add_personal_account() registers every account as an organisation. The lock is free again
    // here, as org_record() needs it.
    return org_record(found);
  }
};

ServiceDouble::ServiceDouble(Mode mode)
    : service_(std::make_unique<TestServer>(mode)),
      agent_(std::make_unique<TestServer>(mode)),
      state_(std::make_shared<State>()) {
  auto st = state_;
  // Chosen failures take precedence over every handler.
  auto guarded = [st](auto handler) {
    return [st, handler](const ServerRequest& req) -> Reply {
      if (auto f = st->failure_for(req.path)) return *f;
      try {
        return handler(req);
      } catch (const std::exception& e) {
        // A fault of the double itself: say so loudly rather than as a plain 500.
        std::fprintf(stderr, "service double: %s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        return Reply::text(500, e.what(), "text/plain");
      }
    };
  };
  service_->on("GET", "/v1/service", guarded([st](const ServerRequest&) {
    return Reply::json(st->service_info());
  }));
  service_->on("GET", "/v1/service/record", guarded([st](const ServerRequest&) {
    // The text builder is run by signed_record() under its lock, and only when the cached record
    // is too old.
    return Reply::json(st->signed_record("/v1/service/record", ContextKind::Service,
                                         [&](std::int64_t at) { return st->service_record_text(at); }));
  }));
  service_->on("POST", "/v1/release", guarded([st](const ServerRequest& r) { return st->release(r); }));
  service_->on("POST", "/v1/personal/release",
               guarded([st](const ServerRequest& r) { return st->personal_release(r); }));
  service_->on("GET", "/v1/directory",
               guarded([st](const ServerRequest& r) { return st->directory(r); }));
  // Registered by prefix because the request id and the action are part of the path; decide()
  // takes them apart.
  service_->on_prefix("POST", "/v1/me/requests/", guarded([st](const ServerRequest& r) { return st->decide(r); }));
  for (const char* method : {"GET", "POST"})
    service_->on_prefix(method, "/v1/personal/share/", guarded([st](const ServerRequest& r) { return st->share(r); }));
  agent_->on("GET", "/v1/agent/keys", guarded([st](const ServerRequest&) { return st->agent_keys(); }));
  agent_->on("POST", "/v1/agent/release",
             guarded([st](const ServerRequest& r) { return st->agent_release(r); }));
}

ServiceDouble::~ServiceDouble() { stop(); }

void ServiceDouble::start(std::uint16_t service_port, std::uint16_t agent_port) {
  service_->start(service_port);
  agent_->start(agent_port);
  // The URLs are taken once both servers have started, and organisation records that name a key
  // agent publish the one stored here.
  std::lock_guard lock(state_->mu);
  state_->service_url = service_->base_url();
  state_->agent_url = agent_->base_url();
}

void ServiceDouble::stop() {
  if (service_) service_->stop();
  if (agent_) agent_->stop();
}

std::string ServiceDouble::service_url() const { return service_->base_url(); }
std::string ServiceDouble::agent_url() const { return agent_->base_url(); }

kyv_crypto::keys::Fingerprint ServiceDouble::registry_fingerprint() const {
  return service_double_keys().registry.verifying_key().fingerprint();
}

void ServiceDouble::add_org(OrgEntry org) {
  // Copied before the entry is moved into the map, because the cache key and the route still need
  // it.
  const std::string id = org.org_id;
  {
    std::lock_guard lock(state_->mu);
    state_->orgs[id] = std::move(org);
    // Without this a replaced organisation would go on being served from its old signed record
    // until that grew too old.
    state_->cache.erase("/v1/registry/orgs/" + id);
  }
  const std::string path = "/v1/registry/orgs/" + id;
  auto st = state_;
  // The handler keeps the id and not the entry, so it looks the organisation up at each call and
  // sees later changes. It is not wrapped like the constructor's routes and therefore asks for a
  // chosen failure itself.
  service_->on("GET", path, [st, id, path](const ServerRequest&) {
    if (auto f = st->failure_for(path)) return *f;
    return st->org_record(id);
  });
}

void ServiceDouble::set_display_name(const std::string& org_id, std::string display_name) {
  std::lock_guard lock(state_->mu);
  auto it = state_->orgs.find(org_id);
  // An unknown organisation is passed over without an error.
  if (it == state_->orgs.end()) return;
  it->second.display_name = std::move(display_name);
  state_->cache.erase("/v1/registry/orgs/" + org_id);
}

void ServiceDouble::set_agent_org(std::string org_id) {
  std::lock_guard lock(state_->mu);
  state_->agent_org = std::move(org_id);
}

void ServiceDouble::add_personal_account(std::string account_id, std::string email, const VerifyingKey& device_sign,
                                         const KemPublicKey& device_kem) {
  {
    // Released before add_org(), which takes the same lock. The key goes to two places: the
    // account entry, and the checker that verifies signed requests.
    std::lock_guard lock(state_->mu);
    state_->accounts.insert_or_assign(account_id, State::Account{email, device_sign, device_kem});
    state_->signed_requests.add_account(account_id, device_sign);
  }
  // Publishes the account as an organisation under its own id, with both device keys. This is what
  // lets the registry and the directory answer for people in the same way as for organisations.
  add_org(OrgEntry{.org_id = account_id,
                   .display_name = email,
                   .domain = "personal",
                   .idp_issuer = "https://idp.personal.test",
                   .runs_key_agent = false,
                   .keys = {PublishedKey{.kind = device_sign.kind_code(), .public_key = device_sign.to_vec()},
                            PublishedKey{.kind = device_kem.kind_code(), .public_key = device_kem.to_vec()}},
                   .kind = "personal",
                   .account_email = email});
}

void ServiceDouble::require_approval(const std::array<std::uint8_t, 16>& artifact_id, std::string sender_email) {
  std::lock_guard lock(state_->mu);
  // Only these two rules are changed; any others already set for the file stay.
  ReleaseRules& rules = state_->rules[artifact_id];
  rules.require_approval = true;
  rules.sender_email = std::move(sender_email);
  const bool waiting = std::ranges::any_of(state_->requests, [&](const auto& r) {
    return r.second.artifact == artifact_id && (r.second.state == State::Ask::Pending || r.second.state == State::Ask::Approved);
  });
  // Makes a request ahead of any open, without a requester, unless one is already waiting or
  // approved. This gives approvals() an id to show before anyone has opened the file.
  if (!waiting)
    state_->requests[kyv_base::random_array<16>()] =
        State::Request{.artifact = artifact_id, .expires_at = now() + kApprovalLifetime};
}

void ServiceDouble::approve(const std::array<std::uint8_t, 16>& artifact_id) {
  std::lock_guard lock(state_->mu);
  // Approves all pending requests for the file, whoever made them. If there is none, it leaves one
  // approved request: the first account to open claims it and is let through, and its next open is
  // pending again.
  bool any = false;
  for (auto& [id, r] : state_->requests)
    if (r.artifact == artifact_id && r.state == State::Ask::Pending) {
      r.state = State::Ask::Approved;
      any = true;
    }
  if (!any)
    state_->requests[kyv_base::random_array<16>()] = State::Request{
        .artifact = artifact_id, .expires_at = now() + kApprovalLifetime, .state = State::Ask::Approved};
}

void ServiceDouble::set_release_rules(const std::array<std::uint8_t, 16>& artifact_id, ReleaseRules rules) {
  std::lock_guard lock(state_->mu);
  // Replaces the rules as a whole, so an approval requirement or a list of revoked recipients set
  // earlier is lost unless it is passed again.
  state_->rules[artifact_id] = std::move(rules);
}

void ServiceDouble::revoke(const std::array<std::uint8_t, 16>& artifact_id) {
  std::lock_guard lock(state_->mu);
  // Stays in force for the life of the double; only restore() replaces the set.
  state_->revoked.insert(artifact_id);
}

bool ServiceDouble::is_revoked(const std::array<std::uint8_t, 16>& artifact_id) const {
  std::lock_guard lock(state_->mu);
  return state_->revoked.contains(artifact_id);
}

void ServiceDouble::allow_share_requests(const std::array<std::uint8_t, 16>& artifact_id) {
  std::lock_guard lock(state_->mu);
  // Leaves a state that is already there alone, so calling it again does not undo a request or a
  // decision.
  state_->share_states.try_emplace(artifact_id, "not_requested");
}

void ServiceDouble::set_share_state(const std::array<std::uint8_t, 16>& artifact_id, std::string state) {
  std::lock_guard lock(state_->mu);
  // Overwrites whatever was there and takes the text as given; copy_allowed() and share() compare
  // it with their own words.
  state_->share_states[artifact_id] = std::move(state);
}

void ServiceDouble::on(std::string method, std::string path, Handler handler) {
  auto st = state_;
  // The failure is looked up under the path the route was registered with. Exceptions of the
  // handler are not caught here, unlike those of the built-in routes.
  service_->on(std::move(method), path, [st, path, handler = std::move(handler)](const ServerRequest& r) {
    if (auto f = st->failure_for(path)) return *f;
    return handler(r);
  });
}

void ServiceDouble::on_prefix(std::string method, std::string prefix, Handler handler) {
  auto st = state_;
  service_->on_prefix(std::move(method), std::move(prefix), [st, handler = std::move(handler)](const ServerRequest& r) {
    // Uses the path of the request and not the prefix, so a single path below the prefix can be
    // made to fail.
    if (auto f = st->failure_for(r.path)) return *f;
    return handler(r);
  });
}

void ServiceDouble::set_record_faults(RecordFaults faults) {
  std::lock_guard lock(state_->mu);
  state_->faults = std::move(faults);
  // Records signed before the change would otherwise be served for up to 300 more, without the new
  // faults.
  state_->cache.clear();
}

void ServiceDouble::fail(std::string path, Reply reply) {
  std::lock_guard lock(state_->mu);
  // Keyed by path alone, so it holds for every method and on both servers, and a second failure
  // for the same path replaces the first.
  state_->failures.insert_or_assign(std::move(path), std::move(reply));
}

void ServiceDouble::clear_failures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

Reply ServiceDouble::error_body(int status, std::string_view code, std::optional<std::string_view> detail) {
  OJson j;
  j["error"] = code;
  // An absent and an empty detail look the same to the client: the body then carries the error
  // code and nothing else.
  if (detail && !detail->empty()) j["detail"] = *detail;
  return Reply::json(j.dump(), status);
}

std::string ServiceDouble::mint_id_token(const TestIdClaims& c) {
  OJson j;
  j["iss"] = c.issuer;
  j["sub"] = c.subject;
  j["nonce"] = c.nonce;
  j["exp"] = c.expires_at;
  // The token is this text, a dot and the MAC. The MAC covers the encoded text, so the reader can
  // check it before decoding anything.
  const std::string body = kyv_base::base64url_encode(kyv_base::as_bytes(j.dump()));
  const Bytes mac =
      kyv_crypto::hash::hmac(kyv_crypto::hash::Algo::Sha256, kyv_base::as_bytes(kTokenSecret), kyv_base::as_bytes(body));
  return body + "." + kyv_base::base64url_encode(mac);
}

std::optional<TestIdClaims> ServiceDouble::read_id_token(std::string_view token) {
  // Split at the first dot; base64url text contains none, so a minted token has exactly one.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = token.substr(0, dot);
  auto mac = kyv_base::base64url_decode(token.substr(dot + 1));
  const Bytes want =
      kyv_crypto::hash::hmac(kyv_crypto::hash::Algo::Sha256, kyv_base::as_bytes(kTokenSecret), kyv_base::as_bytes(body));
  // A MAC that does not decode is treated like a wrong one, and the claims are decoded only after
  // this point.
  if (!mac || !kyv_base::ct_equal(*mac, want)) return std::nullopt;
  auto claims = kyv_base::base64url_decode(body);
  if (!claims) return std::nullopt;
  OJson j = OJson::parse(kyv_base::as_chars(*claims), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing claim becomes empty, and a missing expiry becomes 0, which check_token() then
  // refuses as expired.
  return TestIdClaims{j.value("iss", ""), j.value("sub", ""), j.value("nonce", ""), j.value("exp", std::int64_t{0})};
}

std::expected<std::string, std::string> ServiceDouble::check_signed(const ServerRequest& request) {
  // Gives the bare reason for a failure, where the State's method of the same name gives a ready
  // refusal. Handlers added from outside can so word their own answer.
  return state_->signed_requests.check(request);
}

void ServiceDouble::set_personal_idps(std::vector<PersonalIdpEntry> idps) {
  std::lock_guard lock(state_->mu);
  state_->personal_idps = std::move(idps);
  // The providers are part of the signed service record, so the cached one has to be signed again.
  state_->cache.erase("/v1/service/record");
}

std::vector<ServiceDouble::ApprovalState> ServiceDouble::approvals() const {
  std::lock_guard lock(state_->mu);
  std::vector<ApprovalState> out;
  using Ask = State::Ask;
  // A released request is reported as approved as well, because the release used up an approval.
  // Withdrawal is a separate flag, so a pending request can be withdrawn too.
  for (const auto& [id, r] : state_->requests)
    out.push_back(ApprovalState{r.artifact, id, r.requester, r.requested_at, r.expires_at,
                                r.state == Ask::Approved || r.state == Ask::Released, r.state == Ask::Declined,
                                r.state == Ask::Released, state_->withdrawn(r)});
  return out;
}

std::optional<OrgEntry> ServiceDouble::org_entry(const std::string& org_id) const { return state_->org(org_id); }

void ServiceDouble::set_agent_key_source(AgentKeySource source) {
  std::lock_guard lock(state_->mu);
  state_->agent_key_source = std::move(source);
}

std::vector<kyv_crypto::keys::KeyId> ServiceDouble::agent_key_ids() const { return state_->agent_key_ids(); }

void ServiceDouble::set_member_check(std::string org_id, MemberCheck check) {
  std::lock_guard lock(state_->mu);
  // An empty check removes the entry, which brings standing_refusal() back for that organisation.
  if (check) state_->member_checks[std::move(org_id)] = std::move(check);
  else state_->member_checks.erase(org_id);
}

void ServiceDouble::set_token_reader(TokenReader reader) {
  std::lock_guard lock(state_->mu);
  // An empty reader returns the double to its own token format.
  state_->token_reader = std::move(reader);
}

std::optional<TestIdClaims> ServiceDouble::read_token(std::string_view token) const { return state_->read_token(token); }

using double_util::need_saved_id;
using double_util::saved_hex;
using double_util::saved_id;

nlohmann::json ServiceDouble::snapshot(const std::set<Id>& set_again) const {
  const State& st = *state_;
  // Held for the whole copy, so that the parts fit together, for example a released request and
  // the account in `released`. Record faults, chosen failures, personal providers, the cache and
  // the functions set by callers are not saved.
  std::lock_guard lock(st.mu);
  nlohmann::json out;
  nlohmann::json orgs = nlohmann::json::array();
  for (const auto& [id, o] : st.orgs) orgs.push_back(double_util::saved_org(o));
  out["orgs"] = std::move(orgs);
  out["agent_org"] = st.agent_org ? nlohmann::json(*st.agent_org) : nlohmann::json();
  nlohmann::json accounts = nlohmann::json::array();
  // The kind code is saved beside the key bytes, because restore() needs both to rebuild a key.
  for (const auto& [id, a] : st.accounts)
    accounts.push_back({{"account", id}, {"email", a.email}, {"sign_kind", a.sign.kind_code()},
                        {"sign", hex(a.sign.to_vec())}, {"kem_kind", a.kem.kind_code()}, {"kem", hex(a.kem.to_vec())}});
  out["accounts"] = std::move(accounts);
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& [id, r] : st.requests) {
    nlohmann::json e{{"request_id", hex(id)}, {"artifact_id", hex(r.artifact)}, {"requester", r.requester},
            {"requested_at", r.requested_at}, {"expires_at", r.expires_at},
            {"state", State::kAskNames[static_cast<std::size_t>(r.state)]}};
    // Null stands for a request that no open has claimed yet.
    e["txn"] = r.txn ? nlohmann::json(hex(*r.txn)) : nlohmann::json();
    requests.push_back(std::move(e));
  }
  out["requests"] = std::move(requests);
  nlohmann::json rules = nlohmann::json::array();
  // Files in `set_again` are left out of the rules only; their requests, releases and revocations
  // are still saved.
  for (const auto& [id, r] : st.rules)
    if (!set_again.contains(id))
      rules.push_back({{"artifact_id", hex(id)}, {"require_approval", r.require_approval}, {"sender", r.sender},
                     {"sender_email", r.sender_email}, {"one_time", r.one_time},
                     {"expires_at", r.expires_at ? nlohmann::json(*r.expires_at) : nlohmann::json()},
                     {"revoked_recipients", r.revoked_recipients}});
  out["rules"] = std::move(rules);
  nlohmann::json released = nlohmann::json::array();
  for (const auto& [id, who] : st.released) released.push_back({{"artifact_id", hex(id)}, {"accounts", who}});
  out["released"] = std::move(released);
  nlohmann::json revoked = nlohmann::json::array();
  for (const Id& id : st.revoked) revoked.push_back(hex(id));
  out["revoked"] = std::move(revoked);
  nlohmann::json shares = nlohmann::json::array();
  for (const auto& [id, state] : st.share_states) shares.push_back({{"artifact_id", hex(id)}, {"state", state}});
  out["shares"] = std::move(shares);
  return out;
}

std::expected<void, std::string> ServiceDouble::restore(const nlohmann::json& saved) try {
  // All organisations are read before the first is added, so a bad entry among them changes
  // nothing.
  std::vector<OrgEntry> orgs;
  for (const auto& e : saved.at("orgs")) orgs.push_back(double_util::org_from_saved(e));
  // Done before the lock below, which add_org() takes itself. It also registers the route of each
  // organisation, which a plain write to the map would not do.
  for (auto& o : orgs) add_org(std::move(o));

  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.agent_org = saved.at("agent_org").is_string() ? std::optional<std::string>(saved.at("agent_org")) : std::nullopt;
  // Accounts and organisations are added to those already present, while the requests, rules,
  // releases, revocations and shares are replaced. Their organisation entries came with "orgs"
  // above, so only the keys and the signature checker are filled here.
  for (const auto& a : saved.at("accounts")) {
    auto sign = VerifyingKey::from_kind_bytes(a.at("sign_kind"), saved_hex(a.at("sign")));
    auto kem = KemPublicKey::from_kind_bytes(a.at("kem_kind"), saved_hex(a.at("kem")));
    if (!sign || !kem) throw std::runtime_error("saved state: an account's keys");
    const std::string id = a.at("account");
    st.signed_requests.add_account(id, *sign);
    st.accounts.insert_or_assign(id, State::Account{a.at("email"), std::move(*sign), std::move(*kem)});
  }
  st.requests.clear();
  for (const auto& r : saved.at("requests")) {
    const std::string state = r.at("state");
    // The position in the list is the enum's value: "declined" is found at 2, which is
    // Ask::Declined. An unknown word ends the restore.
    const auto at = std::ranges::find(State::kAskNames, state);
    if (at == State::kAskNames.end()) throw std::runtime_error("saved state: a request's state");
    st.requests[need_saved_id(r.at("request_id"))] =
        State::Request{.artifact = need_saved_id(r.at("artifact_id")),
                       .requester = r.at("requester"),
                       .txn = saved_id(r.at("txn")),
                       .requested_at = r.at("requested_at"),
                       .expires_at = r.at("expires_at"),
                       .state = static_cast<State::Ask>(at - State::kAskNames.begin())};
  }
  st.rules.clear();
  for (const auto& r : saved.at("rules"))
    st.rules[need_saved_id(r.at("artifact_id"))] =
        ReleaseRules{.require_approval = r.at("require_approval"),
                     .sender = r.at("sender"),
                     .sender_email = r.at("sender_email"),
                     .one_time = r.at("one_time"),
                     .expires_at = r.at("expires_at").is_number() ? std::optional<std::int64_t>(r.at("expires_at"))
                                                                   : std::nullopt,
                     .revoked_recipients = r.at("revoked_recipients")};
  st.released.clear();
  for (const auto& r : saved.at("released"))
    st.released[need_saved_id(r.at("artifact_id"))] = r.at("accounts").get<std::set<std::string>>();
  st.revoked.clear();
  for (const auto& r : saved.at("revoked")) st.revoked.insert(need_saved_id(r));
  st.share_states.clear();
  // operator[] is enough here: the map has just been emptied, and if an id appears twice the later
  // entry wins.
  for (const auto& r : saved.at("shares")) st.share_states[need_saved_id(r.at("artifact_id"))] = r.at("state");
  return {};
} catch (const std::exception& e) {
  // A missing field, a wrong type and an id that does not parse all arrive here as exceptions, so
  // the caller gets a text and never a throw from reading the saved state.
  return std::unexpected(std::string(e.what()));
}

// These include requests that were answered by a chosen failure or refused, if the server logs
// what it receives before it calls the handler.
std::vector<ServerRequest> ServiceDouble::service_requests() const { return service_->requests(); }
std::vector<ServerRequest> ServiceDouble::agent_requests() const { return agent_->requests(); }

std::size_t ServiceDouble::records_signed() const {
  std::lock_guard lock(state_->mu);
  return state_->signed_count;
}

}  // namespace kyv_testing
