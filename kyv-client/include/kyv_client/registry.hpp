#pragma once
// Trust in the service's signed registry: records fetched and accepted only after the
// signature with the pinned registry key, the organisation asked for and freshness are
// checked. Nothing is cached: every call fetches and verifies anew.
#include <expected>
#include <string_view>

#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/registry.hpp"

namespace kyv_client::registry {

using kyv_protocol::registry::OrgRecord;
using kyv_protocol::registry::ServiceRecord;

// Short-lived: borrows the client's HTTP client and service address.
class Registry {
 public:
  // The configuration's pinned registry key, or its error unchanged.
  [[nodiscard]] static std::expected<Registry, ClientError> new_(const ClientConfig& config,
                                                                 const kyv_protocol::client::ManagedClient& http);

  // An organisation id that is no identifier is refused (Config) before any request.
  [[nodiscard]] std::expected<OrgRecord, ClientError> org(std::string_view org_id) const;
  [[nodiscard]] std::expected<ServiceRecord, ClientError> service() const;
  // The organisation's signing keys that are not revoked, each checked against its key id.
  [[nodiscard]] std::expected<kyv_core::trust::TrustStore, ClientError> sender_trust(std::string_view org_id) const;

 private:
  Registry(kyv_crypto::keys::VerifyingKey key, const kyv_protocol::client::ManagedClient& http,
           std::string_view service_url)
      : registry_key_(std::move(key)), http_(&http), service_url_(service_url) {}

  kyv_crypto::keys::VerifyingKey registry_key_;
  const kyv_protocol::client::ManagedClient* http_;
  std::string_view service_url_;
};

// The first active MLKEM1024-P384 key of the record.
[[nodiscard]] std::expected<kyv_crypto::keys::KemPublicKey, ClientError> active_kem_key(const OrgRecord& record);

}  // namespace kyv_client::registry
