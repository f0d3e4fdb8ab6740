#pragma once
// What holds a sealed file together: the header hash, the payload commitment over the chunk
// records, the signed transcript and the encrypted manifest.
#include <array>
#include <cstdint>
#include <expected>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_crypto/suite.hpp"

namespace kyv_base {
class Workers;
}

namespace kyv_crypto::keys {
class SigningKey;
class VerifyingKey;
}  // namespace kyv_crypto::keys

namespace kyv_format::container {
struct ChunkInfo;
}

namespace kyv_crypto::transcript {

// Fixed labels (with their zero byte), the same for every suite.
kyv_base::ByteView header_label();    // "KYV-1 header\0"
kyv_base::ByteView payload_label();   // "KYV-1 payload\0"
kyv_base::ByteView manifest_label();  // "KYV-1 manifest\0"

// The running SHA-256 or SHA-512 of a suite.
class Hasher {
 public:
  explicit Hasher(suite::Suite s);
  void update(kyv_base::ByteView b) { h_.update(b); }
  kyv_base::Bytes finalize() { return h_.finish(); }

 private:
  hash::Hasher h_;
};

class HeaderHash {
 public:
  HeaderHash() noexcept : b_{}, len_(0) {}
  HeaderHash(kyv_base::ByteView digest) noexcept;  // 32 or 64 bytes
  kyv_base::ByteView as_bytes() const noexcept { return {b_.data(), len_}; }
  std::size_t size() const noexcept { return len_; }
  friend bool operator==(const HeaderHash& a, const HeaderHash& b) noexcept {
    return a.len_ == b.len_ && std::equal(a.b_.begin(), a.b_.begin() + a.len_, b.b_.begin());
  }

 private:
  std::array<std::uint8_t, 64> b_;
  std::size_t len_;
};

// Hash over the header label and the header region (prelude and header as stored).
HeaderHash header_hash(suite::Suite s, kyv_base::ByteView header_region);

struct PayloadDigest {
  std::uint64_t count;
  kyv_base::Bytes commitment;  // 32 or 64 bytes
};

class PayloadHasher {
 public:
  PayloadHasher(suite::Suite s, const HeaderHash& hh);
  // One chunk record in file order: its 5-byte prefix as stored, then its ciphertext.
  void update(bool is_final, kyv_base::ByteView ciphertext);
  void update(const kyv_format::container::ChunkInfo& info, kyv_base::ByteView ciphertext);
  std::uint64_t count() const noexcept { return count_; }
  PayloadDigest finalize();

 private:
  Hasher h_;
  std::uint64_t count_ = 0;
};

// L("signature") || header hash || count (LE64) || commitment.
kyv_base::Bytes signature_message(suite::Suite s, const HeaderHash& hh, std::uint64_t count,
                                  kyv_base::ByteView commitment);

struct TranscriptSignature {
  std::uint16_t algorithm;
  kyv_base::Bytes signature;
};

// `workers` as for SigningKey::sign_raw.
[[nodiscard]]
std::expected<TranscriptSignature, error::CryptoError> sign_transcript(suite::Suite s, const keys::SigningKey& key,
                                                                       const HeaderHash& hh, std::uint64_t count,
                                                                       kyv_base::ByteView commitment,
                                                                       kyv_base::Workers* workers = nullptr);

[[nodiscard]]
std::expected<void, error::CryptoError> verify_transcript(suite::Suite s, const keys::VerifyingKey& key,
                                                          const HeaderHash& hh, std::uint64_t count,
                                                          kyv_base::ByteView commitment, std::uint16_t algorithm,
                                                          kyv_base::ByteView signature);

// "KYV-1 manifest\0" || artifact id: 31 bytes.
std::array<std::uint8_t, 31> manifest_aad(const schedule::ArtifactId& artifact_id);
[[nodiscard]]
std::expected<kyv_base::Bytes, error::CryptoError> seal_manifest(const schedule::ArtifactKeys& keys,
                                                                 const schedule::ArtifactId& artifact_id,
                                                                 kyv_base::ByteView plaintext);
[[nodiscard]]
std::expected<kyv_base::SecretVec, error::CryptoError> open_manifest(const schedule::ArtifactKeys& keys,
                                                                     const schedule::ArtifactId& artifact_id,
                                                                     kyv_base::ByteView ciphertext);

}  // namespace kyv_crypto::transcript
