#pragma once
// Inside view of the key-encapsulation key types, shared by the key and HPKE code.
#include <memory>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/kem.hpp"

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
