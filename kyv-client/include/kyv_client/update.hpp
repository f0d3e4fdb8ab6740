#pragma once
// Where updates come from and what is offered: the signed release manifest under the update
// address, checked against the built-in release signer, and the last test of a downloaded
// package against the signed release.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/error.hpp"
#include "kyv_protocol/update.hpp"

namespace kyv_client::update {

struct UpdateSource {
  std::string base;    // trimmed
  std::string signer;  // the release key's fingerprint, 64 lower-case hex digits
  bool allow_loopback_http = false;  // base is plain http to a loopback host (development servers)

  // base without trailing "/", then "/manifest".
  std::string manifest_url() const;
  // The shell updater's address template; it fills "{{target}}", "{{arch}}" and
  // "{{current_version}}" in itself.
  std::string updater_endpoint() const;
  bool operator==(const UpdateSource&) const = default;
};

struct AvailableUpdate {
  std::string version;  // as the manifest gives it
  std::string notes;
  std::int64_t released_at = 0;
  std::string platform;  // the key the package was chosen for
  kyv_protocol::update::PlatformRelease package;

  // For the interface: version, notes, released_at, platform, package.
  void write_json(kyv_base::json::RecordWriter& w) const;
  bool operator==(const AvailableUpdate&) const = default;
};

// The built-in source, or none when this build has no (usable) release signer: updates off.
std::optional<UpdateSource> update_source();
// A source from these texts by the same rules: both trimmed; the signer lower-cased and
// exactly 64 hex digits; the base accepted by the address rule (plain http only to a
// loopback host).
std::optional<UpdateSource> update_source_from(std::string_view base, std::string_view signer);

// "linux-x86_64".
std::string platform_key();

// Blocking (one request, bounded by the HTTP client's time limit). None when the manifest is
// missing (404), not newer than `running_version`, or has no package for `platform`.
// Config "invalid app version {}" (quoted) for a running version that does not parse;
// Rejected "update refused: {}" for a manifest that fails its signature or content checks,
// "update refused: insecure download URL" for a package address the address rule refuses;
// other statuses and unreadable bodies by the protocol-error conversion.
[[nodiscard]] std::expected<std::optional<AvailableUpdate>, ClientError> check(const UpdateSource& source,
                                                                              std::string_view running_version,
                                                                              std::string_view platform);

// The size first, then SHA-512 against the release's digest (either case). Rejected "update
// refused: the download doesn't match the signed release" otherwise.
[[nodiscard]] std::expected<void, ClientError> verify_package(kyv_base::ByteView package,
                                                              const kyv_protocol::update::PlatformRelease& release);

}  // namespace kyv_client::update

namespace kyv_client {
using update::AvailableUpdate;
using update::UpdateSource;
}  // namespace kyv_client
