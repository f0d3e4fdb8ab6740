#pragma once
// Password-protected backups: a self-describing blob sealed with ChaCha20-Poly1305 under a
// key that Argon2id derives from the password.
//
// Blob (integers u32 little-endian):
//   "KYVBAK1\0" | m | t | p | salt[16] | nonce[12] | ciphertext | tag[16]
// The 48-byte head is the associated data, so no byte of it can change unnoticed.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"

namespace kyv_crypto::backup {

// Argon2id cost: memory in KiB, passes, lanes.
struct BackupParams {
  std::uint32_t m = 262144;
  std::uint32_t t = 4;
  std::uint32_t p = 1;
  bool operator==(const BackupParams&) const = default;
};

// What the client seals recovery backups with (256 MiB, four passes, one lane).
inline constexpr BackupParams kClientParams{262144, 4, 1};

inline constexpr std::size_t kHeadLen = 48;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kMinBlobLen = kHeadLen + 16;

// 32-byte key from the password; InvalidKey for parameters out of bounds (checked before any
// memory is spent) or when Argon2 fails.
[[nodiscard]]
std::expected<kyv_base::SecretBytes, error::CryptoError> derive(kyv_base::ByteView password, kyv_base::ByteView salt,
                                                                const BackupParams& params);

// Fresh salt and nonce per call. InvalidKey for bad parameters, Encryption when sealing fails.
[[nodiscard]]
std::expected<kyv_base::Bytes, error::CryptoError> seal_with_password(kyv_base::ByteView password,
                                                                      kyv_base::ByteView plaintext,
                                                                      const BackupParams& params);

// InvalidKey for a short or foreign blob or parameters out of bounds; Decryption for a wrong
// password or any changed byte.
[[nodiscard]]
std::expected<kyv_base::SecretVec, error::CryptoError> open_with_password(kyv_base::ByteView password,
                                                                          kyv_base::ByteView blob);

namespace detail {
// The bounds every blob and every derivation must keep: 8 <= m <= 1 GiB, 1 <= t <= 10,
// 1 <= p <= 4, m >= 8p.
[[nodiscard]] std::expected<void, error::CryptoError> check_params(const BackupParams& params);
// Argon2id v0x13 with Argon2's own secret and associated data (empty in backups), lanes
// computed one after another on this thread; false when Argon2 refuses.
bool argon2id(kyv_base::ByteView password, kyv_base::ByteView salt, kyv_base::ByteView secret,
              kyv_base::ByteView associated, const BackupParams& params, kyv_base::MutByteView out);
}  // namespace detail

}  // namespace kyv_crypto::backup
