#pragma once
// Key files: one signing or key-encapsulation key per small JSON file, with its owner and id.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include "kyv_base/bytes.hpp"
#include "kyv_core/error.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/ident.hpp"

namespace kyv_core::keyfile {

using kyv_format::ident::Identifier;

constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxFileSize = 8192;

// The even values are the secret types.
enum class KeyType : std::uint8_t {
  Ed25519Secret,
  Ed25519Public,
  HybridSigningSecret,
  HybridSigningPublic,
  X25519Secret,
  X25519Public,
  XWingSecret,
  XWingPublic,
  MaxSigningSecret,
  MaxSigningPublic,
  MaxKemSecret,
  MaxKemPublic,
};

std::string_view json_name(KeyType t) noexcept;     // "ed25519-secret", ...
std::string_view display_name(KeyType t) noexcept;  // "Ed25519Secret", ...
std::uint8_t kind_code(KeyType t) noexcept;
constexpr bool is_secret(KeyType t) noexcept { return (static_cast<std::uint8_t>(t) & 1) == 0; }

// The JSON record of a key file; reading and writing both go through it.
struct KeyFile {
  std::uint32_t version = kVersion;     // "kyv_key"
  KeyType type = KeyType::Ed25519Secret;  // "type"
  std::string owner;                    // "owner"
  std::string key_id;                   // "key_id"
  kyv_base::SecretVec key;              // "key": the key in hex, wiped when released

  // Strict: all five keys, none twice, nothing else. Failures are InvalidKeyFile with the
  // JSON reader's message, which never quotes the text; the reader keeps no unwiped copy.
  [[nodiscard]] static std::expected<KeyFile, error::CoreError> parse(std::string_view text);
  // The pretty layout (two-space indent, keys in order) and one final newline. `key` must be
  // hex digits; it is written as it is.
  kyv_base::SecretVec to_text() const;
};

// The checked content of a key file.
struct Loaded {
  Identifier owner;
  kyv_base::SecretVec key;  // decoded key bytes
  std::string key_id;       // exactly as written in the file; checked by the loaders
  KeyType type;
};

// Opens the file, checks on the handle that it is a regular file of at most 8192 bytes, reads
// it, and checks version, type (one of `acceptable`), owner and key encoding.
[[nodiscard]] std::expected<Loaded, error::CoreError> read(const std::filesystem::path& path,
                                             const std::array<KeyType, 3>& acceptable);

// Creates the file without ever replacing an existing one: mode 0600 for secret types (whatever
// the file-creation mask), 0666 less the mask for public ones. Written to a temporary in the
// same folder, put on disk, then moved into place; nothing is left behind on failure.
[[nodiscard]]
std::expected<void, error::CoreError> write(const std::filesystem::path& path, KeyType type, const Identifier& owner,
                                            const kyv_crypto::keys::KeyId& key_id, kyv_base::ByteView key);

// InvalidKeyFile "key_id does not match key" unless `text` is the id in lower-case hex.
[[nodiscard]]
std::expected<void, error::CoreError> check_id(std::string_view text, const kyv_crypto::keys::KeyId& key_id);

// The base path's text, a dot, and the suffix.
std::filesystem::path with_suffix(const std::filesystem::path& base, std::string_view suffix);

// The contents of a key file, as write() puts them on disk.
kyv_base::SecretVec text_of(KeyType type, const Identifier& owner, const kyv_crypto::keys::KeyId& key_id,
                            kyv_base::ByteView key);

// One file of a key pair before it is written, for a writer of the caller's own.
struct PairFile {
  std::filesystem::path path;
  KeyType type;
  kyv_base::SecretVec text;
};
// base.kem.key (secret) and base.kem.pub, in that order, as write_kem_pair writes them.
std::array<PairFile, 2> kem_pair_files(const std::filesystem::path& base, const Identifier& owner,
                                       const kyv_crypto::keys::KemSecretKey& key);

// Writes base.kem.key (secret), then base.kem.pub; if the public file fails, the secret file
// just written is removed again.
[[nodiscard]]
std::expected<void, error::CoreError> write_kem_pair(const std::filesystem::path& base, const Identifier& owner,
                                                     const kyv_crypto::keys::KemSecretKey& key);

[[nodiscard]] std::expected<std::pair<Identifier, kyv_crypto::keys::SigningKey>, error::CoreError> load_signing_key(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<std::pair<Identifier, kyv_crypto::keys::VerifyingKey>, error::CoreError> load_verifying_key(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<std::pair<Identifier, kyv_crypto::keys::KemPublicKey>, error::CoreError> load_kem_public(
    const std::filesystem::path& path);

}  // namespace kyv_core::keyfile
