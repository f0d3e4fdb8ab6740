#pragma once
// Key envelopes: one share sealed to a key-encapsulation key, bound to the artifact's identity
// through the HPKE info string.
#include <expected>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_crypto/suite.hpp"
#include "kyv_format/header.hpp"
#include "kyv_format/ident.hpp"

namespace kyv_crypto::keys {
class KemPublicKey;
class KemSecretKey;
}  // namespace kyv_crypto::keys

namespace kyv_crypto::envelope {

using kyv_format::header::EnvelopeRole;
using kyv_format::ident::Identifier;

// 1 for the service, 2 for a recipient.
std::uint8_t role_byte(EnvelopeRole r) noexcept;

// What every envelope of one artifact is bound to; borrows from the header being written or
// read. Further recipients use the header's recipient organisation too.
struct EnvelopeContext {
  const schedule::ArtifactId& artifact_id;
  const Identifier& sender_org;
  const keys::KeyId& sender_key_id;
  const Identifier& recipient_org;
  const Identifier& service_id;

  // L("envelope") || role || artifact id || sender key id || envelope key id || three
  // length-prefixed identifiers.
  kyv_base::Bytes info(suite::Suite s, EnvelopeRole role, const keys::KeyId& envelope_key_id) const;
};

struct SealedShare {
  kyv_base::Bytes encapsulated_key;  // 32, 1120 or 1665 bytes by kind
  kyv_base::Bytes ciphertext;        // 48 bytes
};

// InvalidKey when the key's kind is not the suite's; Encryption when HPKE fails.
[[nodiscard]]
std::expected<SealedShare, error::CryptoError> seal_share(suite::Suite s, EnvelopeRole role,
                                                          const keys::KemPublicKey& recipient,
                                                          const EnvelopeContext& ctx, const schedule::Share& share);

// EnvelopeOpen for every failure.
[[nodiscard]]
std::expected<schedule::Share, error::CryptoError> open_share(suite::Suite s, EnvelopeRole role,
                                                              const keys::KemSecretKey& holder,
                                                              const EnvelopeContext& ctx,
                                                              kyv_base::ByteView encapsulated_key,
                                                              kyv_base::ByteView ciphertext);

}  // namespace kyv_crypto::envelope
