/*
 * Looks up organization and service records with one registry key and service URL, both settled
 * when the Registry is made. sender_trust builds on org and gathers the record's signing keys,
 * while active_kem_key works on a record the caller already has. Errors from the lower layers come
 * back as ClientError.
 */
#include "kyv_client/registry.hpp"

#include <fmt/format.h>

#include "kyv_format/ident.hpp"
#include "text.hpp"

namespace kyv_client::registry {

std::expected<Registry, ClientError> Registry::new_(const ClientConfig& config,
                                                    const kyv_protocol::client::ManagedClient& http) {
  // Without a usable pinned key no Registry is made, so the lookups can rely on having one.
  KYV_TRY_LET(key, config.pinned_registry_key());
  return Registry(std::move(key), http, config.service_url);
}

std::expected<OrgRecord, ClientError> Registry::org(std::string_view org_id) const {
  // Validated before it becomes part of a request path.
  auto id = kyv_format::ident::Identifier::new_(org_id);
  if (!id)
    return std::unexpected(ClientError::config(fmt::format("invalid organization {}", detail::debug_quoted(org_id))));
  auto rec = kyv_protocol::client::org_record(*http_, service_url_, *id, registry_key_);
  if (!rec) return std::unexpected(ClientError(rec.error()));
  // *rec is an lvalue, so without the move the record would be copied.
  return std::move(*rec);
}

std::expected<ServiceRecord, ClientError> Registry::service() const {
  auto rec = kyv_protocol::client::service_record(*http_, service_url_, registry_key_);
  if (!rec) return std::unexpected(ClientError(rec.error()));
  return std::move(*rec);
}

std::expected<kyv_core::trust::TrustStore, ClientError> Registry::sender_trust(std::string_view org_id) const {
  KYV_TRY_LET(record, org(org_id));
  // Starts empty, so the store holds keys from this one record only. If adding them fails, the
  // caller gets the error and not a partly filled store.
  kyv_core::trust::TrustStore trust;
  if (auto added = record.add_signing_keys_to(trust); !added)
    return std::unexpected(ClientError::other(std::string(kyv_protocol::registry::to_string(added.error()))));
  return trust;
}

// A record without an active entry is a Config error, with a text saying who must act; an entry
// whose key cannot be read is Other.
std::expected<kyv_crypto::keys::KemPublicKey, ClientError> active_kem_key(const OrgRecord& record) {
  auto entry = record.active_kem_key();
  if (!entry)
    return std::unexpected(ClientError::config(fmt::format(
        "{} has no active KYV-2 encryption key (mlkem1024-p384); its administrator must create a new encryption key "
        "before it can receive files",
        record.org_id)));
  auto key = entry->kem_public_key();
  if (!key) return std::unexpected(ClientError::other("invalid encryption key in registry record"));
  return std::move(*key);
}

}  // namespace kyv_client::registry
