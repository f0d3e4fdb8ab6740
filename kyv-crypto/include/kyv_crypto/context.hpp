#pragma once
// Signatures over service-protocol payloads, each under its own fixed label so that a
// signature made for one purpose never verifies for another.
#include <cstdint>
#include <expected>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"

namespace kyv_crypto::keys {
class SigningKey;
class VerifyingKey;
}  // namespace kyv_crypto::keys

namespace kyv_crypto::context {

enum class ContextKind : std::uint8_t {
  Grant = 0,
  Registry = 1,
  Service = 2,
  AccountRequest = 3,
  ReleaseManifest = 4,
};

// The fixed label with its terminating zero byte ("KYV-1 registry\0", ...).
kyv_base::ByteView label(ContextKind k);
// Grants and account requests use the short form of a max signature.
bool uses_short_form(ContextKind k);

// The signed bytes for a key of the given signing kind code (3 hybrid, 5 max): a max key
// puts "KYV-2 " before the label; then the label and the payload.
kyv_base::Bytes message(ContextKind k, std::uint8_t signing_kind, kyv_base::ByteView payload);

// WrongKeyKind for an Ed25519-only key.
[[nodiscard]]
std::expected<kyv_base::Bytes, error::CryptoError> sign_context(const keys::SigningKey& key, ContextKind k,
                                                                kyv_base::ByteView payload);
// BadSignature for an Ed25519-only key.
[[nodiscard]]
std::expected<void, error::CryptoError> verify_context(const keys::VerifyingKey& key, ContextKind k,
                                                       kyv_base::ByteView payload, kyv_base::ByteView signature);

}  // namespace kyv_crypto::context
