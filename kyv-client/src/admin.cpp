/*
 * Carries out the administration requests of an organisation and reports their failures as
 * ClientError. The free functions take the configuration, the HTTP client and a bearer token, and
 * build one request each; the Client methods read the token from the session file and pass it on.
 * Requests whose answer matters are decoded into the endpoint's type, while the others only need
 * proof that the service accepted them. Fetching an agent's keys stands apart: it uses the agent's
 * own URL and no token.
 */
#include "kyv_client/admin.hpp"

#include <fmt/format.h>

#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/info.hpp"
#include "kyv_base/codec.hpp"
#include "text.hpp"

namespace kyv_client::admin {
namespace {

namespace ep = kyv_protocol::endpoints;
using ep::Param;

// Maps protocol errors to client errors in one place, so the callers can use KYV_TRY with a single
// error type.
template <class T>
std::expected<T, ClientError> converted(std::expected<T, kyv_protocol::ProtocolError> r) {
  if (!r) return std::unexpected(ClientError(r.error()));
  return std::move(*r);
}

// The endpoint is a template argument, so its answer type is fixed at compile time. The body pack
// is empty for endpoints that send none.
template <auto& E, class... Body>
std::expected<ep::AnswerOf<E>, ClientError> call(const ClientConfig& config, const ManagedClient& http,
                                                 std::initializer_list<Param> params, std::string_view bearer,
                                                 const Body&... body) {
  return converted(ep::call<E>(http, config.service_url, params, bearer, body...));
}

// For calls whose answer is dropped: a service that answers a done deed with an empty 2xx
// body (204) has done it, so that is no failure; any other body must still be JSON.
template <auto& E, class... Body>
std::expected<void, ClientError> call_discarding(const ClientConfig& config, const ManagedClient& http,
                                                 std::initializer_list<Param> params, std::string_view bearer,
                                                 const Body&... body) {
  // Sends and reads in separate steps, because the raw body has to be looked at before it is
  // decoded.
  KYV_TRY_LET(answer, converted(ep::detail::send(http, E, config.service_url, params, bearer,
                                                 ep::detail::body_text<ep::BodyOf<E>>(body...))));
  KYV_TRY_LET(text, converted(kyv_protocol::client::answer_body(answer)));
  // An empty body ends here as success. A body such as {"ok":true} goes on and is parsed, and one
  // such as done fails because it is not JSON.
  if (text.empty()) return {};
  KYV_TRY(converted(kyv_protocol::client::read_body<kyv_protocol::client::AnyJson>(answer)));
  return {};
}

}  // namespace

std::expected<std::string, ClientError> path_segment(std::string_view text) {
  // The error from the endpoint library is replaced by a configuration error that quotes the
  // refused text, so the user sees which value was wrong.
  auto seg = ep::path_segment(text, "value");
  if (!seg)
    return std::unexpected(
        ClientError::config(fmt::format("{} cannot be placed in a request path", detail::debug_quoted(text))));
  return std::move(*seg);
}

std::expected<OrgOverview, ClientError> overview(const ClientConfig& config, const ManagedClient& http,
                                                 std::string_view bearer) {
  return call<ep::kOrgOverview>(config, http, {Param::org(config.org_id)}, bearer);
}

std::expected<void, ClientError> update_org(const ClientConfig& config, const ManagedClient& http,
                                            std::string_view bearer, const UpdateOrgRequest& request) {
  return call_discarding<ep::kUpdateOrg>(config, http, {Param::org(config.org_id)}, bearer, request);
}

std::expected<void, ClientError> add_admin(const ClientConfig& config, const ManagedClient& http,
                                           std::string_view bearer, std::string_view subject) {
  // The subject travels in the JSON body, so unlike in remove_admin it needs no check as a path
  // segment.
  return call_discarding<ep::kAddAdmin>(config, http, {Param::org(config.org_id)}, bearer,
                                        kyv_protocol::admin::AddAdminRequest{std::string(subject)});
}

std::expected<void, ClientError> remove_admin(const ClientConfig& config, const ManagedClient& http,
                                              std::string_view bearer, std::string_view subject) {
  // Called only for its error; the encoded text is dropped and the parameter takes the plain
  // subject. A value that does not fit in a path is refused here, before any request is sent.
  KYV_TRY(path_segment(subject));
  return call_discarding<ep::kRemoveAdmin>(config, http, {Param::org(config.org_id), Param::subject(subject)}, bearer);
}

std::expected<PolicyMap, ClientError> list_policies(const ClientConfig& config, const ManagedClient& http,
                                                    std::string_view bearer) {
  return call<ep::kListPolicies>(config, http, {Param::org(config.org_id)}, bearer);
}

std::expected<Policy, ClientError> set_policy(const ClientConfig& config, const ManagedClient& http,
                                              std::string_view bearer, std::string_view name, const Policy& policy) {
  // Encoded like every other path value, so a name cannot reach another path or a query.
  KYV_TRY(path_segment(name));
  // The policy returned is the one in the service's answer, not a copy of the argument.
  return call<ep::kPutPolicy>(config, http, {Param::org(config.org_id), Param::policy(name)}, bearer, policy);
}

std::expected<void, ClientError> delete_policy(const ClientConfig& config, const ManagedClient& http,
                                               std::string_view bearer, std::string_view name) {
  // The same check as in set_policy, so a name that cannot stand in a path never becomes a delete
  // request.
  KYV_TRY(path_segment(name));
  return call_discarding<ep::kDeletePolicy>(config, http, {Param::org(config.org_id), Param::policy(name)}, bearer);
}

std::expected<KeyEntry, ClientError> put_key(const ClientConfig& config, const ManagedClient& http,
                                             std::string_view bearer, const PutKeyRequest& request) {
  return call<ep::kPutKey>(config, http, {Param::org(config.org_id)}, bearer, request);
}

std::expected<void, ClientError> revoke(const ClientConfig& config, const ManagedClient& http,
                                        std::string_view bearer, const std::array<std::uint8_t, 16>& artifact_id) {
  // The artifact id is in the path and there is nothing else to say, so the body is a NullBody.
  // The id has a fixed size of 16 bytes and needs no check as text.
  return call_discarding<ep::kRevokeArtifact>(config, http,
                                              {Param::org(config.org_id), Param::artifact_id(artifact_id)}, bearer,
                                              kyv_protocol::client::NullBody{});
}

std::expected<AuditPage, ClientError> audit_page(const ClientConfig& config, const ManagedClient& http,
                                                 std::string_view bearer, const AuditQuery& query) {
  return call<ep::kAuditPage>(config, http, {Param::org(config.org_id), Param::query(query)}, bearer);
}

std::expected<AuditPage, ClientError> audit(const ClientConfig& config, const ManagedClient& http,
                                            std::string_view bearer, std::uint32_t limit) {
  // A query with only the limit set: it gives no starting sequence number and no event filter.
  return audit_page(config, http, bearer, AuditQuery{.limit = limit, .before_seq = std::nullopt, .event = std::nullopt});
}

std::expected<AgentKeys, ClientError> agent_keys(const ManagedClient& http, std::string_view agent_url) {
  // The base address is the agent's and not config.service_url, and neither an organisation nor a
  // bearer token is sent.
  return converted(ep::call<ep::kAgentKeys>(http, agent_url, {}));
}

}  // namespace kyv_client::admin

namespace kyv_client::client {

std::expected<admin::OrgOverview, ClientError> Client::org_overview() const {
  // Without a usable session this returns the error at once and no request is made. The other
  // methods that need a token begin the same way or do so after their own checks.
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::overview(config_, http_, token);
}

std::expected<admin::AgentKeys, ClientError> Client::agent_keys(std::string_view agent_url) const {
  return admin::agent_keys(http_, agent_url);
}

std::expected<void, ClientError> Client::update_org(const admin::UpdateOrgRequest& request) const {
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::update_org(config_, http_, token, request);
}

std::expected<void, ClientError> Client::add_admin(std::string_view subject) const {
  // The trimmed view points into subject, so nothing is copied here: " alice " is sent as "alice".
  // Text of blanks alone is refused before the session is read.
  const std::string_view trimmed = detail::trim(subject);
  if (trimmed.empty()) return std::unexpected(ClientError::config("enter the person's user ID"));
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::add_admin(config_, http_, token, trimmed);
}

std::expected<void, ClientError> Client::remove_admin(std::string_view subject) const {
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  // The subject is passed on as given, without the trimming that add_admin does.
  return admin::remove_admin(config_, http_, token, subject);
}

std::expected<admin::PolicyMap, ClientError> Client::list_policies() const {
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::list_policies(config_, http_, token);
}

std::expected<admin::Policy, ClientError> Client::set_policy(std::string_view name,
                                                             const admin::Policy& policy) const {
  // Checked locally first, so an invalid policy is reported with its reason without needing a
  // session or the service.
  if (auto valid = policy.validate(); !valid)
    return std::unexpected(ClientError::config(fmt::format("invalid policy: {}", valid.error())));
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::set_policy(config_, http_, token, name, policy);
}

std::expected<void, ClientError> Client::delete_policy(std::string_view name) const {
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::delete_policy(config_, http_, token, name);
}

std::expected<std::string, ClientError> Client::revoke(const std::filesystem::path& sealed_file) const {
  // The order matters: the id is read first, so a file without a readable id fails before the user
  // is asked to confirm anything.
  KYV_TRY_LET(id, info::artifact_id_of(sealed_file.native()));
  KYV_TRY(present("revoke a file", false));
  // The token is read after the prompt, so the session is checked at the time of the request and
  // not before a wait of unknown length.
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  KYV_TRY(admin::revoke(config_, http_, token, id));
  // The caller gets the id that was revoked, 16 bytes written as 32 hex characters.
  return kyv_base::hex_encode(id);
}

std::expected<admin::AuditPage, ClientError> Client::audit_page(const admin::AuditQuery& query) const {
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::audit_page(config_, http_, token, query);
}

std::expected<admin::AuditPage, ClientError> Client::audit(std::uint32_t limit) const {
  // Same path as audit_page, with the query built from the limit alone.
  KYV_TRY_LET(token, account::bearer(paths_.session_file));
  return admin::audit(config_, http_, token, limit);
}

}  // namespace kyv_client::client
