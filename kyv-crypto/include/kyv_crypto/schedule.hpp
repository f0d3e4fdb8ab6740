#pragma once
// The two-share key schedule: payload key, manifest key and key commitment of one artifact.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/suite.hpp"

namespace kyv_crypto::schedule {

using ArtifactId = std::array<std::uint8_t, 16>;

// One 32-byte key share; wiped when released.
class Share {
 public:
  static constexpr std::size_t kLen = 32;
  Share() noexcept : b_{} {}
  explicit Share(std::span<const std::uint8_t, kLen> b) noexcept;
  static Share random() noexcept;
  Share(const Share& o) noexcept : Share(o.bytes()) {}
  Share& operator=(const Share& o) noexcept;
  ~Share();
  std::span<const std::uint8_t, kLen> bytes() const noexcept { return b_; }

 private:
  std::array<std::uint8_t, kLen> b_;
};

class ArtifactKeys {
 public:
  static constexpr std::size_t kLen = 32;
  // Cannot fail.
  static ArtifactKeys derive(suite::Suite s, const ArtifactId& artifact_id, const Share& service_share,
                             const Share& recipient_share);
  ArtifactKeys(const ArtifactKeys&) = delete;
  ArtifactKeys& operator=(const ArtifactKeys&) = delete;
  ArtifactKeys(ArtifactKeys&& o) noexcept;
  ArtifactKeys& operator=(ArtifactKeys&&) = delete;
  ~ArtifactKeys() { wipe(); }

  // Constant time over all 32 bytes; KeyCommitmentMismatch on any difference (or wrong length).
  [[nodiscard]] std::expected<void, error::CryptoError> check_commitment(kyv_base::ByteView commitment) const;

  std::span<const std::uint8_t, kLen> payload_key() const noexcept { return payload_; }
  std::span<const std::uint8_t, kLen> manifest_key() const noexcept { return manifest_; }
  std::span<const std::uint8_t, kLen> commitment() const noexcept { return commitment_; }
  void wipe() noexcept;

 private:
  ArtifactKeys() noexcept : payload_{}, manifest_{}, commitment_{} {}
  std::array<std::uint8_t, kLen> payload_;
  std::array<std::uint8_t, kLen> manifest_;
  std::array<std::uint8_t, kLen> commitment_;
};

}  // namespace kyv_crypto::schedule
