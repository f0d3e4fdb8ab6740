#pragma once
// What a sealed file is, shown before it is opened: read from the header alone (no signature
// check), or after a full verification against trusted sender keys, and the status check that
// looks the sender up in the registry, verifies the file with the sender's keys and says
// whether it is addressed to this client.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_format/header.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/registry.hpp"

namespace kyv_client::registry {
class Registry;
}  // namespace kyv_client::registry

namespace kyv_client::info {

struct EnvelopeInfo {
  std::string kind;    // "service" or "recipient-org"
  std::string key_id;  // 32 lower-case hex digits
  bool operator==(const EnvelopeInfo&) const = default;
};

struct ArtifactInfo {
  std::string version;     // "{major}.{minor}"
  std::uint16_t suite = 0;
  std::string protection;  // the suite's description; "unknown suite" for any other number
  bool post_quantum = false;
  std::string artifact_id;  // 32 lower-case hex digits
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::string sender_org;
  std::string sender_key_id;
  std::string recipient_org;
  std::vector<std::string> recipients;  // the header's list, else just recipient_org
  std::string service_id;
  std::string policy;
  std::uint32_t chunk_size = 0;
  std::uint64_t manifest_len = 0;  // bytes of the encrypted manifest
  std::vector<EnvelopeInfo> envelopes;
  std::vector<std::uint16_t> extra_tags;  // header fields kept without being understood
  bool view_only = false;

  static ArtifactInfo new_(const kyv_format::header::Prelude& prelude, const kyv_format::header::Header& header);
  bool operator==(const ArtifactInfo&) const = default;
};

struct VerifiedInfo {
  ArtifactInfo info;
  std::uint64_t chunks = 0;
  bool expired = false;  // has an expiry, and the current second is at or past it
};

struct ArtifactStatus {
  ArtifactInfo info;
  std::uint64_t chunks = 0;
  bool expired = false;
  // Whether opening would take this client as a recipient: a company opens only what names it
  // as the recipient organisation; a personal account any file that lists it.
  bool for_you = false;
  std::string sender_name;  // sender_label of the sender's record
};

// Prelude and header only: Io when the file cannot be read, Rejected with the engine's text.
[[nodiscard]] std::expected<ArtifactInfo, ClientError> inspect(const std::filesystem::path& path);
// The whole file checked against `trust`: Io, or Rejected with the engine's text.
[[nodiscard]] std::expected<VerifiedInfo, ClientError> verify_with(const std::filesystem::path& path,
                                                                   const kyv_core::trust::TrustStore& trust);
// Inspects, fetches the sender's record (Unavailable unchanged; any other failure Rejected
// "sender {} is not a verified organization"), verifies with its signing keys.
[[nodiscard]] std::expected<ArtifactStatus, ClientError> status(const ClientConfig& config,
                                                                const kyv_protocol::client::ManagedClient& http,
                                                                const std::filesystem::path& path);
// The sender's verified registry record and a trust store of its signing keys. Unavailable
// unchanged; any other failure to get the record Rejected "sender {} is not a verified {}"
// (the sender, then `what`); keys that cannot be taken Other with the record error's text.
struct SenderKeys {
  kyv_protocol::registry::OrgRecord record;
  kyv_core::trust::TrustStore trust;
};
[[nodiscard]] std::expected<SenderKeys, ClientError> sender_keys(const registry::Registry& registry,
                                                                 std::string_view sender, std::string_view what);
// The display name, with " <address>" after it when the record's e-mail address differs.
std::string sender_label(const kyv_protocol::registry::OrgRecord& record);
// 32 hex digits of either case spell the id; any other text is a sealed file's path (Io, or
// Rejected "not a valid KYV file: {}").
[[nodiscard]] std::expected<std::array<std::uint8_t, 16>, ClientError> artifact_id_of(std::string_view text);

}  // namespace kyv_client::info
