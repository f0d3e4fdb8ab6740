#pragma once
// A share released by the service to a one-time session key, bound to the artifact and the
// session; and the nonce that ties an ID-token login to that session.
#include <array>
#include <expected>
#include <string>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_format/header.hpp"

namespace kyv_crypto::keys {
class KemPublicKey;
class KemSecretKey;
}  // namespace kyv_crypto::keys

namespace kyv_crypto::release {

using kyv_format::header::EnvelopeRole;
using SessionNonce = std::array<std::uint8_t, 16>;

// L("release") of the key's kind || role || artifact id || nonce || the key's id.
kyv_base::Bytes info(EnvelopeRole role, const schedule::ArtifactId& artifact_id, const SessionNonce& nonce,
                     const keys::KemPublicKey& session_key);

// 64 lower-case hex digits of SHA-256(L("oidc") || public key wire bytes || nonce).
std::string nonce_binding(const keys::KemPublicKey& session_key, const SessionNonce& nonce);

// EnvelopeOpen for every failure.
[[nodiscard]]
std::expected<schedule::Share, error::CryptoError> open_released_share(EnvelopeRole role,
                                                                       const keys::KemSecretKey& session_key,
                                                                       const schedule::ArtifactId& artifact_id,
                                                                       const SessionNonce& nonce,
                                                                       kyv_base::ByteView encapsulated_key,
                                                                       kyv_base::ByteView ciphertext);

}  // namespace kyv_crypto::release
