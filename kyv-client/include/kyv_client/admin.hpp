#pragma once
// The organisation administration calls: settings, administrators, policies, keys, revoking
// sealed files and the audit trail, each authenticated with the administrator's bearer token;
// and the key agent's key list, which is public. A value placed in a request path goes through
// path_segment, so it stays one segment; "", "." and ".." are refused before anything is sent.
// A call whose answer is not looked at also takes an empty 2xx body as done.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_protocol/admin.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/policy.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_protocol/release.hpp"

namespace kyv_client::admin {

using kyv_protocol::admin::AuditPage;
using kyv_protocol::admin::OrgOverview;
using kyv_protocol::admin::PutKeyRequest;
using kyv_protocol::admin::UpdateOrgRequest;
using kyv_protocol::endpoints::AuditQuery;
using kyv_protocol::policy::Policy;
using kyv_protocol::policy::PolicyMap;
using kyv_protocol::registry::KeyEntry;
using kyv_protocol::types::AgentKeys;
using ManagedClient = kyv_protocol::client::ManagedClient;

// The text as one path segment: form-encoded, a space as "%20". Config "{} cannot be placed
// in a request path" for "", "." and "..", which no encoding keeps from being dot segments.
[[nodiscard]] std::expected<std::string, ClientError> path_segment(std::string_view text);

// Each sends to the configuration's service address with the bearer token; the address is
// checked first (Config "insecure URL {}"), and a protocol failure converts as ClientError's.
[[nodiscard]] std::expected<OrgOverview, ClientError> overview(const ClientConfig& config, const ManagedClient& http,
                                                               std::string_view bearer);
[[nodiscard]] std::expected<void, ClientError> update_org(const ClientConfig& config, const ManagedClient& http,
                                                          std::string_view bearer, const UpdateOrgRequest& request);
[[nodiscard]] std::expected<void, ClientError> add_admin(const ClientConfig& config, const ManagedClient& http,
                                                         std::string_view bearer, std::string_view subject);
[[nodiscard]] std::expected<void, ClientError> remove_admin(const ClientConfig& config, const ManagedClient& http,
                                                            std::string_view bearer, std::string_view subject);
[[nodiscard]] std::expected<PolicyMap, ClientError> list_policies(const ClientConfig& config, const ManagedClient& http,
                                                                  std::string_view bearer);
// The policy as the service stored it.
[[nodiscard]] std::expected<Policy, ClientError> set_policy(const ClientConfig& config, const ManagedClient& http,
                                                            std::string_view bearer, std::string_view name,
                                                            const Policy& policy);
[[nodiscard]] std::expected<void, ClientError> delete_policy(const ClientConfig& config, const ManagedClient& http,
                                                             std::string_view bearer, std::string_view name);
// Registers a key or changes its status; the entry as stored.
[[nodiscard]] std::expected<KeyEntry, ClientError> put_key(const ClientConfig& config, const ManagedClient& http,
                                                           std::string_view bearer, const PutKeyRequest& request);
[[nodiscard]] std::expected<void, ClientError> revoke(const ClientConfig& config, const ManagedClient& http,
                                                      std::string_view bearer,
                                                      const std::array<std::uint8_t, 16>& artifact_id);
// Query "limit", then "before_seq" when given, then "event" when given and not empty.
[[nodiscard]] std::expected<AuditPage, ClientError> audit_page(const ClientConfig& config, const ManagedClient& http,
                                                               std::string_view bearer, const AuditQuery& query);
[[nodiscard]] std::expected<AuditPage, ClientError> audit(const ClientConfig& config, const ManagedClient& http,
                                                          std::string_view bearer, std::uint32_t limit);
// The key agent's keys, unauthenticated; the agent's address is checked like the service's.
[[nodiscard]] std::expected<AgentKeys, ClientError> agent_keys(const ManagedClient& http, std::string_view agent_url);

}  // namespace kyv_client::admin
