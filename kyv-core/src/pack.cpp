/*
 * Builds an encrypted, signed artifact from a request and a source stream and writes it to a sink.
 * Two random shares yield the artifact keys; the service's envelope holds one and the recipients'
 * envelopes the other, so opening takes both. The header is fixed first, and its hash goes into
 * the chunk encryption, the payload hash and the signature, which ties them to that header. Order
 * matters: shares and keys are cleared once their last use is over, and the trailer follows the
 * signature.
 */
#include "kyv_core/pack.hpp"

#include <fmt/format.h>
#include "kyv_base/try.hpp"
#include "kyv_crypto/envelope.hpp"
#include "kyv_crypto/random.hpp"
#include "kyv_crypto/schedule.hpp"
#include "kyv_crypto/stream.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_format/container.hpp"
#include "kyv_format/header.hpp"
#include "pipeline.hpp"

namespace kyv_core::pack {

using error::CoreError;
using kyv_format::error::IoError;
using kyv_format::header::EnvelopeRole;
namespace crypto = kyv_crypto;
namespace fmtns = kyv_format;

// Fills buf with as many reads as it takes and returns the count, which falls short of buf.size()
// only at the end of the source. If reads give 4, 3 and 0 bytes for a buffer of 10, the result is
// 7. A failed read returns the error without the count of bytes already stored.
std::expected<std::size_t, CoreError> read_full(kyv_format::io::Reader& source, kyv_base::MutByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto r = source.read(buf.subspan(done));
    if (!r) {
      if (r.error().kind() == IoError::Kind::Interrupted) continue;
      return std::unexpected(std::move(r).error());
    }
    if (*r == 0) break;
    done += *r;
  }
  return done;
}

namespace {

// One KEM kind must serve the recipient, the service and the extra recipients, so a single key of
// another kind refuses the request.
bool keys_match_suite(const PackRequest& req) {
  const auto s = req.suite;
  if (req.signing_key.kind_code() != crypto::suite::signing_kind(s)) return false;
  const auto kem = crypto::suite::kem_kind(s);
  if (req.recipient_key.kind_code() != kem || req.service_key.kind_code() != kem) return false;
  for (const auto& x : req.extra_recipients)
    if (x.key.kind_code() != kem) return false;
  return true;
}

}  // namespace

std::expected<PackSummary, CoreError> pack(const PackRequest& req, std::unique_ptr<kyv_format::io::Reader> source,
                                           std::unique_ptr<kyv_format::io::Writer> sink) {
  const auto s = req.suite;
  const std::uint16_t sid = crypto::suite::suite_id(s);

  const std::uint32_t chunk_size = req.chunk_size.value_or(kDefaultChunkSize);
  if (chunk_size < fmtns::header::kMinChunkSize || chunk_size > fmtns::header::kMaxChunkSize)
    return std::unexpected(CoreError::invalid_request(
        fmt::format("chunk size must be {}..={}", fmtns::header::kMinChunkSize, fmtns::header::kMaxChunkSize)));
  if (!keys_match_suite(req))
    return std::unexpected(CoreError::invalid_request(
        fmt::format("keys do not match suite 0x{:04x} ({})", sid, crypto::suite::describe(s))));

  // The threads serve the chunk stages of a large payload and the signature in any case. The
  // maximum suite's signature always uses them: they start now, while the envelopes are sealed.
  kyv_base::Workers workers(req.threads);
  if (s == crypto::suite::Suite::Max) workers.start();

  KYV_TRY_LET(manifest_bytes, req.manifest.to_bytes());
  // to_bytes leaves the wiping of its result to the caller, which is why the first buffer is
  // cleared once this copy exists.
  kyv_base::SecretBytes manifest_plain(manifest_bytes);
  kyv_base::cleanse(manifest_bytes.data(), manifest_bytes.size());

  const auto artifact_id = crypto::random_bytes<16>();
  const auto nonce_prefix = crypto::random_bytes<7>();
  crypto::schedule::Share share_a = crypto::schedule::Share::random();  // for the service
  crypto::schedule::Share share_b = crypto::schedule::Share::random();  // for the recipients
  auto artifact_keys = crypto::schedule::ArtifactKeys::derive(s, artifact_id, share_a, share_b);

  const auto sender_key_id = req.signing_key.verifying_key().key_id();
  const crypto::envelope::EnvelopeContext ctx{artifact_id, req.sender_org, sender_key_id, req.recipient_org,
                                              req.service_id};

  std::vector<fmtns::header::KeyEnvelope> envelopes;
  auto seal = [&](EnvelopeRole role, const crypto::keys::KemPublicKey& key,
                  const crypto::schedule::Share& share) -> std::expected<void, CoreError> {
    KYV_TRY_LET(sealed, crypto::envelope::seal_share(s, role, key, ctx, share));
    envelopes.push_back({role, key.key_id(), std::move(sealed.encapsulated_key), std::move(sealed.ciphertext)});
    return {};
  };
  KYV_TRY(seal(EnvelopeRole::Service, req.service_key, share_a));
  KYV_TRY(seal(EnvelopeRole::Recipient, req.recipient_key, share_b));
  // Extra recipients get the same share as the main one, so any of them can open the artifact
  // together with the service's share.
  for (const auto& x : req.extra_recipients) KYV_TRY(seal(EnvelopeRole::Recipient, x.key, share_b));
  share_a = crypto::schedule::Share();
  share_b = crypto::schedule::Share();

  std::vector<Identifier> recipients;
  // Left empty for a single recipient, whom recipient_org already names. With extras B and C after
  // A, the list is A, B, C.
  if (!req.extra_recipients.empty()) {
    recipients.push_back(req.recipient_org);
    for (const auto& x : req.extra_recipients) recipients.push_back(x.org);
  }

  auto sealed_manifest = crypto::transcript::seal_manifest(artifact_keys, artifact_id, manifest_plain);
  manifest_plain = kyv_base::SecretBytes();
  KYV_TRY_LET(encrypted_manifest, std::move(sealed_manifest));

  std::array<std::uint8_t, 32> commitment;
  std::copy(artifact_keys.commitment().begin(), artifact_keys.commitment().end(), commitment.begin());
  const fmtns::header::Header header{
      .artifact_id = artifact_id,
      .created_at = req.created_at,
      .expires_at = req.expires_at,
      .sender_org = req.sender_org,
      .sender_key_id = sender_key_id,
      .recipient_org = req.recipient_org,
      .recipients = std::move(recipients),
      .service_id = req.service_id,
      .policy_ref = req.policy_ref,
      .chunk_size = chunk_size,
      .nonce_prefix = nonce_prefix,
      .key_commitment = commitment,
      .envelope_layout = s == crypto::suite::Suite::Classical ? fmtns::header::EnvelopeLayout::V1
                                                              : fmtns::header::EnvelopeLayout::V2,
      .key_envelopes = std::move(envelopes),
      .encrypted_manifest = std::move(encrypted_manifest),
      .view_only = req.view_only,
      .unknown_fields = {},
  };

  KYV_TRY_LET(writer, fmtns::container::Writer::new_(std::move(sink), sid, header));

  // Needs the writer, because the hash covers the header region as encoded, not the fields it was
  // built from.
  const auto hh = crypto::transcript::header_hash(s, writer.header_region());
  crypto::stream::StreamEncryptor enc(artifact_keys, nonce_prefix, hh);
  // The encryptor was the last user of these keys, after the manifest and the commitment; anything
  // new that needs them has to come above.
  artifact_keys.wipe();
  crypto::transcript::PayloadHasher payload(s, hh);

  const std::uint64_t limit = req.manifest.total_size();
  // A payload that merits one thread is sealed without the pool, though the signature below still
  // gets it.
  const bool pipelined = detail::stream_threads(req.threads, limit) > 1;
  KYV_TRY_LET(total,
              detail::seal_chunks(pipelined ? &workers : nullptr, *source, writer, enc, payload, chunk_size, limit));
  source.reset();

  // The declared size was sealed with the manifest before the payload was read, so a source of 90
  // bytes declared as 100 cannot be corrected and is refused before signing.
  if (total != limit) return std::unexpected(CoreError::length_mismatch());

  auto digest = payload.finalize();
  KYV_TRY_LET(sig, crypto::transcript::sign_transcript(s, req.signing_key, hh, digest.count, digest.commitment,
                                                       &workers));

  // Built after signing, since digest.commitment is moved from here.
  fmtns::container::Trailer trailer{digest.count, std::move(digest.commitment), sig.algorithm,
                                    std::move(sig.signature)};
  KYV_TRY(std::move(writer).finish(trailer));
  return PackSummary{artifact_id, trailer.chunk_count, total, s};
}

}  // namespace kyv_core::pack
