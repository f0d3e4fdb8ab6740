#pragma once
// Every HTTP call of the program in one table: method, path, authentication, body and
// answer. Calls build their paths here and send through call<> (or send<> for answers read on
// their own terms), so a value that reaches a path is always encoded by the same rules:
//
//   auto p = endpoints::call<endpoints::kDeletePolicy>(http, service_url,
//                                                      {Param::org(org), Param::policy(name)}, token);
//
// A value placed in a path segment is encoded as exactly one segment, and an empty, "." or
// ".." value is refused before any request (URL parsers fold dot segments, so encoding
// cannot protect them), as a URL the transport cannot build is ("builder error").
// Organisation ids are validated as identifiers before they are used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include "kyv_base/bytes.hpp"
#include "kyv_base/try.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/error.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/update.hpp"

namespace kyv_format::ident {
class Identifier;
}

// The records of the table, declared only: a caller includes the headers of the records it
// sends and reads.
namespace kyv_protocol::registry {
struct ServiceInfo;
struct SignedServiceRecord;
struct SignedOrgRecord;
struct KeyEntry;
}  // namespace kyv_protocol::registry
namespace kyv_protocol::email_account {
struct EmailCodeRequest;
struct EmailCodeResponse;
struct PasswordResetRequest;
struct EmailAccountRequest;
struct ChangePasswordRequest;
}  // namespace kyv_protocol::email_account
namespace kyv_protocol::personal {
struct Account;
struct AccountName;
struct SetNameRequest;
struct SignUpRequest;
struct ApprovalRequest;
struct History;
struct RegisterFileRequest;
struct FileStatus;
struct UpdateFileRequest;
struct ShareStatus;
struct PersonalReleaseRequest;
struct PersonalReleaseResponse;
struct OpenedReceipt;
}  // namespace kyv_protocol::personal
namespace kyv_protocol::admin {
struct RegisterOrgRequest;
struct RegisterOrgResponse;
struct VerifyOrgRequest;
struct OrgOverview;
struct UpdateOrgRequest;
struct AddAdminRequest;
struct PutKeyRequest;
struct AuditPage;
}  // namespace kyv_protocol::admin
namespace kyv_protocol::policy {
struct Policy;
using PolicyMap = std::map<std::string, Policy>;
}  // namespace kyv_protocol::policy
namespace kyv_protocol::types {
struct ReleaseRequest;
struct ReleaseResponse;
struct AgentReleaseRequest;
struct AgentReleaseResponse;
struct AgentKeys;
}  // namespace kyv_protocol::types
namespace kyv_protocol::oidc_login {
struct Discovery;
struct TokenResponse;
struct CodeExchangeForm;
struct AuthorizeRedirect;
}  // namespace kyv_protocol::oidc_login
// The issuer's key set is read by the token validator, which supplies its reader.
namespace kyv_oidc::jwt {
struct JwkSet;
}  // namespace kyv_oidc::jwt

namespace kyv_protocol::endpoints {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// Which base address a path is joined to.
enum class Base : std::uint8_t {
  Service,         // the configured service address
  KeyAgent,        // "key_agent_url" of the organisation's registry record
  Issuer,          // the identity provider's issuer
  IssuerEndpoint,  // an address named by the discovery document, used whole (empty path)
  Update,          // the update source's base address
};

enum class Auth : std::uint8_t {
  None,         // no authentication header
  Bearer,       // the signed-in user's ID token
  Signed,       // the five signed headers of a personal request
  TokenInBody,  // no header; the body carries a fresh ID token
};

// The body of a call that sends none.
struct NoBody {};

// The two keys of the artifact registration body, in this order, both b64.
struct ArtifactRegistration {
  kyv_base::Bytes header_region;  // prelude and header
  kyv_base::Bytes trailer;
  void write_json(kyv_base::json::RecordWriter& w) const;
};

// The audit query string: "limit", then "before_seq" when given, then "event" when given and
// not empty, form-encoded.
struct AuditQuery {
  std::uint32_t limit = 0;
  std::optional<std::int64_t> before_seq;
  std::optional<std::string> event;
};

enum class Action : std::uint8_t { Approve, Decline };

using Id16 = std::array<std::uint8_t, 16>;

// One value for one placeholder of a path, encoded by its placeholder's rule. A value that
// cannot be placed is kept as its refusal and reported by the path builder.
class Param {
 public:
  enum class Slot : std::uint8_t { Org, ArtifactId, RequestId, Action, Email, Subject, Name, Query };

  static Param org(const kyv_format::ident::Identifier& org);  // {org}, unchanged
  static Param org(std::string_view org);                      // {org}, validated first
  static Param artifact_id(const Id16& id);                    // {artifact_id}, 32 hex digits
  static Param request_id(const Id16& id);                     // {request_id}
  static Param action(Action a);                               // {action}
  static Param email(std::string_view address);                // {email}: trimmed, form-encoded
  static Param subject(std::string_view user_id);              // {subject}: one segment
  static Param policy(std::string_view name);                  // {name}: one segment, as given
  static Param policy_to_write(std::string_view name);         // {name}: trimmed first
  static Param query(const AuditQuery& q);                     // {query}

  Slot slot() const { return slot_; }
  // The encoded text, or why the value cannot be placed.
  [[nodiscard]] const std::expected<std::string, ProtocolError>& encoded() const { return value_; }

 private:
  Param(Slot s, std::expected<std::string, ProtocolError> v) : slot_(s), value_(std::move(v)) {}
  Slot slot_;
  std::expected<std::string, ProtocolError> value_;
};

// The placeholder names of a path pattern, as written in it ("org", "artifact_id", ...).
std::optional<Param::Slot> slot_of(std::string_view placeholder);

// The rule of {subject} and {name}: form-encoded with every "+" made "%20". "", "." and
// ".." are refused: no encoding keeps them from being read as dot segments.
[[nodiscard]] std::expected<std::string, ProtocolError> path_segment(std::string_view value, std::string_view what);

// One call of the table, without its record types.
struct Route {
  Method method;
  std::string_view pattern;  // path with placeholders ("/v1/admin/orgs/{org}/admins/{subject}")
  Base base;
  Auth auth;
  std::string_view body;    // the request record, by name ("none": no body)
  std::string_view answer;  // the answer record, by name ("any JSON": must be JSON, not looked at)
  std::size_t body_limit = client::kDefaultBodyLimit;

  std::string_view method_name() const { return endpoints::method_name(method); }
  // The pattern with its placeholders filled by `params`, in order and of the placeholders'
  // kinds. Fails with the first value that cannot be placed; a count or kind that does not
  // match the pattern is refused too.
  [[nodiscard]] std::expected<std::string, ProtocolError> path(std::initializer_list<Param> params = {}) const;
};

// A call with the types of its body and answer.
template <class B, class A>
struct Endpoint : Route {
  using Body = B;
  using Answer = A;
};

template <auto& E>
using BodyOf = typename std::remove_cvref_t<decltype(E)>::Body;
template <auto& E>
using AnswerOf = typename std::remove_cvref_t<decltype(E)>::Answer;

using client::AnyJson;
using client::NullBody;
inline constexpr std::size_t kDefault = client::kDefaultBodyLimit;

// ---- The service, without authentication.
inline constexpr Endpoint<NoBody, registry::ServiceInfo> kServiceInfo{
    {Method::Get, "/v1/service", Base::Service, Auth::None, "none", "ServiceInfo"}};
inline constexpr Endpoint<NoBody, registry::SignedServiceRecord> kServiceRecord{
    {Method::Get, "/v1/service/record", Base::Service, Auth::None, "none", "SignedServiceRecord"}};
inline constexpr Endpoint<NoBody, registry::SignedOrgRecord> kOrgRecord{
    {Method::Get, "/v1/registry/orgs/{org}", Base::Service, Auth::None, "none", "SignedOrgRecord"}};
inline constexpr Endpoint<email_account::EmailCodeRequest, email_account::EmailCodeResponse> kEmailCode{
    {Method::Post, "/v1/auth/email/code", Base::Service, Auth::None, "EmailCodeRequest", "EmailCodeResponse"}};
inline constexpr Endpoint<email_account::PasswordResetRequest, AnyJson> kPasswordReset{
    {Method::Post, "/v1/auth/email/reset", Base::Service, Auth::None, "PasswordResetRequest", "any JSON"}};
inline constexpr Endpoint<email_account::EmailAccountRequest, personal::Account> kEmailAccount{
    {Method::Post, "/v1/accounts/email", Base::Service, Auth::None, "EmailAccountRequest", "Account"}};
inline constexpr Endpoint<admin::RegisterOrgRequest, admin::RegisterOrgResponse> kRegisterOrg{
    {Method::Post, "/v1/orgs", Base::Service, Auth::None, "RegisterOrgRequest", "RegisterOrgResponse"}};

// ---- The service, with a fresh ID token in the body.
inline constexpr Endpoint<personal::SignUpRequest, personal::Account> kSignUp{
    {Method::Post, "/v1/accounts", Base::Service, Auth::TokenInBody, "SignUpRequest", "Account"}};
inline constexpr Endpoint<admin::VerifyOrgRequest, AnyJson> kVerifyOrg{
    {Method::Post, "/v1/orgs/{org}/verify", Base::Service, Auth::TokenInBody, "VerifyOrgRequest", "any JSON"}};
inline constexpr Endpoint<types::ReleaseRequest, types::ReleaseResponse> kRelease{
    {Method::Post, "/v1/release", Base::Service, Auth::TokenInBody, "ReleaseRequest", "ReleaseResponse"}};

// ---- The service, for an organisation's signed-in user (bearer).
inline constexpr Endpoint<ArtifactRegistration, AnyJson> kRegisterArtifact{
    {Method::Post, "/v1/artifacts", Base::Service, Auth::Bearer, "ArtifactRegistration", "any JSON"}};
inline constexpr Endpoint<NoBody, admin::OrgOverview> kOrgOverview{
    {Method::Get, "/v1/admin/orgs/{org}", Base::Service, Auth::Bearer, "none", "OrgOverview"}};
inline constexpr Endpoint<admin::UpdateOrgRequest, AnyJson> kUpdateOrg{
    {Method::Patch, "/v1/admin/orgs/{org}", Base::Service, Auth::Bearer, "UpdateOrgRequest", "any JSON"}};
inline constexpr Endpoint<admin::AddAdminRequest, AnyJson> kAddAdmin{
    {Method::Post, "/v1/admin/orgs/{org}/admins", Base::Service, Auth::Bearer, "AddAdminRequest", "any JSON"}};
inline constexpr Endpoint<NoBody, AnyJson> kRemoveAdmin{
    {Method::Delete, "/v1/admin/orgs/{org}/admins/{subject}", Base::Service, Auth::Bearer, "none", "any JSON"}};
inline constexpr Endpoint<NoBody, policy::PolicyMap> kListPolicies{
    {Method::Get, "/v1/admin/orgs/{org}/policies", Base::Service, Auth::Bearer, "none", "PolicyMap"}};
inline constexpr Endpoint<policy::Policy, policy::Policy> kPutPolicy{
    {Method::Put, "/v1/admin/orgs/{org}/policies/{name}", Base::Service, Auth::Bearer, "Policy", "Policy"}};
inline constexpr Endpoint<NoBody, AnyJson> kDeletePolicy{
    {Method::Delete, "/v1/admin/orgs/{org}/policies/{name}", Base::Service, Auth::Bearer, "none", "any JSON"}};
inline constexpr Endpoint<admin::PutKeyRequest, registry::KeyEntry> kPutKey{
    {Method::Put, "/v1/admin/orgs/{org}/keys", Base::Service, Auth::Bearer, "PutKeyRequest", "KeyEntry"}};
inline constexpr Endpoint<NullBody, AnyJson> kRevokeArtifact{
    {Method::Post, "/v1/admin/orgs/{org}/artifacts/{artifact_id}/revoke", Base::Service, Auth::Bearer, "null",
     "any JSON"}};
inline constexpr Endpoint<NoBody, admin::AuditPage> kAuditPage{
    {Method::Get, "/v1/admin/orgs/{org}/audit?{query}", Base::Service, Auth::Bearer, "none", "AuditPage"}};

// ---- The service, for a personal account (signed).
inline constexpr Endpoint<NoBody, personal::Account> kMe{
    {Method::Get, "/v1/me", Base::Service, Auth::Signed, "none", "Account"}};
inline constexpr Endpoint<NoBody, personal::AccountName> kGetName{
    {Method::Get, "/v1/me/name", Base::Service, Auth::Signed, "none", "AccountName"}};
inline constexpr Endpoint<personal::SetNameRequest, personal::AccountName> kSetName{
    {Method::Put, "/v1/me/name", Base::Service, Auth::Signed, "SetNameRequest", "AccountName"}};
inline constexpr Endpoint<email_account::ChangePasswordRequest, AnyJson> kChangePassword{
    {Method::Post, "/v1/me/password", Base::Service, Auth::Signed, "ChangePasswordRequest", "any JSON"}};
inline constexpr Endpoint<NoBody, registry::SignedOrgRecord> kDirectory{
    {Method::Get, "/v1/directory?email={email}", Base::Service, Auth::Signed, "none", "SignedOrgRecord"}};
inline constexpr Endpoint<NoBody, std::vector<personal::ApprovalRequest>> kApprovalRequests{
    {Method::Get, "/v1/me/requests", Base::Service, Auth::Signed, "none", "ApprovalRequest list"}};
inline constexpr Endpoint<NullBody, personal::ApprovalRequest> kDecideRequest{
    {Method::Post, "/v1/me/requests/{request_id}/{action}", Base::Service, Auth::Signed, "null", "ApprovalRequest"}};
inline constexpr Endpoint<NoBody, personal::History> kHistory{
    {Method::Get, "/v1/me/history", Base::Service, Auth::Signed, "none", "History", client::kHistoryBodyLimit}};
inline constexpr Endpoint<personal::RegisterFileRequest, personal::FileStatus> kRegisterFile{
    {Method::Post, "/v1/me/files", Base::Service, Auth::Signed, "RegisterFileRequest", "FileStatus"}};
inline constexpr Endpoint<NoBody, personal::FileStatus> kFileStatus{
    {Method::Get, "/v1/me/files/{artifact_id}", Base::Service, Auth::Signed, "none", "FileStatus"}};
inline constexpr Endpoint<personal::UpdateFileRequest, personal::FileStatus> kUpdateFile{
    {Method::Patch, "/v1/me/files/{artifact_id}", Base::Service, Auth::Signed, "UpdateFileRequest", "FileStatus"}};
inline constexpr Endpoint<personal::PersonalReleaseRequest, personal::PersonalReleaseResponse> kPersonalRelease{
    {Method::Post, "/v1/personal/release", Base::Service, Auth::Signed, "PersonalReleaseRequest",
     "PersonalReleaseResponse"}};
inline constexpr Endpoint<personal::OpenedReceipt, AnyJson> kOpenedReceipt{
    {Method::Post, "/v1/personal/opened", Base::Service, Auth::Signed, "OpenedReceipt", "any JSON"}};
inline constexpr Endpoint<NoBody, personal::ShareStatus> kShareStatus{
    {Method::Get, "/v1/personal/share/{artifact_id}", Base::Service, Auth::Signed, "none", "ShareStatus"}};
inline constexpr Endpoint<NullBody, personal::ShareStatus> kRequestShare{
    {Method::Post, "/v1/personal/share/{artifact_id}", Base::Service, Auth::Signed, "null", "ShareStatus"}};

// ---- An organisation's key agent.
inline constexpr Endpoint<NoBody, types::AgentKeys> kAgentKeys{
    {Method::Get, "/v1/agent/keys", Base::KeyAgent, Auth::None, "none", "AgentKeys"}};
inline constexpr Endpoint<types::AgentReleaseRequest, types::AgentReleaseResponse> kAgentRelease{
    {Method::Post, "/v1/agent/release", Base::KeyAgent, Auth::TokenInBody, "AgentReleaseRequest",
     "AgentReleaseResponse"}};

// ---- Identity providers. Discovery documents and key sets are capped at 1 MiB. The last
// three are sent to an address of the discovery document, whole, and read on their own terms
// (send): their status rules are their callers'.
inline constexpr Endpoint<NoBody, oidc_login::Discovery> kDiscovery{
    {Method::Get, "/.well-known/openid-configuration", Base::Issuer, Auth::None, "none", "Discovery",
     client::kDiscoveryBodyLimit}};
inline constexpr Endpoint<oidc_login::CodeExchangeForm, oidc_login::TokenResponse> kTokenExchange{
    {Method::Post, "", Base::IssuerEndpoint, Auth::None, "form-encoded code exchange", "TokenResponse"}};
inline constexpr Endpoint<NoBody, kyv_oidc::jwt::JwkSet> kKeySet{
    {Method::Get, "", Base::IssuerEndpoint, Auth::None, "none", "key set", client::kDiscoveryBodyLimit}};
// Development sign-in only: the answer is a redirect that is read, not followed.
inline constexpr Endpoint<NoBody, oidc_login::AuthorizeRedirect> kAuthorize{
    {Method::Get, "", Base::IssuerEndpoint, Auth::None, "none", "redirect"}};

// ---- The update endpoint, capped a margin above the largest valid envelope. Read on its own
// terms (send, fetch_manifest).
inline constexpr Endpoint<NoBody, update::SignedReleaseManifest> kUpdateManifest{
    {Method::Get, "/manifest", Base::Update, Auth::None, "none", "SignedReleaseManifest",
     update::kManifestBodyLimit}};

// Every route above, in table order.
std::vector<const Route*> all_routes();

// ---- Sending one call of the table. The request shape follows the route: its method, its
// authentication (a bearer token or the device credentials are asked for exactly when the
// route needs them), a body exactly when it has one, written and labelled by its record's
// writer, and its answer cap. `base` is joined with the path; for Base::IssuerEndpoint it is
// the discovery document's address, used whole and not checked again (discover did).
namespace detail {

struct BodyText {
  std::string text;
  std::string_view content_type;
};

template <class B, class... Body>
std::optional<BodyText> body_text(const Body&... body) {
  if constexpr (sizeof...(Body) == 0) {
    return std::nullopt;
  } else {
    return BodyText{(client::RecordWriter<B>::write(body), ...), client::RecordWriter<B>::content_type};
  }
}

[[nodiscard]] std::expected<client::HttpAnswer, ProtocolError> send(const client::ManagedClient& http, const Route& r,
                                                      std::string_view base, std::initializer_list<Param> params,
                                                      std::optional<std::string_view> bearer,
                                                      std::optional<BodyText> body);
[[nodiscard]] std::expected<client::HttpAnswer, ProtocolError> send_signed(const client::ManagedClient& http,
                                                             const personal::DeviceCredentials& device,
                                                             const Route& r, std::string_view base,
                                                             std::initializer_list<Param> params,
                                                             std::optional<BodyText> body);

template <auto& E, class... Body>
inline constexpr bool kBodyFits = (sizeof...(Body) == (std::is_same_v<BodyOf<E>, NoBody> ? 0 : 1)) &&
                                  (std::is_same_v<Body, BodyOf<E>> && ...);

}  // namespace detail

// The answer unread, for the calls read on their own terms (the update manifest, the
// provider's token endpoint, key set and authorization redirect): the caller judges the
// status and then reads the body with client::read_body<AnswerOf<E>>.
template <auto& E, class... Body>
  requires(E.auth == Auth::None || E.auth == Auth::TokenInBody) && detail::kBodyFits<E, Body...>
[[nodiscard]] std::expected<client::HttpAnswer, ProtocolError> send(const client::ManagedClient& http, std::string_view base,
                                                      std::initializer_list<Param> params, const Body&... body) {
  return detail::send(http, E, base, params, std::nullopt, detail::body_text<BodyOf<E>>(body...));
}

// The answer decoded by the status rules of client::decode.
template <auto& E, class... Body>
  requires(E.auth == Auth::None || E.auth == Auth::TokenInBody) && detail::kBodyFits<E, Body...>
[[nodiscard]] std::expected<AnswerOf<E>, ProtocolError> call(const client::ManagedClient& http, std::string_view base,
                                               std::initializer_list<Param> params, const Body&... body) {
  KYV_TRY_LET(answer, send<E>(http, base, params, body...));
  return client::decode<AnswerOf<E>>(answer);
}

template <auto& E, class... Body>
  requires(E.auth == Auth::Bearer) && detail::kBodyFits<E, Body...>
[[nodiscard]] std::expected<AnswerOf<E>, ProtocolError> call(const client::ManagedClient& http, std::string_view base,
                                               std::initializer_list<Param> params, std::string_view bearer,
                                               const Body&... body) {
  KYV_TRY_LET(answer, detail::send(http, E, base, params, bearer, detail::body_text<BodyOf<E>>(body...)));
  return client::decode<AnswerOf<E>>(answer);
}

template <auto& E, class... Body>
  requires(E.auth == Auth::Signed) && detail::kBodyFits<E, Body...>
[[nodiscard]] std::expected<AnswerOf<E>, ProtocolError> call(const client::ManagedClient& http,
                                               const personal::DeviceCredentials& device, std::string_view base,
                                               std::initializer_list<Param> params, const Body&... body) {
  KYV_TRY_LET(answer, detail::send_signed(http, device, E, base, params, detail::body_text<BodyOf<E>>(body...)));
  return client::decode<AnswerOf<E>>(answer);
}

}  // namespace kyv_protocol::endpoints
