// The registry fetches and the key release against the in-process service double, over
// loopback. Max signatures are slow, so each test signs only the records it needs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_protocol/release.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/test_pki.hpp"

using namespace kyv_protocol;
using kyv_base::Bytes;
using kyv_format::ident::Identifier;
using kyv_testing::ServiceDouble;

namespace {

// Org B's published issuer and the default issuer of the minted tokens both come from this
// constant, so they stay equal.
constexpr std::string_view kIssuerB = "https://idp.org-b.test";

// Built once, on first use, and shared by the tests in this program. publish_orgs() publishes its
// public half and seal() signs with it, so a file verifies against org A's record.
const kyv_crypto::keys::SigningKey& sender_key() {
  static const auto k = kyv_testing::make_signing_key(5, 0xE1);
  return k;
}

// Appends whatever it is given to a vector owned by the caller. seal() hands the sink away in a
// unique_ptr, so the bytes have to live outside it, and the vector must outlive the sink.
class VecSink final : public kyv_format::io::Writer {
 public:
  explicit VecSink(Bytes& out) : out_(out) {}
  std::expected<void, kyv_format::io::IoError> write_all(kyv_base::ByteView d) override {
    out_.insert(out_.end(), d.begin(), d.end());
    return {};
  }
  // Nothing is buffered, so there is nothing to flush.
  std::expected<void, kyv_format::io::IoError> flush() override { return {}; }

 private:
  Bytes& out_;
};

// Organisation A sends; organisation B receives and runs the key agent.
void publish_orgs(ServiceDouble& svc) {
  // Org A publishes a signing key and org B a KEM key, since one signs files and the other
  // receives them. Org B's key is the double's own agent key, so the agent can unwrap what is
  // sealed to it. The tests call this before start().
  const auto sender = sender_key().verifying_key();
  const auto& agent = kyv_testing::service_double_keys().agent_kem;
  svc.add_org({.org_id = "org-a",
               .display_name = "Org A",
               .domain = "a.test",
               .idp_issuer = "https://idp.org-a.test",
               .keys = {{.kind = sender.kind_code(), .public_key = sender.to_vec()}}});
  svc.add_org({.org_id = "org-b",
               .display_name = "Org B",
               .domain = "b.test",
               .idp_issuer = std::string(kIssuerB),
               .runs_key_agent = true,
               .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
  svc.set_agent_org("org-b");
}

Bytes seal(const kyv_crypto::keys::KemPublicKey& service_key, const kyv_crypto::keys::KemPublicKey& recipient_key,
           std::string_view recipient_org, const Bytes& plaintext,
           std::optional<std::uint64_t> expires_at = std::nullopt) {
  // The file is sealed to two keys, the service's and the recipient's, and decrypt() later needs a
  // share from each. The creation time lies 60 seconds back, so an expiry of the current second
  // still falls after it.
  Bytes out;
  kyv_core::pack::PackRequest req{
      .suite = kyv_crypto::suite::Suite::Max,
      .signing_key = sender_key(),
      .recipient_key = recipient_key,
      .service_key = service_key,
      .extra_recipients = {},
      .manifest = kyv_core::manifest::Manifest::single_file("report.txt", plaintext.size()),
      .sender_org = Identifier::literal("org-a"),
      .recipient_org = Identifier::literal(recipient_org),
      .service_id = Identifier::literal(ServiceDouble::kServiceId),
      .policy_ref = Identifier::literal("default"),
      .created_at = static_cast<std::uint64_t>(unix_now() - 60),
      .expires_at = expires_at,
      .chunk_size = 4096,
  };
  auto r = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::MemoryReader>(plaintext),
                                std::make_unique<VecSink>(out));
  // A fatal ASSERT needs a function returning void, so a helper that returns bytes records the
  // failure with EXPECT and carries on.
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

Bytes decrypt(const kyv_core::verify::VerifiedArtifact& art, const Bytes& file, const kyv_crypto::schedule::Share& a,
              const kyv_crypto::schedule::Share& b) {
  // Takes the service's share first and the recipient's second. The file is read again through a
  // new reader, because the one given to verify() was handed over to it.
  Bytes out;
  VecSink sink(out);
  auto m = art.decrypt(std::make_unique<kyv_format::io::MemoryReader>(file), a, b, sink);
  EXPECT_TRUE(m) << m.error().message();
  return out;
}

std::string token_for(const client::ReleaseSession& s, std::string_view issuer = kIssuerB) {
  // The token's nonce is the session's own, which ties the token to that session's key and
  // transaction nonce. It is valid for 300 seconds from now.
  return ServiceDouble::mint_id_token(
      {.issuer = std::string(issuer), .subject = "user-1", .nonce = s.nonce(), .expires_at = unix_now() + 300});
}

// Registry trust, sealing to org B's published key, verification, both releases and the
// decryption, all through the double. Returns the decrypted bytes.
void open_organisation_file(ServiceDouble::Mode mode) {
  // The steps form a chain: the pinned fingerprint yields the registry key, that key checks the
  // records, and the records supply the keys for sealing and verifying. Each step uses the result
  // of the one before, so an ASSERT ends the run at the first failure.
  ServiceDouble svc(mode);
  publish_orgs(svc);
  svc.start();
  // The first argument is true just for the plain double. The test CA's trust is passed in both
  // modes.
  auto http = client::ManagedClient::new_(mode == ServiceDouble::Mode::Plain, kyv_testing::test_ca_trust());
  ASSERT_TRUE(http);
  const std::string url = svc.service_url();

  auto registry_key = client::pinned_registry_key(*http, url, svc.registry_fingerprint());
  ASSERT_TRUE(registry_key) << registry_key.error().message();
  auto service = client::service_record(*http, url, *registry_key);
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ(service->service_id, ServiceDouble::kServiceId);
  auto org_a = client::org_record(*http, url, Identifier::literal("org-a"), *registry_key);
  ASSERT_TRUE(org_a) << org_a.error().message();
  auto org_b = client::org_record(*http, url, Identifier::literal("org-b"), *registry_key);
  ASSERT_TRUE(org_b) << org_b.error().message();
  // publish_orgs() sets no agent address, only that org B runs an agent. The double puts its own
  // agent's address into the record.
  ASSERT_TRUE(org_b->key_agent_url);
  EXPECT_EQ(*org_b->key_agent_url, svc.agent_url());

  kyv_core::trust::TrustStore trust;
  // Only org A's signing keys enter this store, so verify() has a single organisation whose
  // signature it can accept.
  ASSERT_TRUE(org_a->add_signing_keys_to(trust));
  const auto entry = org_b->active_kem_key();
  ASSERT_TRUE(entry);
  const auto recipient_key = entry->kem_public_key();
  ASSERT_TRUE(recipient_key);
  const auto service_key = service->kem_public_key();
  ASSERT_TRUE(service_key);

  // With chunks of 4096 bytes, 10,000 bytes take three: two full ones and a last one of 1,808. The
  // run thus covers full chunks and a partial one.
  Bytes plaintext = kyv_base::random_vec(10'000);
  const Bytes file = seal(*service_key, *recipient_key, "org-b", plaintext);
  auto art = kyv_core::verify::verify(std::make_unique<kyv_format::io::MemoryReader>(file), trust);
  ASSERT_TRUE(art) << art.error().message();
  const auto& artifact_id = art->header().artifact_id;
  auto trailer = art->trailer().encode();
  ASSERT_TRUE(trailer);

  auto agent_keys = http->get_json<types::AgentKeys>(*org_b->key_agent_url, "/v1/agent/keys");
  ASSERT_TRUE(agent_keys) << agent_keys.error().message();
  ASSERT_EQ(agent_keys->keys.size(), 1u);
  // The agent's own list and the signed registry record must name the same key, or a file sealed
  // from the record could not be opened by the agent.
  EXPECT_EQ(agent_keys->keys[0].key_id, entry->key_id);

  const auto session = client::ReleaseSession::new_();
  const std::string token = token_for(session);
  const Bytes region(art->header_region().begin(), art->header_region().end());
  const types::ReleaseRequest service_req{.header_region = region,
                                          .trailer = *trailer,
                                          .id_token = token,
                                          .client_key = session.client_key(),
                                          .txn = session.txn()};
  // The grant is left empty because it does not exist yet. release() asks the service first and
  // passes the grant from that answer on to the agent.
  const types::AgentReleaseRequest agent_req{
      .header_region = region, .id_token = token, .client_key = session.client_key(), .txn = session.txn(), .grant = {}};
  auto released = client::release(*http, url, service_req, *org_b->key_agent_url, agent_req);
  ASSERT_TRUE(released) << released.error().message();

  // Both shares were sealed to the same session key, so one session opens both, each under its own
  // role.
  auto share_a = session.open(kyv_format::header::EnvelopeRole::Service, artifact_id, released->service.share);
  ASSERT_TRUE(share_a) << share_a.error().message();
  auto share_b = session.open(kyv_format::header::EnvelopeRole::Recipient, artifact_id, released->agent.share);
  ASSERT_TRUE(share_b) << share_b.error().message();
  EXPECT_EQ(decrypt(*art, file, *share_a, *share_b), plaintext);
  // The agent's share is bound to its role: it does not open as the service's.
  EXPECT_FALSE(session.open_service_share(artifact_id, released->agent.share));

  // Neither release carries an Authorization header; the ID token travels in the body.
  const auto service_log = svc.service_requests();
  // The key list was fetched from the agent earlier, so its log holds more than the release.
  // back() picks the latest request, which is why the logs are read before the refused calls below
  // add to them.
  const auto agent_log = svc.agent_requests();
  ASSERT_FALSE(agent_log.empty());
  EXPECT_EQ(service_log.back().path, "/v1/release");
  EXPECT_EQ(service_log.back().header_count("authorization"), 0u);
  EXPECT_EQ(agent_log.back().header_count("authorization"), 0u);
  EXPECT_EQ(agent_log.back().header("content-type"), "application/json");
  // The trailer goes to the service alone; the agent works from the header region and the grant.
  EXPECT_FALSE(nlohmann::json::parse(agent_log.back().body).contains("trailer"));

  // What the double refuses: a token for another session, a grant changed on the way, and
  // an agent request for another session than the grant names.
  const auto other = client::ReleaseSession::new_();
  // Key and transaction nonce belong to one session and the token to another. The nonce computed
  // from the request then differs from the one in the token.
  auto refused = client::release_from_service(*http, url,
                                              {.header_region = region,
                                               .trailer = *trailer,
                                               .id_token = token_for(other),
                                               .client_key = session.client_key(),
                                               .txn = session.txn()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "id token nonce does not name this release");

  // One flipped bit at the end of the payload leaves the signature as it was, so the two no longer
  // match.
  auto tampered = agent_req;
  tampered.grant = released->service.grant;
  tampered.grant.payload.back() ^= 1;
  auto bad_grant = client::release_from_agent(*http, *org_b->key_agent_url, tampered);
  ASSERT_FALSE(bad_grant);
  EXPECT_EQ(bad_grant.error().message(), "grant signature invalid");

  // Key, transaction nonce and token all move to the other session together. The token then fits
  // the request, and the grant is the one thing that still names the first session.
  auto moved = agent_req;
  moved.grant = released->service.grant;
  moved.client_key = other.client_key();
  moved.txn = other.txn();
  moved.id_token = token_for(other);
  auto wrong_session = client::release_from_agent(*http, *org_b->key_agent_url, moved);
  ASSERT_FALSE(wrong_session);
  EXPECT_EQ(wrong_session.error().message(), "grant is for another release");
}

}  // namespace

// Both transports run the same body, so a difference between them shows up as one test failing and
// the other passing.
TEST(ServiceRelease, OrganisationFileOpensOverLoopback) { open_organisation_file(ServiceDouble::Mode::Plain); }

TEST(ServiceRelease, OrganisationFileOpensOverHttps) { open_organisation_file(ServiceDouble::Mode::Tls); }

// The answers a service call can get and the errors they map to, on the release call.
TEST(ServiceRelease, FailingAnswers) {
  ServiceDouble svc;
  svc.start();
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  const auto session = client::ReleaseSession::new_();
  // The contents are placeholders: each reply is set in advance, so the double does not judge the
  // request.
  const types::ReleaseRequest req{.header_region = {1},
                                  .trailer = {2},
                                  .id_token = "t",
                                  .client_key = session.client_key(),
                                  .txn = session.txn()};
  using kyv_testing::Reply;
  struct Case { const char* name; Reply reply; ProtocolError::Kind kind; std::string message; };
  // An empty message means that just the kind is compared. The service's own detail reaches the
  // user for the 403 row, while the 404 and 503 rows carry a detail too and get the fixed text for
  // their code. An unknown code or a body that is not an error record falls back to the bare
  // status. The last row streams 9 MiB, 9,437,184 bytes, which is more than the client takes.
  const Case cases[] = {
      {"403 with detail", ServiceDouble::error_body(403, "not_authorized", "ask your admin"),
       ProtocolError::Kind::ServiceMessage, "ask your admin"},
      {"404 with detail", ServiceDouble::error_body(404, "not_authorized", "ask your admin"),
       ProtocolError::Kind::Denied, "access denied: not authorized"},
      {"401 without detail", ServiceDouble::error_body(401, "expired_or_revoked"), ProtocolError::Kind::Denied,
       "access denied: artifact expired or revoked"},
      {"410 already opened", ServiceDouble::error_body(410, "already_opened"), ProtocolError::Kind::Denied,
       "access denied: already opened (this file can be opened once)"},
      {"503 with detail", ServiceDouble::error_body(503, "unavailable", "maintenance"), ProtocolError::Kind::Denied,
       "access denied: service unavailable"},
      {"500 HTML", Reply::text(500, "<html>oops</html>"), ProtocolError::Kind::UnexpectedStatus,
       "unexpected HTTP status 500"},
      {"400 unknown code", ServiceDouble::error_body(400, "teapot", "x"), ProtocolError::Kind::UnexpectedStatus,
       "unexpected HTTP status 400"},
      {"redirect not followed", Reply::redirect(svc.service_url() + "/v1/service"),
       ProtocolError::Kind::UnexpectedStatus, "unexpected HTTP status 302"},
      {"200 empty", Reply::json(""), ProtocolError::Kind::InvalidResponse, ""},
      {"200 without grant", Reply::json(R"({"share":{"encapped_key":"","ciphertext":""}})"),
       ProtocolError::Kind::InvalidResponse, ""},
      {"oversized body", Reply::streamed(9u << 20), ProtocolError::Kind::InvalidResponse, ""},
  };
  for (const Case& c : cases) {
    // Sets the reply for this path anew in each round, so every call meets the answer of its own
    // row.
    svc.fail("/v1/release", c.reply);
    auto r = client::release_from_service(*http, svc.service_url(), req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // Nothing was retried or followed: one request per case.
  EXPECT_EQ(svc.service_requests().size(), std::size(cases));

  // release() stops at the service's refusal and never asks the agent.
  svc.fail("/v1/release", ServiceDouble::error_body(403, "not_authorized"));
  // The agent request can stay empty because the call ends before it is used. Without a detail,
  // the same 403 maps to Denied and not to ServiceMessage as in the first row.
  auto r = client::release(*http, svc.service_url(), req, svc.agent_url(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Denied);
  EXPECT_TRUE(svc.agent_requests().empty());
}

// The service itself refuses a file past its sealed expiry and a revoked one: a client that
// skipped its own expiry check gets no share.
TEST(ServiceRelease, ExpiredAndRevokedFilesAreRefused) {
  ServiceDouble svc;
  publish_orgs(svc);
  svc.start();
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  // The keys come straight from the double and not through registry fetches, as this test is about
  // the release alone.
  const auto& keys = kyv_testing::service_double_keys();
  kyv_core::trust::TrustStore trust;
  trust.add(Identifier::literal("org-a"), sender_key().verifying_key());
  // What the service answers a member's release of a file: "released" or the refusal.
  const auto ask = [&](std::optional<std::uint64_t> expires_at, bool revoked) -> std::string {
    // Each call seals a new file. The artifact id is known only once the file exists, so the
    // revocation has to follow the sealing.
    const Bytes file = seal(keys.service_kem.public_key(), keys.agent_kem.public_key(), "org-b", {1, 2, 3}, expires_at);
    auto art = kyv_core::verify::verify(std::make_unique<kyv_format::io::MemoryReader>(file), trust);
    // A failed verification returns its own text, so it cannot be mistaken for the service's
    // refusal. An expired file must pass here, or the request would not reach the service at all.
    if (!art) return art.error().message();
    if (revoked) svc.revoke(art->header().artifact_id);
    const auto session = client::ReleaseSession::new_();
    const Bytes region(art->header_region().begin(), art->header_region().end());
    auto r = client::release_from_service(
        *http, svc.service_url(),
        {.header_region = region, .trailer = *art->trailer().encode(), .id_token = token_for(session),
         .client_key = session.client_key(), .txn = session.txn()});
    return r ? "released" : r.error().message();
  };
  // Read once, before the slow signing. The hour in the first call leaves room for that delay. In
  // the second, the service's clock shows this second or a later one, so a file counts as expired
  // from the very second of its expiry.
  const std::uint64_t now = static_cast<std::uint64_t>(unix_now());
  EXPECT_EQ(ask(now + 3600, false), "released");
  EXPECT_EQ(ask(now, false), "access denied: artifact expired or revoked");
  EXPECT_EQ(ask(std::nullopt, true), "access denied: artifact expired or revoked");
}

// The pin and the record checks, as the client meets them over the wire.
TEST(ServiceRegistry, RefusedRecordsOverLoopback) {
  ServiceDouble svc;
  publish_orgs(svc);
  svc.start();
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  const std::string url = svc.service_url();

  // Inverting one byte gives a fingerprint that is sure to differ from the real one. The fetch
  // itself succeeds, and the comparison with the pin is what fails.
  auto pin = svc.registry_fingerprint();
  pin[0] ^= 0xFF;
  auto mismatch = client::pinned_registry_key(*http, url, pin);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ProtocolError::Kind::InvalidResponse);
  EXPECT_EQ(mismatch.error().message(),
            "invalid response: the service's registry key does not match the pinned fingerprint");
  // Fetched with the right pin before any fault is set, so the failures below come from the
  // records and not from the key.
  auto registry_key = client::pinned_registry_key(*http, url, svc.registry_fingerprint());
  ASSERT_TRUE(registry_key);

  const auto org_b = Identifier::literal("org-b");
  // A second may pass between signing and checking, so these stay clear of the bounds;
  // the exact bounds are tested on the records themselves.
  auto faults = [](auto set) {
    // Starts from the defaults and lets the caller change one field, so each row differs from a
    // good record in a single way.
    kyv_testing::RecordFaults f;
    set(f);
    return f;
  };
  struct Case { const char* name; kyv_testing::RecordFaults faults; std::string org_message; };
  // A positive age lies in the past and a negative one in the future. If a second passes, 901
  // becomes 902 and -65 becomes -64, and both are still refused. The last row is a record for org
  // A served for a request for org B, so the refusal comes from comparing the ids.
  const std::vector<Case> cases{
      {"901 s old", faults([](auto& f) { f.age = 901; }), "invalid response: registry record is stale"},
      {"65 s ahead", faults([](auto& f) { f.age = -65; }), "invalid response: registry record is stale"},
      {"flipped signature", faults([](auto& f) { f.corrupt_signature = true; }),
       "invalid response: registry record signature invalid"},
      {"another organisation", faults([](auto& f) { f.org_id = "org-a"; }),
       "invalid response: registry record is for a different organization"},
  };
  for (const Case& c : cases) {
    // The faults live in the double, so they have to be set before the fetch that should meet
    // them.
    svc.set_record_faults(c.faults);
    auto r = client::org_record(*http, url, org_b, *registry_key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.org_message) << c.name;
  }
  // A signature by another key, and a wrong version, on the service record.
  svc.set_record_faults(faults([](auto& f) { f.sign_with_wrong_key = true; }));
  auto wrong_key = client::service_record(*http, url, *registry_key);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "invalid response: registry record signature invalid");
  // The signature is good here, so the refusal comes from the record's content.
  svc.set_record_faults(faults([](auto& f) { f.version = 5; }));
  auto wrong_version = client::service_record(*http, url, *registry_key);
  ASSERT_FALSE(wrong_version);
  EXPECT_EQ(wrong_version.error().message(), "invalid response: registry record malformed");

  // An envelope with a key too many never reaches the checks.
  svc.fail("/v1/service/record", kyv_testing::Reply::json(R"({"record":"","signature":"","extra":1})"));
  auto extra = client::service_record(*http, url, *registry_key);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind(), ProtocolError::Kind::InvalidResponse);
}

// A personal file: the directory lookup, then the signed release that waits for the
// sender's approval and is asked again with the same session until it is released.
TEST(ServiceRelease, PersonalFileAfterApproval) {
  using Response = personal::PersonalReleaseResponse;
  // The device has two keys: one signs its requests, the other is the KEM key that files are
  // sealed to. The account below publishes both public halves.
  const auto device_sign = kyv_testing::make_signing_key(5, 0xE7);
  const auto device_kem = kyv_testing::make_kem_key(4, 0xE9);
  ServiceDouble svc;
  publish_orgs(svc);
  svc.add_personal_account("acct-1", "Bob@Example.org", device_sign.verifying_key(), device_kem.public_key());
  svc.start();
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  const std::string url = svc.service_url();
  // The account name goes with the signing key, so the double can look up which public key to
  // check a request against.
  const personal::DeviceCredentials device{.key = device_sign, .account = "acct-1"};

  auto registry_key = client::pinned_registry_key(*http, url, svc.registry_fingerprint());
  ASSERT_TRUE(registry_key);
  auto service = client::service_record(*http, url, *registry_key);
  ASSERT_TRUE(service);
  auto org_a = client::org_record(*http, url, Identifier::literal("org-a"), *registry_key);
  ASSERT_TRUE(org_a);
  kyv_core::trust::TrustStore trust;
  ASSERT_TRUE(org_a->add_signing_keys_to(trust));

  // The address differs from the registered one in case and has blanks around it. The lookup
  // strips the blanks, escapes "@" as %40 and sends the case as typed, and the double still finds
  // the account.
  auto bob = client::lookup_email(*http, url, device, " bob@example.ORG ", *registry_key);
  ASSERT_TRUE(bob) << bob.error().message();
  // A personal account comes back as the same kind of record as an organisation, with the account
  // name as its id.
  EXPECT_EQ(bob->org_id, "acct-1");
  // Must directly follow the lookup, since back() reads the latest request.
  EXPECT_EQ(svc.service_requests().back().target, "/v1/directory?email=bob%40example.ORG");
  auto nobody = client::lookup_email(*http, url, device, "carol@example.org", *registry_key);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind(), ProtocolError::Kind::Denied);

  const auto entry = bob->active_kem_key();
  ASSERT_TRUE(entry);
  const Bytes plaintext = kyv_base::random_vec(5'000);
  // The account name stands in the place of the recipient organisation, and the file is sealed to
  // the device's own key instead of an agent's.
  const Bytes file = seal(*service->kem_public_key(), *entry->kem_public_key(), "acct-1", plaintext);
  auto art = kyv_core::verify::verify(std::make_unique<kyv_format::io::MemoryReader>(file), trust);
  ASSERT_TRUE(art) << art.error().message();
  const auto& artifact_id = art->header().artifact_id;
  // Approval is tied to one artifact, so it can be asked for only after sealing. The address given
  // here is the one the pending answer shows.
  svc.require_approval(artifact_id, "alice@a.test");

  // One session serves all the asks. The share that comes after approval is sealed to this
  // session's key, so a new session for each ask would lose the means to open it.
  const auto session = client::ReleaseSession::new_();
  const auto request = session.personal_request(art->header_region(), *art->trailer().encode(),
                                                personal::ReleaseMode::Save);
  // Sends the same request each time, while the call signs it afresh under a new nonce.
  auto ask = [&] { return endpoints::call<endpoints::kPersonalRelease>(*http, device, url, {}, request); };

  auto first = ask();
  ASSERT_TRUE(first) << first.error().message();
  // Points into the first answer, which has to stay alive because the request id is used again
  // below. The later answers therefore go into variables of their own.
  const auto* pending = std::get_if<Response::Pending>(&first->value);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->sender_email, "alice@a.test");
  auto second = ask();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(std::holds_alternative<Response::Pending>(second->value));
  // Asking again while the approval is open does not create a second request: the id stays the
  // same.
  EXPECT_EQ(std::get<Response::Pending>(second->value).request_id, pending->request_id);

  // The sender approves through the service: a signed POST whose body is the JSON null.
  using endpoints::Param;
  // The double accepts the decision from the same device that asked, so the test needs no second
  // account.
  auto decided = endpoints::call<endpoints::kDecideRequest>(
      *http, device, url, {Param::request_id(pending->request_id), Param::action(endpoints::Action::Approve)},
      client::NullBody{});
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(decided->request_id, pending->request_id);
  EXPECT_EQ(decided->artifact_id, artifact_id);
  EXPECT_EQ(decided->requester, "acct-1");
  // A decision is final. Declining after the approval is refused, and the next ask still gets the
  // share.
  auto twice = endpoints::call<endpoints::kDecideRequest>(
      *http, device, url, {Param::request_id(pending->request_id), Param::action(endpoints::Action::Decline)},
      client::NullBody{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "already decided");
  auto third = ask();
  ASSERT_TRUE(third) << third.error().message();
  const auto* released = std::get_if<Response::Released>(&third->value);
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->view_only);
  auto share_a = session.open_service_share(artifact_id, released->share);
  ASSERT_TRUE(share_a) << share_a.error().message();
  // The recipient's share is not released by anyone here: it sits in the file's own header and is
  // unwrapped locally with the device's key. Only the service's share comes through the session.
  auto share_b = kyv_core::verify::unwrap_envelope(art->header(), kyv_format::header::EnvelopeRole::Recipient,
                                                   device_kem);
  ASSERT_TRUE(share_b);
  EXPECT_EQ(decrypt(*art, file, *share_a, *share_b), plaintext);

  // A keep-a-copy request is a signed POST of the JSON null too (or of nothing); any other
  // body is refused.
  svc.allow_share_requests(artifact_id);
  auto share_before = endpoints::call<endpoints::kShareStatus>(*http, device, url, {Param::artifact_id(artifact_id)});
  ASSERT_TRUE(share_before) << share_before.error().message();
  EXPECT_EQ(share_before->state, personal::ShareState::NotRequested);
  // The path is put together by hand, with the artifact id in hex, so that a body other than null
  // can be sent to it.
  const std::string share_path = "/v1/personal/share/" + kyv_base::hex_encode(artifact_id);
  auto other = http->signed_<client::AnyJson>(device, "POST", url, share_path, client::JsonText{"{}"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the body must be empty or the JSON null");
  // The same path with a null body is accepted, and the state moves from NotRequested to Pending.
  auto asked = endpoints::call<endpoints::kRequestShare>(*http, device, url, {Param::artifact_id(artifact_id)},
                                                         client::NullBody{});
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->state, personal::ShareState::Pending);
  // Picks out the decisions and the keep-a-copy requests. Empty bodies are allowed by the rule,
  // and "{}" was sent on purpose above, so both are skipped.
  for (const auto& r : svc.service_requests()) {
    if (r.method != "POST" || !(r.path.starts_with("/v1/me/requests/") || r.path == share_path) ||
        r.body.empty() || r.body == "{}")
      continue;
    EXPECT_EQ(r.body, "null") << r.path;
    EXPECT_EQ(r.header("content-type"), "application/json") << r.path;
  }

  // Every ask carried the same release key and transaction nonce, each under a new nonce.
  std::vector<kyv_testing::ServerRequest> asks;
  for (const auto& r : svc.service_requests())
    if (r.path == "/v1/personal/release") asks.push_back(r);
  // Two asks were answered as pending and the third as released. The count also guards the
  // indexing below.
  ASSERT_EQ(asks.size(), 3u);
  for (const auto& r : asks) {
    const auto body = nlohmann::json::parse(r.body);
    // Looking up an absent key in a const JSON object is undefined, so presence is checked before
    // the values are read.
    ASSERT_TRUE(body.contains("client_key") && body.contains("txn")) << r.body;
    EXPECT_EQ(body["client_key"], nlohmann::json::parse(asks[0].body)["client_key"]);
    EXPECT_EQ(body["txn"], nlohmann::json::parse(asks[0].body)["txn"]);
    EXPECT_EQ(body.value("mode", ""), "save");
  }
  EXPECT_NE(asks[0].header("kyv-nonce"), asks[1].header("kyv-nonce"));

  // The double refuses a signed request sent a second time.
  client::HttpRequest replay{.method = "POST", .url = url + "/v1/personal/release", .headers = {}, .body = asks[2].body};
  for (const auto& [k, v] : asks[2].headers)
    if (k.starts_with("kyv-") || k == "content-type") replay.headers.emplace_back(k, v);
  auto again = http->execute(replay);
  // A 401 is an ordinary response at this level, not an error, so the status is checked
  // separately.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  // The same request was accepted the first time, so its reused nonce is what the double objects
  // to.
  EXPECT_NE(again->body.find("nonce already used"), std::string::npos);
}
