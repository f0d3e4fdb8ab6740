#pragma once
// Inside view of the key-encapsulation key types, shared by the key and HPKE code.
#include <memory>
#include "kem/ec.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/ml_kem.hpp"
#include "kyv_format/header.hpp"

namespace kyv_crypto::kem_detail {

// The ML-KEM halves of the hybrids: X-Wing uses ML-KEM-768, MLKEM1024-P384 ML-KEM-1024.
constexpr ml_kem::Sizes kXWingMlKem = ml_kem::sizes(ml_kem::Params::MlKem768);
constexpr ml_kem::Sizes kMaxMlKem = ml_kem::sizes(ml_kem::Params::MlKem1024);
// An encapsulated key is the ML-KEM ciphertext followed by the classical share.
constexpr std::size_t kXWingEncLen = kXWingMlKem.ct + x25519::kLen;
constexpr std::size_t kMlKemP384EncLen = kMaxMlKem.ct + p384::kPointLen;
static_assert(x25519::kLen == kyv_format::header::kV1EncapsulatedLen);
static_assert(kXWingEncLen == kyv_format::header::kXWingEncLen);
static_assert(kMlKemP384EncLen == kyv_format::header::kMlKem1024P384EncLen);

}  // namespace kyv_crypto::kem_detail

namespace kyv_crypto::keys {

struct KemPublicKey::Data {
  kyv_base::Bytes wire;
};

struct KemSecretKey::Data {
  std::uint8_t kind = 0;
  kyv_base::SecretBytes seed;     // the 32 secret bytes
  kyv_base::SecretBytes mlkem_dk; // expanded ML-KEM decapsulation key (X-Wing, MLKEM1024-P384)
  kyv_base::SecretBytes ec_sk;    // X25519 private value or P-384 scalar
  KemPublicKey pub;
};

struct KemAccess {
  static KemPublicKey make_public(std::uint8_t kind, kyv_base::Bytes wire) {
    return KemPublicKey(kind, std::make_shared<const KemPublicKey::Data>(KemPublicKey::Data{std::move(wire)}));
  }
  static const KemSecretKey::Data& data(const KemSecretKey& k) { return *k.d_; }
  static KemSecretKey make_secret(std::unique_ptr<KemSecretKey::Data> d) { return KemSecretKey(std::move(d)); }
};

}  // namespace kyv_crypto::keys
