#pragma once
// Recovery backup files sealed at the lowest Argon2id cost, so tests can open them quickly,
// and the key blobs a backup body holds. Header-only. Test code only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_crypto/backup.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/signing.hpp"

namespace kyv_testing {

inline std::string cheap_backup(std::string_view body, std::string_view password) {
  auto blob = kyv_crypto::backup::seal_with_password(kyv_base::as_bytes(password), kyv_base::as_bytes(body),
                                                     {64, 1, 1});
  if (!blob) std::abort();
  return std::string(kyv_base::as_chars(*blob).begin(), kyv_base::as_chars(*blob).end());
}

inline std::string signing_hex(const kyv_crypto::keys::SigningKey& k) {
  auto s = k.to_secret_bytes();
  kyv_base::Bytes b{static_cast<std::uint8_t>(k.kind_code() + 1)};
  b.insert(b.end(), s.view().begin(), s.view().end());
  return kyv_base::hex_encode(b);
}

inline std::string kem_hex(const kyv_crypto::keys::KemSecretKey& k) {
  auto s = k.to_bytes();
  kyv_base::Bytes b{static_cast<std::uint8_t>(k.kind_code() + 1)};
  b.insert(b.end(), s.view().begin(), s.view().end());
  return kyv_base::hex_encode(b);
}

}  // namespace kyv_testing
