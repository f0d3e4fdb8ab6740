#pragma once
// The client's setup: where its files live, the configuration file (strict TOML, written
// atomically in a fixed key order), the values derived from it, and the service endpoint
// proposed when nothing is configured yet.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_client/defaults.hpp"
#include "kyv_client/error.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_oidc/validator.hpp"

namespace kyv_client::config {

struct Paths {
  std::filesystem::path config_file;
  std::filesystem::path session_file;  // "session.json" beside config_file

  // The explicit path, else $KYV_CONFIG as it is, else $XDG_CONFIG_HOME/kyv/config.toml, else
  // ~/.config/kyv/config.toml. Config "cannot determine config directory" without a home.
  // Creates nothing.
  [[nodiscard]] static std::expected<Paths, ClientError> resolve(
      const std::optional<std::filesystem::path>& explicit_path,
      const defaults::Environment& env = defaults::process_environment());
  static Paths for_config(std::filesystem::path config_file);

  bool operator==(const Paths&) const = default;
};

// The table `account` of a personal-account client.
struct AccountConfig {
  std::string email;
  std::string signing_key;  // a key reference
  std::string kem_key;      // 32 hex digits

  bool operator==(const AccountConfig&) const = default;
};

struct ClientConfig {
  std::string service_url;
  std::string registry_key;     // pinned fingerprint, 64 hex digits
  std::string registry_public;  // the registry's max signing key in hex; may be empty
  std::string org_id;
  std::string idp_issuer;
  std::string idp_client_id;
  std::string group_claim = "groups";
  bool dev = false;
  std::optional<std::filesystem::path> default_output_dir;
  std::optional<std::string> idp_client_secret;
  std::optional<AccountConfig> account;

  // Reads, parses (unknown or repeated keys, missing required keys and wrong types refused)
  // and validates. Config "cannot read {} ({}); run `kyv init`", or "{path}: {reader's text}".
  [[nodiscard]] static std::expected<ClientConfig, ClientError> load(const std::filesystem::path& path);
  // Validates, then replaces the file atomically (mode 0600, on disk before the rename);
  // on failure the previous file is untouched and no temporary is left.
  [[nodiscard]] std::expected<void, ClientError> save(const std::filesystem::path& path) const;
  // The rules in order; the first that fails decides. `dev` is honoured only in a process
  // in development mode.
  [[nodiscard]] std::expected<void, ClientError> validate() const;
  // The registry key, checked against the pinned fingerprint.
  [[nodiscard]] std::expected<kyv_crypto::keys::VerifyingKey, ClientError> pinned_registry_key() const;
  kyv_oidc::IssuerConfig issuer_config() const;

  // The file's text: one line per key in the fixed order, the account table last. Other
  // when a value is not valid UTF-8.
  [[nodiscard]] std::expected<std::string, ClientError> to_toml() const;
  // Parses the text (no validation); the error is the reader's description.
  [[nodiscard]] static std::expected<ClientConfig, std::string> from_toml(std::string_view text);

  bool operator==(const ClientConfig&) const = default;
};

// 32 bytes from 64 hex digits of either case, white space around them ignored.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, ClientError> parse_registry_fingerprint(
    std::string_view text);

// The folder "KYV" in the home directory (not created).
[[nodiscard]] std::expected<std::filesystem::path, ClientError> default_open_dir(
    const defaults::Environment& env = defaults::process_environment());

std::string_view default_group_claim();

struct ServiceTarget {
  std::string service_url;
  std::string registry_fingerprint;
  bool dev = false;

  bool operator==(const ServiceTarget&) const = default;
};

// KYV_SERVICE_URL with KYV_REGISTRY_FINGERPRINT (both non-blank, trimmed; KYV_DEV exactly "1"
// for development), else the built-ins whole. No path gives an error.
[[nodiscard]] std::expected<ServiceTarget, ClientError> service_target(
    const defaults::Environment& env = defaults::process_environment(),
    const defaults::Builtins& builtins = defaults::builtins());

}  // namespace kyv_client::config

namespace kyv_client {
using config::ClientConfig;
using config::Paths;
}  // namespace kyv_client
