#pragma once
// The service's administration API for one organisation, served under
// "/v1/admin/orgs/{org}" on a ServiceDouble, and its key agent's key list under the test's
// control. Requests must carry a bearer ID token from the organisation's issuer for one of its
// administrators (read by the service double's token reader). Key writes and status changes
// are published in the organisation's signed registry record; a revocation holds at the
// service for everyone. Releases to the organisation's members follow its policies: the policy
// the sender named must exist and admit the member (by user or group, sign-in strength, file
// age and access window). Every change and every release decision is appended to an audit log
// whose pages the audit call serves ("limit", "before_seq", "event"), newest first.
// Test code only.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_crypto/keys.hpp"
#include "kyv_protocol/policy.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

struct AuditRecord {
  std::int64_t seq = 0;
  std::string event;
  std::optional<std::string> subject;
  std::optional<std::string> artifact_id;
  std::optional<std::string> reason;
  std::int64_t at = 0;
};

struct AgentListedKey {
  kyv_crypto::keys::KeyId key_id{};
  std::string kind = "mlkem1024-p384";
};

class AdminDouble {
 public:
  // Publishes `org` in the service's registry and serves its administration. The key agent
  // lists the keys the service double's agent holds until set_agent_keys.
  AdminDouble(ServiceDouble& service, OrgEntry org, std::vector<std::string> admins);
  // Stops judging the organisation's releases; the service keeps what was published.
  ~AdminDouble();
  AdminDouble(const AdminDouble&) = delete;
  AdminDouble& operator=(const AdminDouble&) = delete;

  // A token the API accepts for `subject` (an administrator), valid for an hour.
  std::string token_for(std::string_view subject) const;

  void set_agent_keys(std::vector<AgentListedKey> keys);
  // Calls whose answer the client drops get "204 No Content" with no body (else {}).
  void answer_empty(bool empty);
  // The next administration request gets this reply instead.
  void fail_next(Reply reply);
  // A policy set without a call (as the service's own set-up would).
  void put_policy(std::string name, const kyv_protocol::policy::Policy& policy);
  // An audit event not caused by a call (a release, say).
  void add_audit_event(std::string event, std::optional<std::string> subject = std::nullopt);

  OrgEntry org() const;
  std::optional<std::string> key_agent_url() const;
  std::vector<std::string> admins() const;
  std::map<std::string, std::string> policies() const;  // name (decoded) to the stored JSON
  std::vector<std::array<std::uint8_t, 16>> revoked() const;
  std::vector<AuditRecord> audit_log() const;

  // Everything the administration holds (settings, administrators, policies, keys, revoked
  // files, the audit log), as JSON, and back: restore() replaces it and publishes the record.
  nlohmann::json snapshot() const;
  std::expected<void, std::string> restore(const nlohmann::json& saved);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
