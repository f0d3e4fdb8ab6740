#pragma once
// Fixed test keys of every kind, made once per test binary from fixed seeds (max signing keys
// are slow to build and to use, so tests share them). Test code only.
#include <array>
#include <cstdint>
#include <cstdlib>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"

namespace kyv_testing {

// Seed bytes: `tag`, then `tag + 1`, ... (wrapping), so every key has its own fixed seeds.
inline kyv_base::Bytes seed_bytes(std::size_t n, std::uint8_t tag) {
  kyv_base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(tag + i);
  return b;
}

inline kyv_crypto::keys::SigningKey make_signing_key(std::uint8_t kind, std::uint8_t tag) {
  auto sz = kyv_crypto::keys::sizes(kind);
  auto k = kyv_crypto::keys::SigningKey::from_secret_bytes(kind, seed_bytes(sz->secret_key, tag));
  if (!k) std::abort();
  return std::move(*k);
}

inline kyv_crypto::keys::KemSecretKey make_kem_key(std::uint8_t kind, std::uint8_t tag) {
  auto k = kyv_crypto::keys::KemSecretKey::from_kind_bytes(kind, seed_bytes(32, tag));
  if (!k) std::abort();
  return std::move(*k);
}

// The keys of one suite: a sender signing key, a service key, a recipient key and two
// further recipients.
struct SuiteKeys {
  kyv_crypto::keys::SigningKey sender;
  kyv_crypto::keys::KemSecretKey service;
  kyv_crypto::keys::KemSecretKey recipient;
  kyv_crypto::keys::KemSecretKey extra1;
  kyv_crypto::keys::KemSecretKey extra2;
};

// Suite position 0 (classical), 1 (hybrid) or 2 (max).
inline const SuiteKeys& suite_keys(int position) {
  static constexpr std::uint8_t kSign[] = {0, 3, 5};
  static constexpr std::uint8_t kKem[] = {1, 2, 4};
  auto make = [](int p) {
    const std::uint8_t t = std::uint8_t(0x10 * (p + 1));
    return SuiteKeys{make_signing_key(kSign[p], t), make_kem_key(kKem[p], t + 1), make_kem_key(kKem[p], t + 2),
                     make_kem_key(kKem[p], t + 3), make_kem_key(kKem[p], t + 4)};
  };
  static const std::array<SuiteKeys, 3> keys = {make(0), make(1), make(2)};
  return keys[std::size_t(position)];
}

}  // namespace kyv_testing
