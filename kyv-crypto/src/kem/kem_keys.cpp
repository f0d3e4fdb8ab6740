#include "kyv_crypto/kem.hpp"

#include <cstdlib>
#include "kem/kem_internal.hpp"

namespace kyv_crypto::keys {

using error::CryptoError;

kyv_base::Bytes KemPublicKey::to_vec() const { return d_->wire; }
kyv_base::ByteView KemPublicKey::bytes() const noexcept { return d_->wire; }
KeyId KemPublicKey::key_id() const { return keys::key_id(kind_, d_->wire); }
bool operator==(const KemPublicKey& a, const KemPublicKey& b) noexcept {
  return a.kind_ == b.kind_ && a.d_->wire == b.d_->wire;
}

std::expected<KemPublicKey, CryptoError> KemPublicKey::from_kind_bytes(std::uint8_t, kyv_base::ByteView) {
  return std::unexpected(CryptoError::invalid_key());
}

KemSecretKey::KemSecretKey(std::unique_ptr<Data> d) noexcept : d_(std::move(d)) {}
KemSecretKey::KemSecretKey(KemSecretKey&&) noexcept = default;
KemSecretKey& KemSecretKey::operator=(KemSecretKey&&) noexcept = default;
KemSecretKey::~KemSecretKey() = default;

KemSecretKey KemSecretKey::clone() const {
  auto d = std::make_unique<Data>(Data{d_->kind, d_->seed.clone(), d_->mlkem_dk.clone(), d_->ec_sk.clone(), d_->pub});
  return KemSecretKey(std::move(d));
}

kyv_base::SecretBytes KemSecretKey::to_bytes() const { return d_->seed.clone(); }
KemPublicKey KemSecretKey::to_public() const { return d_->pub; }
const KemPublicKey& KemSecretKey::public_key() const noexcept { return d_->pub; }
std::uint8_t KemSecretKey::kind_code() const noexcept { return d_->kind; }

KemSecretKey KemSecretKey::generate_max() { std::abort(); }

std::expected<KemSecretKey, CryptoError> KemSecretKey::from_kind_bytes(std::uint8_t, kyv_base::ByteView) {
  return std::unexpected(CryptoError::invalid_key());
}

namespace hpke_ops {

std::expected<Sealed, CryptoError> seal(const KemPublicKey&, kyv_base::ByteView, kyv_base::ByteView) {
  return std::unexpected(CryptoError::encryption());
}

std::expected<kyv_base::SecretVec, CryptoError> open(const KemSecretKey&, kyv_base::ByteView, kyv_base::ByteView,
                                                     kyv_base::ByteView) {
  return std::unexpected(CryptoError::envelope_open());
}

}  // namespace hpke_ops
}  // namespace kyv_crypto::keys
