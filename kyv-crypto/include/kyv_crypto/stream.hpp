#pragma once
// Chunk-by-chunk ChaCha20-Poly1305 of the payload with a per-chunk nonce; the header hash is
// the associated data of every chunk.
#include <array>
#include <cstdint>
#include <expected>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_crypto/transcript.hpp"

namespace kyv_crypto::stream {

using NoncePrefix = std::array<std::uint8_t, 7>;
using Nonce = std::array<std::uint8_t, 12>;

// prefix || counter (BE32) || final byte.
Nonce chunk_nonce(const NoncePrefix& prefix, std::uint32_t counter, bool is_final) noexcept;

namespace detail {
class StreamState {
 public:
  StreamState(const schedule::ArtifactKeys& keys, const NoncePrefix& prefix, const transcript::HeaderHash& hh);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  StreamState(StreamState&&) noexcept;
  StreamState& operator=(StreamState&&) = delete;
  ~StreamState();

  std::uint64_t counter() const noexcept { return counter_; }
  bool final_seen() const noexcept { return final_seen_; }

 protected:
  [[nodiscard]] std::expected<Nonce, error::CryptoError> next_nonce(bool is_final) const;
  void advance(bool is_final) noexcept;
  transcript::HeaderHash aad_;
  std::array<std::uint8_t, 32> key_;
  std::uint64_t counter_ = 0;
  bool final_seen_ = false;
  NoncePrefix prefix_;
};
}  // namespace detail

class StreamEncryptor : public detail::StreamState {
 public:
  using StreamState::StreamState;
  // Ciphertext is plaintext length plus 16.
  [[nodiscard]]
  std::expected<kyv_base::Bytes, error::CryptoError> encrypt_chunk(kyv_base::ByteView plaintext, bool is_final);
  // Same, into a caller's buffer of exactly plaintext length plus 16 bytes.
  [[nodiscard]]
  std::expected<void, error::CryptoError> encrypt_chunk_into(kyv_base::ByteView plaintext, bool is_final,
                                                             kyv_base::MutByteView out);
};

class StreamDecryptor : public detail::StreamState {
 public:
  using StreamState::StreamState;
  [[nodiscard]]
  std::expected<kyv_base::SecretVec, error::CryptoError> decrypt_chunk(kyv_base::ByteView ciphertext, bool is_final);
  // Into a buffer of exactly ciphertext length minus 16 bytes; wiped on failure. The state
  // does not change on failure.
  [[nodiscard]]
  std::expected<void, error::CryptoError> decrypt_chunk_into(kyv_base::ByteView ciphertext, bool is_final,
                                                             kyv_base::MutByteView out);
  // Succeeds only once the final chunk was seen.
  [[nodiscard]] std::expected<void, error::CryptoError> finish() &&;
};

}  // namespace kyv_crypto::stream
