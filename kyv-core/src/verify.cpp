/*
 * Checks a sealed container against its sender's key, then opens it with the two shares. verify()
 * resolves the key, hashes the chunk records, compares the result with the trailer and checks the
 * signature before it builds a VerifiedArtifact. decrypt() reads the container again from a second
 * reader, works from the header kept at verification, and compares the new header hash and payload
 * commitment with the kept ones, so that a source changed in between is refused.
 */
#include "kyv_core/verify.hpp"

#include "kyv_base/ct.hpp"
#include "kyv_base/try.hpp"
#include "kyv_crypto/envelope.hpp"
#include "kyv_crypto/stream.hpp"
#include "pipeline.hpp"

namespace kyv_core::verify {

using error::CoreError;
using kyv_crypto::suite::Suite;
using kyv_format::container::Reader;
using kyv_format::header::EnvelopeLayout;
namespace crypto = kyv_crypto;

namespace {

// Only the header tells which suite its envelopes were sealed under.
Suite suite_of_header(const Header& h) {
  if (h.envelope_layout == EnvelopeLayout::V1) return Suite::Classical;
  // The size of the first encapsulated key tells the two later suites apart. A header without
  // envelopes counts as Hybrid here; head_checks then refuses it for the missing service envelope.
  if (!h.key_envelopes.empty() &&
      h.key_envelopes.front().encapsulated_key.size() == kyv_format::header::kMlKem1024P384EncLen)
    return Suite::Max;
  return Suite::Hybrid;
}

[[nodiscard]] std::expected<Suite, CoreError> head_checks(const Reader& r) {
  const auto& h = r.header();
  KYV_TRY_LET(s, crypto::suite::from_id(r.prelude().suite));
  // The prelude and the header each imply a suite; hashing and signature checking go on only when
  // they agree.
  if (suite_of_header(h) != s) return std::unexpected(CoreError::invalid_request("suite and envelope layout disagree"));
  if (!h.envelope(EnvelopeRole::Service)) return std::unexpected(CoreError::missing_envelope(EnvelopeRole::Service));
  if (!h.envelope(EnvelopeRole::Recipient))
    return std::unexpected(CoreError::missing_envelope(EnvelopeRole::Recipient));
  return s;
}

}  // namespace

VerifiedArtifact::VerifiedArtifact(Header h, crypto::keys::VerifyingKey k, kyv_base::Bytes region,
                                   kyv_format::container::Trailer t, Prelude p, crypto::transcript::HeaderHash hh,
                                   Suite s, kyv_base::Bytes commitment, std::uint64_t count)
    : header_(std::move(h)),
      sender_key_(std::move(k)),
      region_(std::move(region)),
      trailer_(std::move(t)),
      prelude_(p),
      header_hash_(hh),
      suite_(s),
      commitment_(std::move(commitment)),
      chunk_count_(count) {}

std::expected<VerifiedArtifact, CoreError> verify(std::unique_ptr<kyv_format::io::Reader> reader,
                                                  const trust::TrustStore& trust, unsigned threads) {
  KYV_TRY_LET(r, Reader::new_(std::move(reader)));
  KYV_TRY_LET(s, head_checks(r));
  const auto& h = r.header();
  KYV_TRY_LET(key, trust.resolve(h.sender_org, h.sender_key_id));

  const auto hh = crypto::transcript::header_hash(s, r.header_region());
  crypto::transcript::PayloadHasher payload(s, hh);
  KYV_TRY(detail::hash_chunks(threads, r, payload));
  // Header, region and prelude are copied out now because finish() below consumes the reader.
  Header header = h;
  kyv_base::Bytes region(r.header_region().begin(), r.header_region().end());
  const Prelude prelude = r.prelude();
  KYV_TRY_LET(fin, std::move(r).finish());
  fin.source.reset();
  auto& trailer = fin.trailer;

  auto digest = payload.finalize();
  // Both the count and the commitment must match what was hashed here, so the signature below is
  // checked over computed values, not over the trailer's word.
  if (digest.count != trailer.chunk_count || !kyv_base::ct_equal(digest.commitment, trailer.commitment))
    return std::unexpected(CoreError::payload_commitment_mismatch());
  KYV_TRY(crypto::transcript::verify_transcript(s, key, hh, digest.count, digest.commitment, trailer.signature_alg,
                                               trailer.signature));

  return VerifiedArtifact(std::move(header), std::move(key), std::move(region), std::move(trailer), prelude, hh, s,
                          std::move(digest.commitment), digest.count);
}

// Parses the head only: no key is resolved and no signature checked, so the values are what the
// container says of itself.
std::expected<Inspected, CoreError> inspect(std::unique_ptr<kyv_format::io::Reader> reader) {
  KYV_TRY_LET(r, Reader::new_(std::move(reader)));
  return Inspected{r.prelude(), r.header()};
}

std::expected<Share, CoreError> unwrap_envelope(const Header& header, EnvelopeRole role,
                                                const crypto::keys::KemSecretKey& key) {
  const auto key_id = key.public_key().key_id();
  const kyv_format::header::KeyEnvelope* env = nullptr;
  if (role == EnvelopeRole::Recipient) {
    // Two different errors: no recipient envelope at all is missing_envelope, while envelopes that
    // are all for other keys give envelope_mismatch.
    if (!header.envelope(EnvelopeRole::Recipient)) return std::unexpected(CoreError::missing_envelope(role));
    env = header.recipient_envelope(key_id);
    if (!env) return std::unexpected(CoreError::envelope_mismatch(role));
  } else {
    env = header.envelope(EnvelopeRole::Service);
    if (!env) return std::unexpected(CoreError::missing_envelope(role));
    if (env->key_id != key_id) return std::unexpected(CoreError::envelope_mismatch(role));
  }
  const crypto::envelope::EnvelopeContext ctx{header.artifact_id, header.sender_org, header.sender_key_id,
                                              header.recipient_org, header.service_id};
  // The suite is derived from the header because the prelude is not at hand here.
  KYV_TRY_LET(share, crypto::envelope::open_share(suite_of_header(header), role, key, ctx, env->encapsulated_key,
                                                  env->ciphertext));
  return share;
}

std::expected<manifest::Manifest, CoreError> VerifiedArtifact::decrypt(std::unique_ptr<kyv_format::io::Reader> reader,
                                                                       const Share& service_share,
                                                                       const Share& recipient_share,
                                                                       kyv_format::io::Writer& out,
                                                                       unsigned threads) const {
  KYV_TRY_LET(r, Reader::new_(std::move(reader)));
  if (crypto::transcript::header_hash(suite_, r.header_region()) != header_hash_)
    return std::unexpected(CoreError::artifact_changed());

  auto keys = crypto::schedule::ArtifactKeys::derive(suite_, header_.artifact_id, service_share, recipient_share);
  // Shares that do not fit the header's key commitment are refused here, before the manifest is
  // opened or any output written.
  KYV_TRY(keys.check_commitment(header_.key_commitment));
  KYV_TRY_LET(plain_manifest, crypto::transcript::open_manifest(keys, header_.artifact_id, header_.encrypted_manifest));
  auto parsed = manifest::Manifest::from_bytes(plain_manifest);
  // Dropped before the parse result is looked at, so the decrypted bytes go on both the success
  // and the error path.
  plain_manifest = kyv_base::SecretVec();
  KYV_TRY_LET(m, std::move(parsed));
  const std::uint64_t limit = m.total_size();

  crypto::stream::StreamDecryptor dec(keys, header_.nonce_prefix, header_hash_);
  // The decryptor is built first, as it is the last user of the keys.
  keys.wipe();
  crypto::transcript::PayloadHasher payload(suite_, header_hash_);
  // Plaintext goes to `out` while the checks below are still to come. After an error `out` may
  // hold part of the payload; only a returned manifest means that it is complete and matches the
  // verified artifact.
  KYV_TRY_LET(total, detail::decrypt_chunks(threads, r, dec, payload, limit, out));
  KYV_TRY(std::move(dec).finish());
  KYV_TRY_LET(fin, std::move(r).finish());
  fin.source.reset();
  auto digest = payload.finalize();
  if (digest.count != chunk_count_ || digest.count != fin.trailer.chunk_count ||
      !kyv_base::ct_equal(digest.commitment, commitment_))
    return std::unexpected(CoreError::artifact_changed());
  // decrypt_chunks refuses only a total above the limit; this catches a short one. With a limit of
  // 100, 106 bytes fail during decryption and 90 fail here.
  if (total != limit) return std::unexpected(CoreError::length_mismatch());
  // Flushed before success is reported, so a failure to flush comes back as an error and not as a
  // manifest.
  KYV_TRY(out.flush());
  return m;
}

}  // namespace kyv_core::verify
