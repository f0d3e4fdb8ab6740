/*
 * Builds the hashes and messages that tie the parts of a sealed file together, and seals its
 * manifest. The header hash goes into the payload hash, and signature_message joins the header
 * hash, the chunk count and a commitment into the bytes to be signed. Header and payload hashing
 * start with different labels, so a digest of one kind cannot stand in for the other.
 */
#include "kyv_crypto/transcript.hpp"

#include <algorithm>
#include <cstring>
#include "kyv_base/byte_io.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_format/container.hpp"

namespace kyv_crypto::transcript {
namespace {

constexpr std::uint8_t kHeaderLabel[] = "KYV-1 header";      // sizeof includes the zero byte
constexpr std::uint8_t kPayloadLabel[] = "KYV-1 payload";
constexpr std::uint8_t kManifestLabel[] = "KYV-1 manifest";

}  // namespace

kyv_base::ByteView header_label() { return {kHeaderLabel, sizeof kHeaderLabel}; }
kyv_base::ByteView payload_label() { return {kPayloadLabel, sizeof kPayloadLabel}; }
kyv_base::ByteView manifest_label() { return {kManifestLabel, sizeof kManifestLabel}; }

Hasher::Hasher(suite::Suite s) : h_(suite::hash_algo(s)) {}

// Holds up to 64 bytes, the length of a SHA-512 digest, and cuts off anything longer. A 32-byte
// SHA-256 digest leaves the rest zero, and len_ records how much counts.
HeaderHash::HeaderHash(kyv_base::ByteView digest) noexcept : b_{}, len_(std::min<std::size_t>(digest.size(), 64)) {
  std::copy_n(digest.begin(), len_, b_.begin());
}

HeaderHash header_hash(suite::Suite s, kyv_base::ByteView header_region) {
  Hasher h(s);
  h.update(header_label());
  h.update(header_region);
  return HeaderHash(h.finalize());
}

PayloadHasher::PayloadHasher(suite::Suite s, const HeaderHash& hh) : h_(s) {
  h_.update(payload_label());
  h_.update(hh.as_bytes());
}

// Numbers the chunk with the running count, so ciphertexts must arrive in stream order. The size
// must fit in 32 bits.
void PayloadHasher::update(bool is_final, kyv_base::ByteView ciphertext) {
  update(kyv_format::container::ChunkInfo{count_, std::uint32_t(ciphertext.size()), is_final}, ciphertext);
}

void PayloadHasher::update(const kyv_format::container::ChunkInfo& info, kyv_base::ByteView ciphertext) {
  h_.update(info.record_prefix());
  h_.update(ciphertext);
  ++count_;
}

PayloadDigest PayloadHasher::finalize() { return {count_, h_.finalize()}; }

// No length fields are written, because the parts have fixed lengths within a suite. For Max that
// is 16 label bytes + 64 + 8 + 64 = 152.
kyv_base::Bytes signature_message(suite::Suite s, const HeaderHash& hh, std::uint64_t count,
                                  kyv_base::ByteView commitment) {
  kyv_base::ByteWriter w;
  w.bytes(suite::label(s, "signature")).bytes(hh.as_bytes()).u64le(count).bytes(commitment);
  return std::move(w).finish();
}

// The size is 15 label bytes, counting the zero, plus 16 id bytes. The array starts uninitialized,
// so the two copies must fill it exactly; a label of another length needs another array size.
std::array<std::uint8_t, 31> manifest_aad(const schedule::ArtifactId& artifact_id) {
  std::array<std::uint8_t, 31> aad;
  std::memcpy(aad.data(), kManifestLabel, sizeof kManifestLabel);
  std::memcpy(aad.data() + sizeof kManifestLabel, artifact_id.data(), artifact_id.size());
  return aad;
}

namespace {
constexpr std::uint8_t kZeroNonce[12] = {};
}

std::expected<kyv_base::Bytes, error::CryptoError> seal_manifest(const schedule::ArtifactKeys& keys,
                                                                 const schedule::ArtifactId& artifact_id,
                                                                 kyv_base::ByteView plaintext) {
  // The manifest key encrypts exactly one message, so a fixed nonce is safe.
  auto aad = manifest_aad(artifact_id);
  kyv_base::Bytes out(plaintext.size() + aead::kTagLen);
  if (!aead::seal_into(keys.manifest_key(), kZeroNonce, aad, plaintext, out))
    return std::unexpected(error::CryptoError::encryption());
  return out;
}

// The associated data is rebuilt from the caller's artifact id, so a manifest sealed for another
// artifact fails as a decryption error.
std::expected<kyv_base::SecretVec, error::CryptoError> open_manifest(const schedule::ArtifactKeys& keys,
                                                                     const schedule::ArtifactId& artifact_id,
                                                                     kyv_base::ByteView ciphertext) {
  auto aad = manifest_aad(artifact_id);
  auto pt = aead::open(keys.manifest_key(), kZeroNonce, aad, ciphertext);
  if (!pt) return std::unexpected(error::CryptoError::decryption());
  return std::move(*pt);
}

}  // namespace kyv_crypto::transcript
