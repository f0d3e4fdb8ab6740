#pragma once
// An in-process double of the service and of one organisation's key agent, on two test
// servers (plain http or https under the test CA). It publishes a signed registry, releases
// service shares against ID tokens bound to the release session, issues grants that its key
// agent checks, answers directory lookups by e-mail address, and runs the personal release
// with signed requests and sender approval.
// It checks what the real peers check and applies the rules of every release it answers:
// revoked and expired files are refused, and a personal file's sender's rules hold (one open
// per recipient for a one-time file, the sender's approval for each open, a decline refuses).
// It can be told to answer with chosen failures, and its state can be saved and loaded.
// Test code only.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/header.hpp"
#include "kyv_testing/test_server.hpp"

namespace kyv_testing {

// The double's own keys, made once per test process from fixed seeds.
struct ServiceDoubleKeys {
  kyv_crypto::keys::SigningKey registry;       // max form; clients pin its fingerprint
  kyv_crypto::keys::SigningKey grant;          // max form; signs grants in the short form
  kyv_crypto::keys::KemSecretKey service_kem;  // MLKEM1024-P384: the service share of every file
  kyv_crypto::keys::KemSecretKey agent_kem;    // the key agent's organisation key
};
const ServiceDoubleKeys& service_double_keys();

// One published key of an organisation, written as the registry writes it.
struct PublishedKey {
  std::uint8_t kind = 0;  // key kind code
  kyv_base::Bytes public_key;
  std::string status = "active";
  std::optional<kyv_crypto::keys::KeyId> stated_key_id;  // absent: the key's own id
};

struct OrgEntry {
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  bool runs_key_agent = false;  // the record names this double's agent, which holds agent_kem
  std::vector<PublishedKey> keys;
  std::optional<std::string> kind;  // "company" / "personal"; absent: not written
  std::optional<std::string> account_email;
};

// How the double spoils the records it serves.
struct RecordFaults {
  std::int64_t age = 0;              // issued_at = now - age (negative: ahead of the clock)
  bool corrupt_signature = false;    // one signature byte flipped
  bool sign_with_wrong_key = false;  // signed by a key that is not the registry's
  std::uint32_t version = 4;
  std::optional<std::string> org_id;  // an organisation record names this org instead
};

// A minted test ID token's claims.
struct TestIdClaims {
  std::string issuer;
  std::string subject;
  std::string nonce;
  std::int64_t expires_at = 0;
  std::vector<std::string> groups;  // the groups claim, when the token has one
  std::optional<std::string> acr;
};

// What the sender of a personal file decided at the service; every personal release of the
// file follows it.
struct ReleaseRules {
  bool require_approval = false;  // every open waits for the sender's approval
  std::string sender;             // the sender's account; empty: any signed account decides
  std::string sender_email;       // named in the pending answer
  bool one_time = false;          // each recipient gets the share once
  std::optional<std::int64_t> expires_at;  // no release from then on
  std::vector<std::string> revoked_recipients;
};

class ServiceDouble {
 public:
  using Mode = TestServer::Mode;

  explicit ServiceDouble(Mode mode = Mode::Plain);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  // Preferred ports are taken when free, else the system chooses.
  void start(std::uint16_t service_port = 0, std::uint16_t agent_port = 0);
  void stop();

  std::string service_url() const;
  std::string agent_url() const;
  // The two servers, for doubles of further endpoints.
  TestServer& service_server() { return *service_; }
  TestServer& agent_server() { return *agent_; }
  static constexpr std::string_view kServiceId = "svc.test";
  kyv_crypto::keys::Fingerprint registry_fingerprint() const;

  // Registry contents; each organisation is served at /v1/registry/orgs/{org_id}.
  void add_org(OrgEntry org);
  // The organisation the key agent serves (its record must say runs_key_agent).
  void set_agent_org(std::string org_id);
  // Keys the key agent holds besides the double's own agent key, asked for at each request
  // (as an agent given a new key file holds it from then on).
  using AgentKeySource = std::function<std::vector<kyv_crypto::keys::KemSecretKey>()>;
  void set_agent_key_source(AgentKeySource source);
  std::vector<kyv_crypto::keys::KeyId> agent_key_ids() const;
  // A personal account: device keys for signed requests and a registry record of kind
  // "personal" under the account id, with the e-mail address and both keys.
  void add_personal_account(std::string account_id, std::string email, const kyv_crypto::keys::VerifyingKey& device_sign,
                            const kyv_crypto::keys::KemPublicKey& device_kem);
  // The name an organisation's or account's record shows from now on.
  void set_display_name(const std::string& org_id, std::string display_name);
  // Each personal open of this file waits for approval: a recipient's first ask makes a request
  // (one is made ahead here), which approve() or the sender decides through the signed POST
  // /v1/me/requests/{id}/{action} (with no body, or the JSON null). An approval lets one open
  // through; the next open asks again. A declined open is refused. Revoking the file, or the
  // file for the requester, ends its requests: deciding one is refused.
  void require_approval(const std::array<std::uint8_t, 16>& artifact_id, std::string sender_email);
  // Approves the file's waiting requests, or the next open when none waits.
  void approve(const std::array<std::uint8_t, 16>& artifact_id);
  // The sender's rules for a personal file (replacing earlier ones).
  void set_release_rules(const std::array<std::uint8_t, 16>& artifact_id, ReleaseRules rules);
  // Nobody can open a revoked file from then on, through either release.
  void revoke(const std::array<std::uint8_t, 16>& artifact_id);
  bool is_revoked(const std::array<std::uint8_t, 16>& artifact_id) const;
  // Recipients may ask to keep a copy of this file: signed GET and POST of
  // /v1/personal/share/{id} (the POST with no body, or the JSON null) read and make the request.
  void allow_share_requests(const std::array<std::uint8_t, 16>& artifact_id);
  // Sets where the keep-a-copy request of this file stands ("approved", "unrestricted", ...).
  // In the two allowing states the personal release gives a view-only file out for saving too.
  void set_share_state(const std::array<std::uint8_t, 16>& artifact_id, std::string state);

  // One more route on the service server, behind the chosen failures: for doubles of further
  // service calls kept in files of their own.
  void on(std::string method, std::string path, Handler handler);
  // The same for every path that starts with `prefix`.
  void on_prefix(std::string method, std::string prefix, Handler handler);

  void set_record_faults(RecordFaults faults);
  // Every request to `path` (on either server) gets `reply` until clear_failures().
  void fail(std::string path, Reply reply);
  void clear_failures();
  // An error body {"error": code, "detail": detail} with the status.
  static Reply error_body(int status, std::string_view code, std::optional<std::string_view> detail = std::nullopt);

  // ID tokens the double accepts: HMAC-signed with a test secret; the double checks the
  // signature, the expiry, the issuer and the nonce of the release session.
  static std::string mint_id_token(const TestIdClaims& claims);
  static std::optional<TestIdClaims> read_id_token(std::string_view token);

  // ---- For doubles that extend this service (the personal-account service).
  // The signed-request check of every personal call (one nonce memory for all of them): the
  // account id, or why the request is refused.
  std::expected<std::string, std::string> check_signed(const ServerRequest& request);
  // The identity providers the service record offers for personal accounts.
  struct PersonalIdpEntry {
    std::string name;
    std::string issuer;
    std::string client_id;
    std::optional<std::string> client_secret;
  };
  void set_personal_idps(std::vector<PersonalIdpEntry> idps);
  // Where each approval request stands, in request-id order.
  struct ApprovalState {
    std::array<std::uint8_t, 16> artifact_id{};
    std::array<std::uint8_t, 16> request_id{};
    std::string requester;  // empty until a recipient asked
    std::int64_t requested_at = 0;
    std::int64_t expires_at = 0;
    bool approved = false;
    bool declined = false;
    bool released = false;  // the approved open took the share
    bool withdrawn = false;  // the file was revoked, for everyone or for the requester: nothing to decide
  };
  std::vector<ApprovalState> approvals() const;

  // For doubles built on this one: a published organisation, and the reader of ID tokens
  // (default: the minted HMAC tokens; set one that checks a real provider's).
  using TokenReader = std::function<std::optional<TestIdClaims>(std::string_view token)>;
  std::optional<OrgEntry> org_entry(const std::string& org_id) const;
  void set_token_reader(TokenReader reader);
  std::optional<TestIdClaims> read_token(std::string_view token) const;
  // An organisation's own say over each release to one of its members, once the member's
  // token holds (its policies, say): the refusal, or nothing to let it go on. Without one the
  // service refuses revoked and expired files itself.
  using MemberCheck =
      std::function<std::optional<Reply>(const kyv_format::header::Header& header, const TestIdClaims& member)>;
  void set_member_check(std::string org_id, MemberCheck check);

  // Everything the double was told or learnt (organisations, accounts, requests, rules,
  // revocations), as JSON, and back: restore() replaces what it holds, or says what it could
  // not read. The release rules of the files `set_again` names are left out: whoever set them
  // sets them again after a restore.
  nlohmann::json snapshot(const std::set<std::array<std::uint8_t, 16>>& set_again = {}) const;
  std::expected<void, std::string> restore(const nlohmann::json& saved);

  std::vector<ServerRequest> service_requests() const;
  std::vector<ServerRequest> agent_requests() const;
  // How many records the double has signed with the registry key (each costs a max signature).
  std::size_t records_signed() const;

 private:
  struct State;
  std::unique_ptr<TestServer> service_;
  std::unique_ptr<TestServer> agent_;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
