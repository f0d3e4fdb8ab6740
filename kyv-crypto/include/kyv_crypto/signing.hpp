#pragma once
// Signing keys in three forms (Ed25519; Ed25519 + ML-DSA-65; Ed25519 + ML-DSA-87 + SLH-DSA-SHA2-256s)
// and their composite signatures.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/keys.hpp"

namespace kyv_base {
class Workers;
}

namespace kyv_crypto::keys {

enum class SigningForm : std::uint8_t { Ed25519, Hybrid, Max };

// Kind code of a form: 0, 3 or 5.
constexpr std::uint8_t form_kind_code(SigningForm f) {
  return f == SigningForm::Ed25519 ? kind::Ed25519 : f == SigningForm::Hybrid ? kind::HybridSign : kind::MaxSign;
}

// Signature lengths of the composite forms.
constexpr std::size_t kEd25519SignatureLen = 64;
constexpr std::size_t kHybridSignatureLen = 3373;   // Ed25519 (64) || ML-DSA-65 (3309)
constexpr std::size_t kMaxShortSignatureLen = 4691; // Ed25519 (64) || ML-DSA-87 (4627)
constexpr std::size_t kMaxFullSignatureLen = 34483; // short form || SLH-DSA-SHA2-256s (29792)
constexpr std::size_t kSlhSignatureLen = 29792;

// Context strings of the post-quantum parts.
inline constexpr std::string_view kHybridContext = "KYV-1H";
inline constexpr std::string_view kMaxContext = "KYV-2";

// A public signing key. Immutable; copies are cheap and behave as deep copies.
class VerifyingKey {
 public:
  // Kind 0 (32 bytes), 3 (1984 bytes) or 5 (2688 bytes); anything else, an Ed25519 point that does
  // not decode or is of small order, or an ML-DSA key that does not re-encode to itself: InvalidKey.
  [[nodiscard]]
  static std::expected<VerifyingKey, error::CryptoError> from_kind_bytes(std::uint8_t kind,
                                                                         kyv_base::ByteView wire);

  VerifyingKey(const VerifyingKey&);
  VerifyingKey& operator=(const VerifyingKey&);
  VerifyingKey(VerifyingKey&&) noexcept;
  VerifyingKey& operator=(VerifyingKey&&) noexcept;
  ~VerifyingKey();

  SigningForm form() const;
  std::uint8_t kind_code() const;
  kyv_base::ByteView wire_bytes() const;  // valid while the key lives
  kyv_base::Bytes to_vec() const;
  KeyId key_id() const;
  Fingerprint fingerprint() const;

  // Success only when every part verifies. `short_form` matters for the max form only:
  // it then demands exactly the short (4691-byte) form, otherwise exactly the full one.
  [[nodiscard]]
  std::expected<void, error::CryptoError> verify_raw(kyv_base::ByteView msg, kyv_base::ByteView sig,
                                                     bool short_form) const;

  friend bool operator==(const VerifyingKey& a, const VerifyingKey& b);

 private:
  struct Impl;
  explicit VerifyingKey(std::shared_ptr<const Impl> impl) noexcept;
  std::shared_ptr<const Impl> impl_;
  friend class SigningKey;
};

// A secret signing key. Move-only; every secret part is wiped when the key is released.
class SigningKey {
 public:
  // Five fresh 32-byte seeds from the operating system. Aborts if the generator fails.
  static SigningKey generate_max();
  // Kind 0 with 32 bytes, 3 with 64, 5 with 160 (seeds only); anything else is InvalidKey.
  [[nodiscard]]
  static std::expected<SigningKey, error::CryptoError> from_secret_bytes(std::uint8_t kind,
                                                                         kyv_base::ByteView secret);
  static SigningKey hybrid_from_seeds(std::span<const std::uint8_t, 32> ed25519_seed,
                                      std::span<const std::uint8_t, 32> ml_dsa_seed);

  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  SigningForm form() const;
  std::uint8_t kind_code() const;
  // The seeds: 32, 64 or 160 bytes.
  kyv_base::SecretBytes to_secret_bytes() const;
  VerifyingKey verifying_key() const;

  // Ed25519: 64 bytes; hybrid: 3373; max: 4691 with `short_form`, else 34483.
  // A failed post-quantum signing step is Encryption. `workers` (more than one thread) spread
  // the SLH-DSA part over their threads; the result does not depend on them.
  [[nodiscard]]
  std::expected<kyv_base::Bytes, error::CryptoError> sign_raw(kyv_base::ByteView msg, bool short_form,
                                                              kyv_base::Workers* workers = nullptr) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Strict Ed25519 verification: exactly 64 bytes, S below the group order, neither R nor the
// public key of small order, canonical encodings; any failure is BadSignature.
[[nodiscard]]
std::expected<void, error::CryptoError> ed25519_verify(kyv_base::ByteView public_key, kyv_base::ByteView msg,
                                                       kyv_base::ByteView sig);

// SLH-DSA-SHA2-256s signature (29792 bytes) with the context "KYV-2" and `opt_rand` (32 bytes).
// `slh_secret` is SK.seed || SK.prf || PK.seed || PK.root (128 bytes); wrong sizes are Encryption.
[[nodiscard]]
std::expected<kyv_base::Bytes, error::CryptoError> slh_sign(kyv_base::ByteView slh_secret, kyv_base::ByteView msg,
                                                            kyv_base::ByteView opt_rand,
                                                            kyv_base::Workers* workers = nullptr);

}  // namespace kyv_crypto::keys
