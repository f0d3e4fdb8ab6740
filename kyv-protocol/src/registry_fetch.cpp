// Fetching registry and service records from the service and applying their checks.
#include <string>

#include "kyv_format/ident.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/registry.hpp"
#include "kyv_base/try.hpp"

namespace kyv_protocol::client {
namespace {

using endpoints::call;
using endpoints::Param;
using registry::RecordError;

// Folds a failed record check into the client's error type, keeping only its text; callers can no
// longer tell a Stale from a BadSignature by code.
ProtocolError record_refused(RecordError e) { return ProtocolError::invalid_response(std::string(to_string(e))); }

}  // namespace

// Builds the directory path for an email. A path that could not be built would come out as an
// empty string, not as an error.
std::string directory_path(std::string_view email) {
  // An address always fits: it is trimmed and form-encoded, never refused.
  auto path = endpoints::kDirectory.path({Param::email(email)});
  return path ? std::move(*path) : std::string();
}

// The answer carries no signature, so its registry key should be used only by way of
// pinned_registry_key().
[[nodiscard]] std::expected<registry::ServiceInfo, ProtocolError> service_info(const ManagedClient& http,
                                                                 std::string_view service_url) {
  return call<endpoints::kServiceInfo>(http, service_url, {});
}

// First step of the chain: the key returned here is what the three fetches below take as
// registry_key. The caller's pin is the only thing that vouches for it.
[[nodiscard]] std::expected<registry::VerifyingKey, ProtocolError> pinned_registry_key(const ManagedClient& http,
                                                                         std::string_view service_url,
                                                                         const registry::Fingerprint& pinned) {
  KYV_TRY_LET(info, service_info(http, service_url));
  auto key = info.pinned_registry_key(pinned);
  if (!key) return std::unexpected(record_refused(key.error()));
  return std::move(*key);
}

// A record that arrives but fails verification is an error like a failed call, so the caller never
// sees an unverified one.
[[nodiscard]] std::expected<registry::ServiceRecord, ProtocolError> service_record(const ManagedClient& http,
                                                                     std::string_view service_url,
                                                                     const registry::VerifyingKey& registry_key) {
  KYV_TRY_LET(signed_record, call<endpoints::kServiceRecord>(http, service_url, {}));
  auto rec = signed_record.verify(registry_key, unix_now());
  if (!rec) return std::unexpected(record_refused(rec.error()));
  return std::move(*rec);
}

// The organization is used twice, once to ask and once to verify, so a validly signed record of
// some other organization is refused.
[[nodiscard]] std::expected<registry::OrgRecord, ProtocolError> org_record(const ManagedClient& http, std::string_view service_url,
                                                             const kyv_format::ident::Identifier& org,
                                                             const registry::VerifyingKey& registry_key) {
  KYV_TRY_LET(signed_record, call<endpoints::kOrgRecord>(http, service_url, {Param::org(org)}));
  // Age is measured against this machine's clock, so a badly set clock makes good records Stale.
  auto rec = signed_record.verify(registry_key, org.as_str(), unix_now());
  if (!rec) return std::unexpected(record_refused(rec.error()));
  return std::move(*rec);
}

// Unlike the other fetches, this call is made with the device's credentials. The organization is
// not known beforehand, so the answer is checked against the email that was asked for and must be
// a Personal record.
[[nodiscard]] std::expected<registry::OrgRecord, ProtocolError> lookup_email(const ManagedClient& http, std::string_view service_url,
                                                               const personal::DeviceCredentials& device,
                                                               std::string_view email,
                                                               const registry::VerifyingKey& registry_key) {
  KYV_TRY_LET(signed_record, call<endpoints::kDirectory>(http, device, service_url, {Param::email(email)}));
  auto rec = signed_record.verify_for_email(registry_key, email, unix_now());
  if (!rec) return std::unexpected(record_refused(rec.error()));
  return std::move(*rec);
}

}  // namespace kyv_protocol::client
