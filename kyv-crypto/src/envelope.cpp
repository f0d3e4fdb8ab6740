/*
 * Seals a key share to a recipient's public key with HPKE and opens it with the matching secret
 * key. Both directions build the same info string from suite, role, artifact, key ids and
 * identifiers, so a share opens only in the context it was sealed for.
 */
#include "kyv_crypto/envelope.hpp"

#include "kyv_crypto/kem.hpp"

namespace kyv_crypto::envelope {

using error::CryptoError;

std::uint8_t role_byte(EnvelopeRole r) noexcept { return r == EnvelopeRole::Service ? 1 : 2; }

namespace {

// The length byte keeps neighbouring identifiers apart: "ab", "c" and "a", "bc" would otherwise
// join to the same bytes.
void append_ident(kyv_base::Bytes& out, const Identifier& id) {
  out.push_back(std::uint8_t(id.size()));  // identifiers are at most 128 bytes
  kyv_base::append(out, id.bytes());
}

}  // namespace

// Field order is part of the format, and changing it makes existing envelopes unopenable.
kyv_base::Bytes EnvelopeContext::info(suite::Suite s, EnvelopeRole role, const keys::KeyId& envelope_key_id) const {
  kyv_base::Bytes out = suite::label(s, "envelope");
  out.push_back(role_byte(role));
  kyv_base::append(out, artifact_id);
  kyv_base::append(out, sender_key_id);
  kyv_base::append(out, envelope_key_id);
  append_ident(out, sender_org);
  append_ident(out, recipient_org);
  append_ident(out, service_id);
  return out;
}

std::expected<SealedShare, CryptoError> seal_share(suite::Suite s, EnvelopeRole role,
                                                   const keys::KemPublicKey& recipient, const EnvelopeContext& ctx,
                                                   const schedule::Share& share) {
  // The suite fixes the KEM kind, so a key of another kind is refused before any encryption.
  if (recipient.kind_code() != suite::kem_kind(s)) return std::unexpected(CryptoError::invalid_key());
  auto sealed = keys::hpke_ops::seal(recipient, ctx.info(s, role, recipient.key_id()), share.bytes());
  if (!sealed) return std::unexpected(CryptoError::encryption());
  return SealedShare{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

std::expected<schedule::Share, CryptoError> open_share(suite::Suite s, EnvelopeRole role,
                                                       const keys::KemSecretKey& holder, const EnvelopeContext& ctx,
                                                       kyv_base::ByteView encapsulated_key,
                                                       kyv_base::ByteView ciphertext) {
  // One error serves all failures, so the caller cannot tell which check failed.
  const auto fail = std::unexpected(CryptoError::envelope_open());
  if (holder.kind_code() != suite::kem_kind(s)) return fail;
  auto sz = keys::sizes(holder.kind_code());
  if (!sz || encapsulated_key.size() != sz->encapsulated || ciphertext.size() != keys::kSealedShareLen) return fail;
  // The key id comes from the holder's own public key, so it equals the recipient id used in
  // sealing only for the right key.
  auto info = ctx.info(s, role, holder.public_key().key_id());
  auto pt = keys::hpke_ops::open(holder, encapsulated_key, info, ciphertext);
  // The fixed-size span below requires exactly kLen bytes, so the length must be checked first.
  if (!pt || pt->size() != schedule::Share::kLen) return fail;
  return schedule::Share(std::span<const std::uint8_t, schedule::Share::kLen>(pt->data(), schedule::Share::kLen));
}

}  // namespace kyv_crypto::envelope
