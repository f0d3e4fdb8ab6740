#pragma once
// Key-encapsulation keys (X25519, X-Wing, MLKEM1024-P384) and single-shot HPKE on them.
#include <cstdint>
#include <expected>
#include <memory>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/keys.hpp"

namespace kyv_crypto::keys {

// A public key-encapsulation key of kind 1 (X25519), 2 (X-Wing) or 4 (MLKEM1024-P384).
// Wire bytes: 32, 1216 or 1665 bytes. Immutable; cheap to copy.
class KemPublicKey {
 public:
  // InvalidKey for another kind code, another length or an undecodable key.
  [[nodiscard]]
  static std::expected<KemPublicKey, error::CryptoError> from_kind_bytes(std::uint8_t kind, kyv_base::ByteView bytes);

  kyv_base::Bytes to_vec() const;
  kyv_base::ByteView bytes() const noexcept;  // the wire bytes without a copy
  KeyId key_id() const;
  std::uint8_t kind_code() const noexcept { return kind_; }

  friend bool operator==(const KemPublicKey& a, const KemPublicKey& b) noexcept;

 private:
  struct Data;
  KemPublicKey(std::uint8_t kind, std::shared_ptr<const Data> d) noexcept : kind_(kind), d_(std::move(d)) {}
  std::uint8_t kind_;
  std::shared_ptr<const Data> d_;
  friend class KemSecretKey;
  friend struct KemAccess;
};

// A secret key-encapsulation key: 32 secret bytes (an X25519 private value or a seed) and the
// material expanded from them. Every secret part is wiped when the key is released.
class KemSecretKey {
 public:
  // A new MLKEM1024-P384 key from the operating system's random source.
  static KemSecretKey generate_max();
  // Exactly 32 bytes and kind code 1, 2 or 4; otherwise InvalidKey.
  [[nodiscard]]
  static std::expected<KemSecretKey, error::CryptoError> from_kind_bytes(std::uint8_t kind, kyv_base::ByteView bytes);

  KemSecretKey(KemSecretKey&&) noexcept;
  KemSecretKey& operator=(KemSecretKey&&) noexcept;
  KemSecretKey(const KemSecretKey&) = delete;
  KemSecretKey& operator=(const KemSecretKey&) = delete;
  ~KemSecretKey();
  KemSecretKey clone() const;

  kyv_base::SecretBytes to_bytes() const;  // the 32 secret bytes
  KemPublicKey to_public() const;
  const KemPublicKey& public_key() const noexcept;
  std::uint8_t kind_code() const noexcept;

 private:
  struct Data;
  explicit KemSecretKey(std::unique_ptr<Data> d) noexcept;
  std::unique_ptr<Data> d_;
  friend struct KemAccess;
};

namespace hpke_ops {

// The result of sealing: the encapsulated key (32, 1120 or 1665 bytes by kind) and the
// ciphertext (plaintext plus a 16-byte tag).
struct Sealed {
  kyv_base::Bytes enc;
  kyv_base::Bytes ciphertext;
};

// Single-shot base-mode HPKE with the key's configuration and empty associated data; a fresh
// ephemeral key on every call. Encryption on any failure.
[[nodiscard]]
std::expected<Sealed, error::CryptoError> seal(const KemPublicKey& pk, kyv_base::ByteView info,
                                               kyv_base::ByteView plaintext);
// EnvelopeOpen on every failure; no partial plaintext.
[[nodiscard]]
std::expected<kyv_base::SecretVec, error::CryptoError> open(const KemSecretKey& sk, kyv_base::ByteView enc,
                                                            kyv_base::ByteView info, kyv_base::ByteView ciphertext);

}  // namespace hpke_ops
}  // namespace kyv_crypto::keys
