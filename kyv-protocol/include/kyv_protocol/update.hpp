#pragma once
// The signed release manifest of the update endpoint: only manifests signed by the one
// release key whose fingerprint the application has built in are believed, and the signed
// bytes carry the release-manifest context label.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_protocol/error.hpp"

namespace kyv_protocol::client {
class ManagedClient;
}

namespace kyv_protocol::update {

namespace json = kyv_base::json;

inline constexpr std::string_view kProduct = "kyv-desktop";
inline constexpr std::uint32_t kManifestFormat = 1;
inline constexpr std::size_t kMaxPayload = 65'536;  // decoded bytes
inline constexpr std::size_t kMaxSignatureLen = 34'483;  // a full signature of the max form
inline constexpr std::size_t kMaxPublicKeyLen = 2'688;   // a public key of the max form
constexpr std::size_t base64_len(std::size_t n) { return (n + 2) / 3 * 4; }
// The largest valid envelope as compact JSON: the largest payload and signature in Base64,
// the public key in hex, and {"payload":"","signature":"","public_key":""} around them.
inline constexpr std::size_t kMaxEnvelopeJson =
    base64_len(kMaxPayload) + base64_len(kMaxSignatureLen) + 2 * kMaxPublicKeyLen + 45;
// The cap on the answer of the manifest address: that envelope with room to spare for white
// space and escaped characters.
inline constexpr std::size_t kManifestBodyLimit = kMaxEnvelopeJson + (16u << 10);
// The platform key of this build: os "-" architecture.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Why a manifest was refused.
class UpdateError {
 public:
  enum class Kind : std::uint8_t { UntrustedSigner, BadSignature, Malformed };

  static UpdateError untrusted_signer() { return UpdateError(Kind::UntrustedSigner, {}); }
  static UpdateError bad_signature() { return UpdateError(Kind::BadSignature, {}); }
  static UpdateError malformed(std::string why) { return UpdateError(Kind::Malformed, std::move(why)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Malformed only
  std::string message() const;

  bool operator==(const UpdateError&) const = default;

 private:
  UpdateError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// major.minor.patch; compares number by number.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Three "."-separated parts of 1 to 9 ASCII digits each (leading zeros allowed), after
// Unicode white space is removed at both ends; anything else is nullopt.
std::optional<Version> parse_version(std::string_view text);

// One package of one platform. Strict reader; written back with the same four keys in the
// same order and the values as received.
struct PlatformRelease {
  std::string url;
  std::uint64_t size = 0;
  std::string sha512;     // 128 hex digits, either case
  std::string signature;  // what the self-updater checks the download against

  [[nodiscard]] static json::Result<PlatformRelease> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const PlatformRelease&) const = default;
};

// The JSON text inside the signed payload.
struct ReleaseManifest {
  std::uint32_t v = 0;
  std::string product;
  std::string version;
  std::int64_t released_at = 0;
  std::string notes;  // absent: empty
  std::map<std::string, PlatformRelease> platforms;  // by key in byte order; a repeated key: the last stands

  // The whole text as one manifest (only white space after it).
  [[nodiscard]] static json::Result<ReleaseManifest> read_text(std::string_view text);
  [[nodiscard]] static json::Result<ReleaseManifest> read_json(const json::Json& v);

  // Nothing when acceptable, else why not; entries are checked in key order.
  [[nodiscard]] std::expected<void, std::string> check() const;
};

// The body of the manifest address.
struct SignedReleaseManifest {
  kyv_base::Bytes payload;     // b64: the manifest's exact JSON bytes
  kyv_base::Bytes signature;   // b64: over the payload, release-manifest context
  kyv_base::Bytes public_key;  // hex: the signer's max-form signing key

  [[nodiscard]] static json::Result<SignedReleaseManifest> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;

  // `trusted_signer`: the release key's fingerprint as 64 hex digits (surrounding white
  // space and letter case do not matter). Signer first, then size, signature, content.
  [[nodiscard]] std::expected<ReleaseManifest, UpdateError> verify(std::string_view trusted_signer) const;
};

// GET "/manifest" under the update address, the answer capped at 128 KiB. 404: no update
// offered (nullopt). Any other status outside 2xx: UnexpectedStatus, no error body read.
// A 2xx body that is not a SignedReleaseManifest: InvalidResponse.
[[nodiscard]] std::expected<std::optional<SignedReleaseManifest>, ProtocolError> fetch_manifest(
    const client::ManagedClient& http, std::string_view update_base);

}  // namespace kyv_protocol::update
