/*
 * Looks up sender keys by organisation and key id together, so a key added for one organisation is
 * not found under another.
 */
#include "kyv_core/trust.hpp"

namespace kyv_core::trust {

TrustStore& TrustStore::add(Identifier org, VerifyingKey key) {
  auto id = key.key_id();
  // A key added again under the same pair replaces the earlier one.
  keys_.insert_or_assign(std::pair{std::move(org), id}, std::move(key));
  return *this;
}

std::expected<VerifyingKey, error::CoreError> TrustStore::resolve(const Identifier& org, const KeyId& key_id) const {
  auto it = keys_.find(std::pair{org, key_id});
  if (it == keys_.end()) return std::unexpected(error::CoreError::untrusted_sender(org.to_string(), key_id));
  return it->second;
}

}  // namespace kyv_core::trust
