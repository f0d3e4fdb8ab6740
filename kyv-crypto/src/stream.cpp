/*
 * Encrypts and decrypts a stream as a row of separately sealed chunks, with the header hash as
 * associated data, so chunks moved under another header do not open. Both directions take a nonce
 * from next_nonce, run the AEAD and then call advance, so a chunk that fails leaves the counter
 * and the final flag as they were. Once a final chunk has passed, next_nonce refuses further
 * chunks.
 */
#include "kyv_crypto/stream.hpp"

#include <algorithm>
#include "kyv_base/try.hpp"
#include "kyv_crypto/hash.hpp"

namespace kyv_crypto::stream {

// The counter is stored big-endian in bytes 7 to 10 and the final flag in byte 11. Counter 258 on
// a final chunk gives 0, 0, 1, 2, 1 there. The flag makes a final chunk fail to open as a middle
// one, and the reverse.
Nonce chunk_nonce(const NoncePrefix& prefix, std::uint32_t counter, bool is_final) noexcept {
  Nonce n;
  std::copy(prefix.begin(), prefix.end(), n.begin());
  for (int i = 0; i < 4; ++i) n[7 + i] = std::uint8_t(counter >> (24 - 8 * i));
  n[11] = is_final ? 1 : 0;
  return n;
}

namespace detail {

StreamState::StreamState(const schedule::ArtifactKeys& keys, const NoncePrefix& prefix,
                         const transcript::HeaderHash& hh)
    : aad_(hh), prefix_(prefix) {
  auto k = keys.payload_key();
  std::copy(k.begin(), k.end(), key_.begin());
}

// The key is copied first and then wiped in the source, which must not process chunks afterwards.
StreamState::StreamState(StreamState&& o) noexcept
    : aad_(o.aad_), key_(o.key_), counter_(o.counter_), final_seen_(o.final_seen_), prefix_(o.prefix_) {
  kyv_base::cleanse(o.key_.data(), o.key_.size());
}

StreamState::~StreamState() { kyv_base::cleanse(key_.data(), key_.size()); }

std::expected<Nonce, error::CryptoError> StreamState::next_nonce(bool is_final) const {
  if (final_seen_) return std::unexpected(error::CryptoError::stream_state("chunk after final chunk"));
  // 0xffffffff is the last usable counter. Without this check the cast below would wrap to 0 and
  // repeat a nonce under the same key.
  if (counter_ > 0xffffffffull) return std::unexpected(error::CryptoError::stream_state("chunk counter overflow"));
  return chunk_nonce(prefix_, std::uint32_t(counter_), is_final);
}

void StreamState::advance(bool is_final) noexcept {
  ++counter_;
  final_seen_ = is_final;
}

}  // namespace detail

std::expected<void, error::CryptoError> StreamEncryptor::encrypt_chunk_into(kyv_base::ByteView plaintext,
                                                                            bool is_final,
                                                                            kyv_base::MutByteView out) {
  KYV_TRY_LET(nonce, next_nonce(is_final));
  if (!aead::seal_into(key_, nonce, aad_.as_bytes(), plaintext, out))
    return std::unexpected(error::CryptoError::encryption());
  advance(is_final);
  return {};
}

std::expected<kyv_base::Bytes, error::CryptoError> StreamEncryptor::encrypt_chunk(kyv_base::ByteView plaintext,
                                                                                  bool is_final) {
  kyv_base::Bytes out(plaintext.size() + aead::kTagLen);
  KYV_TRY(encrypt_chunk_into(plaintext, is_final, out));
  return out;
}

std::expected<void, error::CryptoError> StreamDecryptor::decrypt_chunk_into(kyv_base::ByteView ciphertext,
                                                                            bool is_final,
                                                                            kyv_base::MutByteView out) {
  KYV_TRY_LET(nonce, next_nonce(is_final));
  if (!aead::open_into(key_, nonce, aad_.as_bytes(), ciphertext, out))
    return std::unexpected(error::CryptoError::decryption());
  advance(is_final);
  return {};
}

std::expected<kyv_base::SecretVec, error::CryptoError> StreamDecryptor::decrypt_chunk(kyv_base::ByteView ciphertext,
                                                                                      bool is_final) {
  // A shorter input would make the size subtraction below wrap around to a huge allocation.
  if (ciphertext.size() < aead::kTagLen) {
    // Still report stream misuse first.
    KYV_TRY(next_nonce(is_final));
    return std::unexpected(error::CryptoError::decryption());
  }
  kyv_base::SecretVec out(ciphertext.size() - aead::kTagLen);
  KYV_TRY(decrypt_chunk_into(ciphertext, is_final, out));
  return out;
}

// A stream cut between two chunks still decrypts correctly up to the cut, so the caller learns of
// the loss only here.
std::expected<void, error::CryptoError> StreamDecryptor::finish() && {
  if (!final_seen_) return std::unexpected(error::CryptoError::stream_state("stream ended before final chunk"));
  return {};
}

}  // namespace kyv_crypto::stream
