// Fetching registry and service records from the service and applying their checks.
#include <string>

#include "kyv_format/ident.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/registry.hpp"

namespace kyv_protocol::client {
namespace {

using registry::RecordError;

ProtocolError record_refused(RecordError e) { return ProtocolError::invalid_response(std::string(to_string(e))); }

// The byte serialisation of application/x-www-form-urlencoded.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string directory_path(std::string_view email) {
  return "/v1/directory?email=" + form_encode(registry::trim_unicode_space(email));
}

std::expected<registry::ServiceInfo, ProtocolError> service_info(const ManagedClient& http,
                                                                 std::string_view service_url) {
  return http.get_json<registry::ServiceInfo>(service_url, "/v1/service");
}

std::expected<registry::VerifyingKey, ProtocolError> pinned_registry_key(const ManagedClient& http,
                                                                         std::string_view service_url,
                                                                         const registry::Fingerprint& pinned) {
  auto info = service_info(http, service_url);
  if (!info) return std::unexpected(std::move(info.error()));
  auto key = info->pinned_registry_key(pinned);
  if (!key) return std::unexpected(record_refused(key.error()));
  return std::move(*key);
}

std::expected<registry::ServiceRecord, ProtocolError> service_record(const ManagedClient& http,
                                                                     std::string_view service_url,
                                                                     const registry::VerifyingKey& registry_key) {
  auto signed_record = http.get_json<registry::SignedServiceRecord>(service_url, "/v1/service/record");
  if (!signed_record) return std::unexpected(std::move(signed_record.error()));
  auto rec = signed_record->verify(registry_key, unix_now());
  if (!rec) return std::unexpected(record_refused(rec.error()));
  return std::move(*rec);
}

std::expected<registry::OrgRecord, ProtocolError> org_record(const ManagedClient& http, std::string_view service_url,
                                                             const kyv_format::ident::Identifier& org,
                                                             const registry::VerifyingKey& registry_key) {
  // An Identifier's characters need no encoding and cannot form a dot segment.
  const std::string path = "/v1/registry/orgs/" + org.str();
  auto signed_record = http.get_json<registry::SignedOrgRecord>(service_url, path);
  if (!signed_record) return std::unexpected(std::move(signed_record.error()));
  auto rec = signed_record->verify(registry_key, org.as_str(), unix_now());
  if (!rec) return std::unexpected(record_refused(rec.error()));
  return std::move(*rec);
}

std::expected<registry::OrgRecord, ProtocolError> lookup_email(const ManagedClient& http, std::string_view service_url,
                                                               const personal::DeviceCredentials& device,
                                                               std::string_view email,
                                                               const registry::VerifyingKey& registry_key) {
  auto signed_record = http.signed_<registry::SignedOrgRecord>(device, "GET", service_url, directory_path(email));
  if (!signed_record) return std::unexpected(std::move(signed_record.error()));
  auto rec = signed_record->verify_for_email(registry_key, email, unix_now());
  if (!rec) return std::unexpected(record_refused(rec.error()));
  return std::move(*rec);
}

}  // namespace kyv_protocol::client
