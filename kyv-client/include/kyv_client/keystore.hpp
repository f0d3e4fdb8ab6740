#pragma once
// Secrets in the keychain: the store interface, the system keychain, the caching store that
// every client shares, key references, and putting signing and key-encapsulation keys in and
// taking them out.
//
// Entry names: "{org}/{key id}" for a signing key (content: its kind code plus one, then its
// secret bytes), "{org}/kem-{key id}" for a KEM key (exactly 33 bytes: code plus one, then
// the 32 secret bytes). Key ids are 32 lower-case hex digits.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kyv_base/bytes.hpp"
#include "kyv_client/error.hpp"
#include "kyv_crypto/kem.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_format/ident.hpp"

namespace kyv_client::keystore {

inline constexpr std::string_view kServiceName = "org.kyv.desktop";

// Named secret byte strings; thread-safe. Secrets handed out wipe themselves when released.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The entry's bytes, or none when there is no such entry.
  [[nodiscard]] virtual std::expected<std::optional<kyv_base::SecretBytes>, ClientError> get(std::string_view name) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual std::expected<void, ClientError> set(std::string_view name, kyv_base::ByteView secret) = 0;
  // Removes the entry; a missing one is no error.
  [[nodiscard]] virtual std::expected<void, ClientError> delete_(std::string_view name) = 0;
};

// The user's keychain: the desktop's Secret Service, items addressed by kServiceName and the
// entry name. No Secret Service: Config "the system keychain is unavailable: {}".
class OsKeychain final : public SecretStore {
 public:
  std::expected<std::optional<kyv_base::SecretBytes>, ClientError> get(std::string_view name) override;
  std::expected<void, ClientError> set(std::string_view name, kyv_base::ByteView secret) override;
  std::expected<void, ClientError> delete_(std::string_view name) override;
};

// Remembers what the wrapped store said: contents (or their absence) until this store changes
// them, a failed read for 60 s (the same error again without asking). Every operation runs
// under one mutex, the call into the wrapped store included.
class CachedStore final : public SecretStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFailureTtl{60};

  explicit CachedStore(std::shared_ptr<SecretStore> inner, Clock clock = &std::chrono::steady_clock::now);

  std::expected<std::optional<kyv_base::SecretBytes>, ClientError> get(std::string_view name) override;
  std::expected<void, ClientError> set(std::string_view name, kyv_base::ByteView secret) override;
  std::expected<void, ClientError> delete_(std::string_view name) override;

 private:
  struct Failure {
    std::chrono::steady_clock::time_point at;
    ClientError error;
  };
  std::shared_ptr<SecretStore> inner_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::optional<kyv_base::SecretBytes>, std::less<>> values_;
  std::map<std::string, Failure, std::less<>> failures_;
};

// The process-wide store: one CachedStore over the OsKeychain, made on first use.
std::shared_ptr<SecretStore> os_keychain();

// Where a key lives: "keychain:{org}/{32 hex digits}", or any other text as a key file path.
class KeyRef {
 public:
  struct Keychain {
    std::string org;
    std::string key_id;  // lower case
    bool operator==(const Keychain&) const = default;
  };
  struct File {
    std::filesystem::path path;
    bool operator==(const File&) const = default;
  };

  static KeyRef keychain(std::string org, std::string key_id) { return KeyRef(Keychain{std::move(org), std::move(key_id)}); }
  static KeyRef file(std::filesystem::path path) { return KeyRef(File{std::move(path)}); }
  // The text exactly as given; Config "invalid key reference {}" (quoted) for a keychain
  // reference that is not an identifier, "/" and 32 hex digits.
  [[nodiscard]] static std::expected<KeyRef, ClientError> parse(std::string_view text);

  const Keychain* as_keychain() const { return std::get_if<Keychain>(&v_); }
  const File* as_file() const { return std::get_if<File>(&v_); }
  std::string to_string() const;
  bool operator==(const KeyRef&) const = default;

 private:
  explicit KeyRef(std::variant<Keychain, File> v) : v_(std::move(v)) {}
  std::variant<Keychain, File> v_;
};

// A signing key just written to the store.
struct StoredKey {
  std::string org;
  std::string key_id;  // 32 lower-case hex digits
  kyv_crypto::keys::VerifyingKey verifying_key;

  KeyRef key_ref() const { return KeyRef::keychain(org, key_id); }
};

std::string signing_entry(std::string_view org, std::string_view key_id_hex);
std::string kem_entry(std::string_view org, std::string_view key_id_hex);

// Writes the key under "{org}/{key id}"; Config "invalid organization {}" when the
// organisation is no identifier, before anything is written.
[[nodiscard]] std::expected<StoredKey, ClientError> store_key(SecretStore& store, std::string_view org,
                                                              const kyv_crypto::keys::SigningKey& key);
// Writes the key under "{org}/kem-{key id}"; the key id in hex.
[[nodiscard]] std::expected<std::string, ClientError> store_kem(SecretStore& store, std::string_view org,
                                                                const kyv_crypto::keys::KemSecretKey& key);
// A new max signing key, stored.
[[nodiscard]] std::expected<StoredKey, ClientError> generate_in_keychain(SecretStore& store, std::string_view org);
// The signing key file's key, stored under the file's owner; the file stays.
[[nodiscard]] std::expected<StoredKey, ClientError> import_file(SecretStore& store, const std::filesystem::path& path);
[[nodiscard]] std::expected<std::pair<kyv_format::ident::Identifier, kyv_crypto::keys::SigningKey>, ClientError>
load_signing(SecretStore& store, const KeyRef& ref);
// The key id text is matched exactly (an upper-case id never matches).
[[nodiscard]] std::expected<kyv_crypto::keys::KemSecretKey, ClientError> load_kem(SecretStore& store,
                                                                                  std::string_view org,
                                                                                  std::string_view key_id);
// Removes a keychain reference's signing entry; a file reference is left alone.
[[nodiscard]] std::expected<void, ClientError> delete_(SecretStore& store, const KeyRef& ref);

}  // namespace kyv_client::keystore

namespace kyv_client {
using keystore::KeyRef;
using keystore::SecretStore;
}  // namespace kyv_client
