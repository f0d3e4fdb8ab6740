#include "kyv_crypto/signing.hpp"

#include <cstdlib>

namespace kyv_crypto::keys {

using error::CryptoError;

struct VerifyingKey::Impl {
  SigningForm form;
  kyv_base::Bytes wire;
};

struct SigningKey::Impl {
  SigningForm form;
};

VerifyingKey::VerifyingKey(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
VerifyingKey::VerifyingKey(const VerifyingKey&) = default;
VerifyingKey& VerifyingKey::operator=(const VerifyingKey&) = default;
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

std::expected<VerifyingKey, CryptoError> VerifyingKey::from_kind_bytes(std::uint8_t, kyv_base::ByteView) {
  return std::unexpected(CryptoError::invalid_key());
}
SigningForm VerifyingKey::form() const { return impl_->form; }
std::uint8_t VerifyingKey::kind_code() const { return form_kind_code(impl_->form); }
kyv_base::ByteView VerifyingKey::wire_bytes() const { return impl_->wire; }
kyv_base::Bytes VerifyingKey::to_vec() const { return impl_->wire; }
KeyId VerifyingKey::key_id() const { return keys::key_id(kind_code(), impl_->wire); }
Fingerprint VerifyingKey::fingerprint() const { return key_fingerprint(kind_code(), impl_->wire); }
std::expected<void, CryptoError> VerifyingKey::verify_raw(kyv_base::ByteView, kyv_base::ByteView, bool) const {
  return std::unexpected(CryptoError::bad_signature());
}
bool operator==(const VerifyingKey& a, const VerifyingKey& b) {
  return a.impl_->form == b.impl_->form && a.impl_->wire == b.impl_->wire;
}

SigningKey::SigningKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate_max() { std::abort(); }
std::expected<SigningKey, CryptoError> SigningKey::from_secret_bytes(std::uint8_t, kyv_base::ByteView) {
  return std::unexpected(CryptoError::invalid_key());
}
SigningKey SigningKey::hybrid_from_seeds(std::span<const std::uint8_t, 32>, std::span<const std::uint8_t, 32>) {
  std::abort();
}
SigningForm SigningKey::form() const { return impl_->form; }
std::uint8_t SigningKey::kind_code() const { return form_kind_code(impl_->form); }
kyv_base::SecretBytes SigningKey::to_secret_bytes() const { return {}; }
VerifyingKey SigningKey::verifying_key() const { std::abort(); }
std::expected<kyv_base::Bytes, CryptoError> SigningKey::sign_raw(kyv_base::ByteView, bool) const {
  return std::unexpected(CryptoError::encryption());
}

std::expected<void, CryptoError> ed25519_verify(kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView) {
  return std::unexpected(CryptoError::bad_signature());
}
std::expected<kyv_base::Bytes, CryptoError> slh_sign(kyv_base::ByteView, kyv_base::ByteView, kyv_base::ByteView) {
  return std::unexpected(CryptoError::encryption());
}

}  // namespace kyv_crypto::keys
