// Signing and checking the transcript of a sealed file with the sender's key.
#include "kyv_base/try.hpp"
#include "kyv_crypto/signing.hpp"
#include "kyv_crypto/transcript.hpp"

namespace kyv_crypto::transcript {

using error::CryptoError;

// Refuses to sign unless the key is of the suite's signing kind and both hashes have the suite's
// length. A 32-byte header hash under Max, for instance, gives invalid_key before any signature is
// made.
std::expected<TranscriptSignature, CryptoError> sign_transcript(suite::Suite s, const keys::SigningKey& key,
                                                                const HeaderHash& hh, std::uint64_t count,
                                                                kyv_base::ByteView commitment,
                                                                kyv_base::Workers* workers) {
  const std::size_t n = suite::hash_len(s);
  if (key.kind_code() != suite::signing_kind(s) || commitment.size() != n || hh.size() != n)
    return std::unexpected(CryptoError::invalid_key());
  KYV_TRY_LET(sig, key.sign_raw(signature_message(s, hh, count, commitment), false, workers));
  // The algorithm number travels with the signature because verify_transcript compares it with the
  // suite's own.
  return TranscriptSignature{suite::trailer_sig_alg(s), std::move(sig)};
}

// The algorithm is compared first, so an unexpected number gets its own error that names it. A
// wrong key kind or hash length is then reported as bad_signature, where signing reports
// invalid_key. The message is rebuilt from the caller's values, never taken from the file.
std::expected<void, CryptoError> verify_transcript(suite::Suite s, const keys::VerifyingKey& key,
                                                   const HeaderHash& hh, std::uint64_t count,
                                                   kyv_base::ByteView commitment, std::uint16_t algorithm,
                                                   kyv_base::ByteView signature) {
  if (algorithm != suite::trailer_sig_alg(s))
    return std::unexpected(CryptoError::unsupported_signature_algorithm(algorithm));
  const std::size_t n = suite::hash_len(s);
  if (key.kind_code() != suite::signing_kind(s) || commitment.size() != n || hh.size() != n)
    return std::unexpected(CryptoError::bad_signature());
  return key.verify_raw(signature_message(s, hh, count, commitment), signature, false);
}

}  // namespace kyv_crypto::transcript
