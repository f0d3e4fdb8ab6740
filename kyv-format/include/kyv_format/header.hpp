#pragma once
// The 16-byte prelude and the tag-length-value header of a sealed artifact.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>
#include "kyv_base/bytes.hpp"
#include "kyv_format/error.hpp"
#include "kyv_format/ident.hpp"

namespace kyv_format {

// Suite ids as they travel in the prelude.
namespace suite_id {
constexpr std::uint16_t Classical = 0x0001;
constexpr std::uint16_t Hybrid = 0x0003;
constexpr std::uint16_t Max = 0x0004;
}  // namespace suite_id

namespace header {

using KeyId = std::array<std::uint8_t, 16>;

constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'K', 'Y', 'V', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kPreludeLen = 16;
constexpr std::uint8_t kMajorVersion = 1;
constexpr std::uint32_t kMaxHeaderLen = 1048576;
constexpr std::uint32_t kMaxFieldLen = 262144;
constexpr std::size_t kMaxFields = 64;
constexpr std::size_t kFieldPrefixLen = 6;  // tag (2) and length (4)
constexpr std::uint32_t kMinChunkSize = 64;
constexpr std::uint32_t kMaxChunkSize = 16777216;
constexpr std::size_t kMaxEnvelopes = 16;
constexpr std::size_t kMinRecipients = 2;
constexpr std::size_t kMaxRecipients = 15;
// Encapsulated key lengths by suite: X25519 (layout V1), X-Wing, MLKEM1024-P384.
constexpr std::size_t kV1EncapsulatedLen = 32;
constexpr std::size_t kXWingEncLen = 1120;
constexpr std::size_t kMlKem1024P384EncLen = 1665;
constexpr std::size_t kMaxEncapsulatedLen = 2048;
constexpr std::size_t kMaxEnvelopeCiphertextLen = 1024;
constexpr std::size_t kMinEncryptedManifest = 16;
constexpr std::size_t kMaxEncryptedManifest = 65552;
constexpr std::uint16_t kCriticalBit = 0x8000;

namespace tag {
constexpr std::uint16_t ArtifactId = 0x8001;
constexpr std::uint16_t CreatedAt = 0x8002;
constexpr std::uint16_t ExpiresAt = 0x8003;
constexpr std::uint16_t SenderOrg = 0x8004;
constexpr std::uint16_t SenderKeyId = 0x8005;
constexpr std::uint16_t RecipientOrg = 0x8006;
constexpr std::uint16_t ServiceId = 0x8007;
constexpr std::uint16_t PolicyRef = 0x8008;
constexpr std::uint16_t ChunkSize = 0x8009;
constexpr std::uint16_t NoncePrefix = 0x800A;
constexpr std::uint16_t KeyCommitment = 0x800B;
constexpr std::uint16_t KeyEnvelopesV1 = 0x800C;
constexpr std::uint16_t EncryptedManifest = 0x800D;
constexpr std::uint16_t KeyEnvelopesV2 = 0x800E;
constexpr std::uint16_t Recipients = 0x800F;
constexpr std::uint16_t ViewOnly = 0x8010;
}  // namespace tag

enum class EnvelopeRole : std::uint8_t { Service = 1, Recipient = 2 };
enum class EnvelopeLayout : std::uint8_t { V1, V2 };

struct KeyEnvelope {
  EnvelopeRole role = EnvelopeRole::Service;
  KeyId key_id{};
  kyv_base::Bytes encapsulated_key;
  kyv_base::Bytes ciphertext;  // the sealed 32-byte share
  friend bool operator==(const KeyEnvelope&, const KeyEnvelope&) = default;
};

// A non-critical field of a tag this format does not know, kept for re-encoding.
struct UnknownField {
  std::uint16_t tag = 0;
  kyv_base::Bytes value;
  friend bool operator==(const UnknownField&, const UnknownField&) = default;
};

struct Header;

struct Prelude {
  std::uint8_t major = kMajorVersion;
  std::uint8_t minor = 0;
  std::uint16_t suite = 0;
  std::uint32_t header_len = 0;

  static std::array<std::uint8_t, kPreludeLen> encode(std::uint32_t header_len, std::uint16_t suite,
                                                      std::uint8_t major, std::uint8_t minor);
  std::array<std::uint8_t, kPreludeLen> encode() const { return encode(header_len, suite, major, minor); }
  // The reading rules: magic, major version, header length limit (minor and suite not judged).
  [[nodiscard]]
  static std::expected<Prelude, error::FormatError> decode(const std::array<std::uint8_t, kPreludeLen>& bytes);
  // The minor version a writer puts into a new prelude for this suite and header.
  static std::uint8_t minor_for(std::uint16_t suite, const Header& h) noexcept;

  friend bool operator==(const Prelude&, const Prelude&) = default;
};

// Identifier fields have no default: build a Header with designated initializers.
struct Header {
  std::array<std::uint8_t, 16> artifact_id{};
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> expires_at;
  ident::Identifier sender_org;
  KeyId sender_key_id{};
  ident::Identifier recipient_org;
  std::vector<ident::Identifier> recipients;  // empty, or 2 to 15 with recipient_org first
  ident::Identifier service_id;
  ident::Identifier policy_ref;
  std::uint32_t chunk_size = 0;
  std::array<std::uint8_t, 7> nonce_prefix{};
  std::array<std::uint8_t, 32> key_commitment{};
  EnvelopeLayout envelope_layout = EnvelopeLayout::V2;
  std::vector<KeyEnvelope> key_envelopes;
  kyv_base::Bytes encrypted_manifest;
  bool view_only = false;
  std::vector<UnknownField> unknown_fields;

  // Decodes exactly the header area (header_len bytes after the prelude); suite rules not applied.
  [[nodiscard]] static std::expected<Header, error::FormatError> decode(kyv_base::ByteView area);
  // The header area bytes, exactly as the decoder demands them.
  [[nodiscard]] std::expected<kyv_base::Bytes, error::FormatError> encode() const;
  // Cross-field rules; run at the end of every decode and the start of every encode.
  [[nodiscard]] std::expected<void, error::FormatError> check_semantics() const;

  // The first envelope of that role, or nullptr.
  const KeyEnvelope* envelope(EnvelopeRole role) const noexcept;
  // The first recipient envelope sealed to that key id, or nullptr.
  const KeyEnvelope* recipient_envelope(const KeyId& key_id) const noexcept;

  friend bool operator==(const Header&, const Header&) = default;
};

}  // namespace header

// The suite's rules on layout, encapsulated key sizes and view-only; unknown suites pass.
[[nodiscard]] std::expected<void, error::FormatError> check_suite_layout(std::uint16_t suite, const header::Header& h);

}  // namespace kyv_format
