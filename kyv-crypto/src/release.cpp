/*
 * Binds a released share to one session. The session public key and nonce feed both a hex digest
 * and the HPKE info string; opening rebuilds that info from the caller's own values, so a share
 * sealed under a different role, artifact, nonce or key does not decrypt.
 */
#include "kyv_crypto/release.hpp"

#include "kyv_base/codec.hpp"
#include "kyv_crypto/envelope.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/kem.hpp"

namespace kyv_crypto::release {

using error::CryptoError;

namespace {

// The label prefix of the suite that uses this key-encapsulation kind.
kyv_base::Bytes kind_label(std::uint8_t kem_kind, std::string_view word) {
  // Every kind code other than X25519 and XWing falls through to Max, so adding a kind means
  // revisiting this chain.
  suite::Suite s = kem_kind == keys::kind::X25519 ? suite::Suite::Classical
                   : kem_kind == keys::kind::XWing ? suite::Suite::Hybrid
                                                   : suite::Suite::Max;
  return suite::label(s, word);
}

}  // namespace

// Fields are joined without separators or lengths, so the sealing side must append the same ones
// in the same order.
kyv_base::Bytes info(EnvelopeRole role, const schedule::ArtifactId& artifact_id, const SessionNonce& nonce,
                     const keys::KemPublicKey& session_key) {
  kyv_base::Bytes out = kind_label(session_key.kind_code(), "release");
  out.push_back(envelope::role_byte(role));
  kyv_base::append(out, artifact_id);
  kyv_base::append(out, nonce);
  kyv_base::append(out, session_key.key_id());
  return out;
}

// SHA-256 over label, key bytes, then nonce, giving 64 hex digits; the "oidc" word keeps this
// input distinct from the "release" info.
std::string nonce_binding(const keys::KemPublicKey& session_key, const SessionNonce& nonce) {
  hash::Hasher h(hash::Algo::Sha256);
  h.update(kind_label(session_key.kind_code(), "oidc"));
  h.update(session_key.bytes());
  h.update(nonce);
  return kyv_base::hex_encode(h.finish());
}

std::expected<schedule::Share, CryptoError> open_released_share(EnvelopeRole role,
                                                                const keys::KemSecretKey& session_key,
                                                                const schedule::ArtifactId& artifact_id,
                                                                const SessionNonce& nonce,
                                                                kyv_base::ByteView encapsulated_key,
                                                                kyv_base::ByteView ciphertext) {
  // One shared error, so callers cannot tell a wrong length from a failed decryption.
  const auto fail = std::unexpected(CryptoError::envelope_open());
  if (ciphertext.size() != keys::kSealedShareLen) return fail;
  auto pt = keys::hpke_ops::open(session_key, encapsulated_key,
                                 info(role, artifact_id, nonce, session_key.public_key()), ciphertext);
  // The length must be checked before the fixed-extent span below, which would otherwise cover
  // bytes outside the plaintext.
  if (!pt || pt->size() != schedule::Share::kLen) return fail;
  return schedule::Share(std::span<const std::uint8_t, schedule::Share::kLen>(pt->data(), schedule::Share::kLen));
}

}  // namespace kyv_crypto::release
