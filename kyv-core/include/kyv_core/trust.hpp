#pragma once
// The sender signing keys that verification accepts, by sender organisation and key id.
#include <expected>
#include <map>
#include <utility>
#include "kyv_core/error.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/ident.hpp"

namespace kyv_core::trust {

using kyv_crypto::keys::KeyId;
using kyv_crypto::keys::VerifyingKey;
using kyv_format::ident::Identifier;

class TrustStore {
 public:
  // Files the key under (org, its own key id); an entry under the same pair is replaced.
  TrustStore& add(Identifier org, VerifyingKey key);
  // A copy of the stored key, or UntrustedSender naming the organisation and the key id.
  [[nodiscard]] std::expected<VerifyingKey, error::CoreError> resolve(const Identifier& org, const KeyId& key_id) const;
  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }

 private:
  std::map<std::pair<Identifier, KeyId>, VerifyingKey> keys_;
};

}  // namespace kyv_core::trust
