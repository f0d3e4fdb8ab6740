#pragma once
// The organisation's keys: its signing key (secret half in this computer's keychain, public
// half in the registry) and the encryption key of its key agent (secret half exported to files
// for the agent server, public half in the registry), and changing a key's status.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/admin.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_protocol/admin.hpp"
#include "kyv_protocol/key_wire.hpp"

namespace kyv_client::keyadmin {

using kyv_protocol::registry::KeyKindWire;
using kyv_protocol::registry::KeyStatus;

// Written as {"key_ref", "key_id"}.
struct NewSigningKey {
  std::string key_ref;  // "keychain:{org}/{key id}"
  std::string key_id;   // 32 lower-case hex digits
  void write_json(kyv_base::json::RecordWriter& w) const;
  bool operator==(const NewSigningKey&) const = default;
};

// Kept by the application until the key is activated: {"key_id", "secret_file",
// "public_file"}.
struct ExportedKemKey {
  std::string key_id;
  std::filesystem::path secret_file;  // "{org}-{first 8 hex digits}.kem.key", mode 0600
  std::filesystem::path public_file;  // the same with ".kem.pub", mode 0644
  // An object with all three keys (others skipped), or an array of the three in that order.
  [[nodiscard]] static kyv_base::json::Result<ExportedKemKey> read_json(const kyv_base::json::Json& v);
  // Compact JSON; "path contains invalid UTF-8 characters" for a path that is not UTF-8.
  [[nodiscard]] std::expected<std::string, std::string> to_json() const;
  bool operator==(const ExportedKemKey&) const = default;
};

struct ActiveKemKey {
  kyv_crypto::keys::KeyId key_id{};
  KeyKindWire kind = KeyKindWire::MlKem1024P384;
  kyv_base::Bytes public_key;
  bool operator==(const ActiveKemKey&) const = default;
};

// The file's key into the keychain, when the file belongs to the configured organisation
// (Config "{} belongs to {}, not {}"). The file stays where it is.
[[nodiscard]] std::expected<NewSigningKey, ClientError> import_signing_key(const ClientConfig& config,
                                                                           SecretStore& store,
                                                                           const std::filesystem::path& key_file);
// A new MLKEM1024-P384 pair written into `folder` as two new files (never over existing ones;
// Other "writing the key files: {}"). Nothing is sent.
[[nodiscard]] std::expected<ExportedKemKey, ClientError> export_encryption_key(const ClientConfig& config,
                                                                               const std::filesystem::path& folder);
// The id of the referenced key, which must load.
[[nodiscard]] std::expected<std::string, ClientError> check_signing_key(SecretStore& store, const KeyRef& ref);
// The overview's active x25519, xwing and mlkem1024-p384 keys, in its order.
std::vector<ActiveKemKey> active_kem_keys(const admin::OrgOverview& overview);

// Registers a public signing key file of the organisation (strongest form only) as active.
[[nodiscard]] std::expected<admin::KeyEntry, ClientError> register_signing_public(
    const ClientConfig& config, const admin::ManagedClient& http, std::string_view bearer,
    const std::filesystem::path& public_file);
// A new key in the keychain, registered as active; when the registry refuses it the new
// keychain entry is removed again.
[[nodiscard]] std::expected<NewSigningKey, ClientError> create_signing_key(const ClientConfig& config,
                                                                           const admin::ManagedClient& http,
                                                                           std::string_view bearer,
                                                                           SecretStore& store);
// Registers an exported key as active once the key agent lists it (Config "the key agent
// doesn't have key {} yet: ..." and nothing written before), then retires every other active
// encryption key, one after another; the first failure stops there.
[[nodiscard]] std::expected<admin::KeyEntry, ClientError> activate_encryption_key(
    const ClientConfig& config, const admin::ManagedClient& http, std::string_view bearer,
    const std::filesystem::path& public_file);
// Retires or revokes a registered key, found by its id in either case and with white space
// around it.
[[nodiscard]] std::expected<admin::KeyEntry, ClientError> set_key_status(const ClientConfig& config,
                                                                         const admin::ManagedClient& http,
                                                                         std::string_view bearer,
                                                                         std::string_view key_id, KeyStatus status);

}  // namespace kyv_client::keyadmin
