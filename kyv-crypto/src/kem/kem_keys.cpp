/*
 * Builds, checks and uses key-encapsulation keys of three kinds: X25519, X-Wing and
 * MLKEM1024-P384. A secret key keeps its 32-byte seed next to the private values expanded from it,
 * so KemSecretKey::from_kind_bytes does the derivation once and the accessors just read the
 * result. Public keys come either from that derivation or from outside bytes, which
 * KemPublicKey::from_kind_bytes checks first. Both generate_max and seal draw fresh randomness,
 * hand it to the derandomised HPKE code, and draw again when a P-384 scalar is out of range.
 */
#include "kyv_crypto/kem.hpp"

#include <cstring>
#include "kem/ec.hpp"
#include "kem/hpke_internal.hpp"
#include "kem/kem_internal.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/keccak.hpp"
#include "kyv_crypto/ml_kem.hpp"

namespace kyv_crypto::keys {

using error::CryptoError;
using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_base::SecretBytes;
namespace x25519 = kem_detail::x25519;
namespace p384 = kem_detail::p384;

constexpr std::size_t kXWingMlKemEk = kem_detail::kXWingMlKem.ek;
constexpr std::size_t kMaxMlKemEk = kem_detail::kMaxMlKem.ek;

kyv_base::Bytes KemPublicKey::to_vec() const { return d_->wire; }
// The view points into the key's wire buffer, so it must not outlive the key.
kyv_base::ByteView KemPublicKey::bytes() const noexcept { return d_->wire; }
KeyId KemPublicKey::key_id() const { return keys::key_id(kind_, d_->wire); }
bool operator==(const KemPublicKey& a, const KemPublicKey& b) noexcept {
  return a.kind_ == b.kind_ && a.d_->wire == b.d_->wire;
}

std::expected<KemPublicKey, CryptoError> KemPublicKey::from_kind_bytes(std::uint8_t kind, ByteView bytes) {
  bool ok = false;
  switch (kind) {
    case kind::X25519:
      ok = bytes.size() == x25519::kLen;
      break;
    case kind::XWing:
      // The length test runs first, so first() and subspan() stay in bounds; here the total is
      // 1184 + 32 = 1216 bytes.
      ok = bytes.size() == kXWingMlKemEk + x25519::kLen &&
           ml_kem::check_encapsulation_key(ml_kem::Params::MlKem768, bytes.first(kXWingMlKemEk));
      break;
    case kind::Mlkem1024P384:
      ok = bytes.size() == kMaxMlKemEk + p384::kPointLen &&
           ml_kem::check_encapsulation_key(ml_kem::Params::MlKem1024, bytes.first(kMaxMlKemEk)) &&
           p384::valid_point(bytes.subspan(kMaxMlKemEk));
      break;
    default:
      break;
  }
  // An unknown kind leaves ok false and ends in the same error as malformed bytes.
  if (!ok) return std::unexpected(CryptoError::invalid_key());
  return KemAccess::make_public(kind, Bytes(bytes.begin(), bytes.end()));
}

KemSecretKey::KemSecretKey(std::unique_ptr<Data> d) noexcept : d_(std::move(d)) {}
// Defined here, where Data is complete, because unique_ptr needs the full type to delete it. A
// moved-from key holds a null d_, so its accessors must not be called.
KemSecretKey::KemSecretKey(KemSecretKey&&) noexcept = default;
KemSecretKey& KemSecretKey::operator=(KemSecretKey&&) noexcept = default;
KemSecretKey::~KemSecretKey() = default;

KemSecretKey KemSecretKey::clone() const {
  return KemSecretKey(std::make_unique<Data>(
      Data{d_->kind, d_->seed.clone(), d_->mlkem_dk.clone(), d_->ec_sk.clone(), d_->pub}));
}

kyv_base::SecretBytes KemSecretKey::to_bytes() const { return d_->seed.clone(); }
KemPublicKey KemSecretKey::to_public() const { return d_->pub; }
const KemPublicKey& KemSecretKey::public_key() const noexcept { return d_->pub; }
std::uint8_t KemSecretKey::kind_code() const noexcept { return d_->kind; }

std::expected<KemSecretKey, CryptoError> KemSecretKey::from_kind_bytes(std::uint8_t kind, ByteView bytes) {
  if (bytes.size() != 32) return std::unexpected(CryptoError::invalid_key());
  SecretBytes dk, ec_sk;
  Bytes wire;
  switch (kind) {
    case kind::X25519: {
      // The seed itself is the private value, so seed and ec_sk hold the same 32 bytes.
      ec_sk = SecretBytes(bytes);
      wire.resize(x25519::kLen);
      x25519::base(wire.data(), ec_sk.data());
      break;
    }
    case kind::XWing: {
      // SHAKE256(seed, 96) = ML-KEM-768 d || z || X25519 private value.
      SecretBytes e(96);
      keccak::shake256(bytes, e.mut_view());
      auto kp = ml_kem::keygen_internal(ml_kem::Params::MlKem768, e.view().first(32), e.view().subspan(32, 32));
      dk = std::move(kp.dk);
      ec_sk = SecretBytes(e.view().subspan(64, 32));
      wire = std::move(kp.ek);
      // Growing the vector may move its buffer, so the resize comes before data() is taken; the
      // X25519 share then lands at offset 1184.
      wire.resize(kXWingMlKemEk + x25519::kLen);
      x25519::base(wire.data() + kXWingMlKemEk, ec_sk.data());
      break;
    }
    case kind::Mlkem1024P384: {
      // SHAKE256(seed, 112) = ML-KEM-1024 d || z || P-384 scalar (big-endian). A scalar of 0
      // or >= n is not resampled: such a seed has no key.
      SecretBytes e(112);
      keccak::shake256(bytes, e.mut_view());
      ec_sk = SecretBytes(e.view().subspan(64, p384::kScalarLen));
      std::uint8_t point[p384::kPointLen];
      // Tested before the ML-KEM key generation, so a seed without a valid scalar stops early. The
      // scalar is bytes 64 to 111 of the 112 expanded ones.
      if (!p384::public_from_scalar(ec_sk, point)) return std::unexpected(CryptoError::invalid_key());
      auto kp = ml_kem::keygen_internal(ml_kem::Params::MlKem1024, e.view().first(32), e.view().subspan(32, 32));
      dk = std::move(kp.dk);
      wire = std::move(kp.ek);
      wire.insert(wire.end(), point, point + p384::kPointLen);
      break;
    }
    default:
      return std::unexpected(CryptoError::invalid_key());
  }
  KemPublicKey pub = KemAccess::make_public(kind, std::move(wire));
  return KemSecretKey(
      std::make_unique<Data>(Data{kind, SecretBytes(bytes), std::move(dk), std::move(ec_sk), std::move(pub)}));
}

KemSecretKey KemSecretKey::generate_max() {
  for (;;) {
    SecretBytes ikm = kyv_base::random_secret(32);
    auto k = hpke::derive_key_pair(kind::Mlkem1024P384, ikm);
    if (k) return std::move(*k);
    // The derived seed gave an out-of-range P-384 scalar (probability about 2^-190): draw again.
  }
}

namespace hpke_ops {

std::expected<Sealed, CryptoError> seal(const KemPublicKey& pk, ByteView info, ByteView plaintext) {
  const hpke::Config* cfg = hpke::config_for(pk.kind_code());
  if (!cfg) return std::unexpected(CryptoError::encryption());
  // Each try draws new randomness, and four out-of-range draws in a row end in an encryption
  // error. For MLKEM1024-P384 the scalar starts at byte 32 of r, after m.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SecretBytes r = kyv_base::random_secret(cfg->rand_len);
    auto s = hpke::seal_derand(pk, info, plaintext, r);
    // Only an out-of-range ephemeral P-384 scalar is worth another draw; anything else
    // (a degenerate recipient key) fails the same way every time.
    if (s || pk.kind_code() != kind::Mlkem1024P384 || p384::scalar_in_range(r.view().subspan(32))) return s;
  }
  return std::unexpected(CryptoError::encryption());
}

}  // namespace hpke_ops
}  // namespace kyv_crypto::keys
