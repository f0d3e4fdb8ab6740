#pragma once
// Company setup: the few values typed into the setup screen become a verified configuration.
// Nothing typed is trusted on its own: the registry key is fetched and pinned by the typed
// fingerprint, the service's and the organisation's signed records are verified with it, the
// sign-in issuer comes from the organisation's record, and only then is the configuration
// validated. Writing it is a separate step that never replaces a file unless asked.
//
//   auto preview = setup::verify(request);       // network, nothing written
//   setup::write(paths.config_file, preview->config, replace);
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/json_record.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_client::setup {

// The inputs of a company setup, already trimmed by whoever built it from the form.
struct SetupRequest {
  std::string service_url;
  std::string registry_key;  // 64 hex digits, either case
  std::string org_id;
  std::string idp_client_id;
  std::optional<std::filesystem::path> default_output_dir;
  bool dev = false;
};

// What verification found, with the configuration a save would write. The JSON form has the
// six shown keys in this order and never the configuration.
struct SetupPreview {
  ClientConfig config;
  std::string service_id;
  std::string service_url;
  std::string org_id;
  std::string org_display_name;
  std::string idp_issuer;
  bool can_receive = false;  // the organisation's record names a key agent

  void write_json(kyv_base::json::RecordWriter& w) const;
};

// The registry key the service announces, accepted only when its fingerprint is the given
// one. In this order: the fingerprint's syntax (Config), the address (Config "service URL must
// be https"), then GET /v1/service; failures of the fetch carry the context "checking the
// service's registry key". Nothing else is fetched before the key is pinned.
[[nodiscard]] std::expected<kyv_crypto::keys::VerifyingKey, ClientError> registry_key(
    const kyv_protocol::client::ManagedClient& http, std::string_view service_url, std::string_view fingerprint,
    bool dev);

// Pins the registry key, verifies the service record and the organisation's record with it,
// builds the configuration (issuer from the record, "groups", fingerprint and key in lower-case
// hex) and validates it. Makes its own HTTP client; needs no configuration, sign-in or keychain.
// The organisation id is checked as an identifier before it is put in a request path (Config
// "invalid org_id", the text validation would give).
[[nodiscard]] std::expected<SetupPreview, ClientError> verify(SetupRequest request);

// Saves the configuration (validated, atomic, 0600). Config "{} exists (use --force to replace
// it)" when something is at the path and replace is false; the file is then left as it was.
[[nodiscard]] std::expected<void, ClientError> write(const std::filesystem::path& config_file,
                                                     const ClientConfig& config, bool replace);

// The converted error; for Config, Unavailable and Other its text becomes "{context}: {text}".
// The service's own texts, denials and account states keep no prefix.
ClientError context(std::string_view context, const kyv_protocol::ProtocolError& error);

}  // namespace kyv_client::setup
