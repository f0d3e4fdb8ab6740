#pragma once
// ML-DSA (FIPS 204) for the parameter sets ML-DSA-65 and ML-DSA-87.
// Keys are loaded once into their expanded NTT forms, so signing and verifying do no setup work.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto::ml_dsa {

enum class ParamSet : std::uint8_t { MlDsa65, MlDsa87 };

constexpr std::size_t kSeedLen = 32;
constexpr std::size_t kRndLen = 32;
constexpr std::size_t kMuLen = 64;

constexpr std::size_t public_key_len(ParamSet p) { return p == ParamSet::MlDsa65 ? 1952 : 2592; }
constexpr std::size_t signature_len(ParamSet p) { return p == ParamSet::MlDsa65 ? 3309 : 4627; }

// The signing key expanded from its seed. Move-only; wiped when released.
class PrivateKey {
 public:
  // ML-DSA.KeyGen_internal from the 32-byte seed xi; nullopt for any other length.
  static std::optional<PrivateKey> from_seed(ParamSet p, kyv_base::ByteView xi);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  ParamSet params() const;
  kyv_base::ByteView public_key() const;  // pkEncode(rho, t1)

  // Pure signing: M' = 0x00 || len(ctx) || ctx || msg. `rnd` is 32 fresh random bytes (hedged),
  // or 32 zero bytes for the deterministic variant. nullopt when ctx exceeds 255 bytes, rnd is
  // not 32 bytes, or the rejection loop runs out of attempts.
  std::optional<kyv_base::Bytes> sign(kyv_base::ByteView msg, kyv_base::ByteView ctx, kyv_base::ByteView rnd) const;
  // ML-DSA.Sign_internal over M' as given.
  std::optional<kyv_base::Bytes> sign_internal(kyv_base::ByteView m_prime, kyv_base::ByteView rnd) const;
  // Signing from an externally computed 64-byte mu = H(tr || M').
  std::optional<kyv_base::Bytes> sign_mu(kyv_base::ByteView mu, kyv_base::ByteView rnd) const;

  struct Impl;

 private:
  explicit PrivateKey(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// A decoded public key with its expanded matrix. Immutable; copies share the expansion.
class PublicKey {
 public:
  // nullopt when the length is wrong or the key does not re-encode to the same bytes.
  static std::optional<PublicKey> decode(ParamSet p, kyv_base::ByteView pk);

  ParamSet params() const;
  kyv_base::ByteView encoded() const;

  // Pure verification; false when ctx exceeds 255 bytes or any decoding check fails.
  bool verify(kyv_base::ByteView msg, kyv_base::ByteView ctx, kyv_base::ByteView sig) const;
  // ML-DSA.Verify_internal over M' as given.
  bool verify_internal(kyv_base::ByteView m_prime, kyv_base::ByteView sig) const;
  bool verify_mu(kyv_base::ByteView mu, kyv_base::ByteView sig) const;

  struct Impl;

 private:
  explicit PublicKey(std::shared_ptr<const Impl> impl) noexcept;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kyv_crypto::ml_dsa
