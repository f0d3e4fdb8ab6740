// Signing and checking protocol payloads under their context labels.
#include "kyv_crypto/context.hpp"
#include "kyv_crypto/signing.hpp"

namespace kyv_crypto::context {

using error::CryptoError;

// The key's own kind code goes into the message, so the caller cannot pick a prefix that disagrees
// with the key.
std::expected<kyv_base::Bytes, CryptoError> sign_context(const keys::SigningKey& key, ContextKind k,
                                                         kyv_base::ByteView payload) {
  if (key.form() == keys::SigningForm::Ed25519) return std::unexpected(CryptoError::wrong_key_kind());
  return key.sign_raw(message(k, key.kind_code(), payload), uses_short_form(k));
}

// Rebuilds the message and length choice exactly as signing did. For a max key, a grant therefore
// passes only with the short signature, while a registry payload needs the full one.
std::expected<void, CryptoError> verify_context(const keys::VerifyingKey& key, ContextKind k,
                                                kyv_base::ByteView payload, kyv_base::ByteView signature) {
  if (key.form() == keys::SigningForm::Ed25519) return std::unexpected(CryptoError::bad_signature());
  return key.verify_raw(message(k, key.kind_code(), payload), signature, uses_short_form(k));
}

}  // namespace kyv_crypto::context
