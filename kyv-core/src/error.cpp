/*
 * Builds engine errors and renders them as text in two forms, one for people and one for
 * diagnostics. The factories put an error's detail into one shared string, text_, whose meaning
 * depends on the kind: an organization, a role name or a reason. message and debug both switch on
 * the kind to decide how to read that string, or hand over to the wrapped format, crypto or I/O
 * error. A new kind therefore needs a branch in message and a name in debug.
 */
#include "kyv_core/error.hpp"

#include <fmt/format.h>

#include "kyv_crypto/keys.hpp"

namespace kyv_core::error {

// Anything other than Service is worded as the recipient organization, so a new role would need
// its own case here.
const char* CoreError::role_name(kyv_format::header::EnvelopeRole role) noexcept {
  return role == kyv_format::header::EnvelopeRole::Service ? "service" : "recipient organization";
}

CoreError CoreError::untrusted_sender(std::string org, const kyv_format::header::KeyId& key_id) {
  CoreError e(Kind::UntrustedSender, std::move(org));
  e.key_hex_ = kyv_crypto::keys::hex16(key_id);
  return e;
}

CoreError CoreError::missing_envelope(kyv_format::header::EnvelopeRole role) {
  return CoreError(Kind::MissingEnvelope, role_name(role));
}

CoreError CoreError::envelope_mismatch(kyv_format::header::EnvelopeRole role) {
  return CoreError(Kind::EnvelopeMismatch, role_name(role));
}

std::string CoreError::message() const {
  switch (kind_) {
    // The inner error is dereferenced without a check, so an error of this kind must hold one; the
    // same goes for Crypto and Io below.
    case Kind::Format: return fmt::format("integrity verification failed: {}", format_error()->message());
    case Kind::Crypto: return crypto_error()->message();
    case Kind::Io: return fmt::format("I/O error: {}", io_error()->message());
    case Kind::UntrustedSender: return fmt::format("sender {} (key {}) is not in the trust store", text_, key_hex_);
    case Kind::PayloadCommitmentMismatch: return "payload commitment does not match the trailer";
    case Kind::ArtifactChanged: return "artifact changed between verification and decryption";
    case Kind::MissingEnvelope: return fmt::format("artifact is missing the required {} key envelope", text_);
    case Kind::EnvelopeMismatch: return fmt::format("key does not match the {} key envelope", text_);
    case Kind::InvalidManifest: return fmt::format("invalid manifest: {}", text_);
    case Kind::LengthMismatch: return "plaintext length does not match the manifest";
    case Kind::InvalidKeyFile: return fmt::format("invalid key file: {}", text_);
    case Kind::InvalidRequest: return fmt::format("invalid request: {}", text_);
  }
  return "unknown engine error";
}

std::string CoreError::debug() const {
  // Indexed by the numeric value of the kind, so the names must stay in the order in which Kind
  // declares its values.
  static constexpr const char* kNames[] = {"Format",          "Crypto",          "Io",
                                           "UntrustedSender", "PayloadCommitmentMismatch",
                                           "ArtifactChanged", "MissingEnvelope", "EnvelopeMismatch",
                                           "InvalidManifest", "LengthMismatch",  "InvalidKeyFile",
                                           "InvalidRequest"};
  std::string s = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::Format: return s + "(" + format_error()->debug() + ")";
    case Kind::Crypto: return s + "(" + crypto_error()->debug() + ")";
    case Kind::Io: return s + "(" + io_error()->debug() + ")";
    case Kind::UntrustedSender: return s + fmt::format(" {{ org: {:?}, key_id: {} }}", text_, key_hex_);
    case Kind::MissingEnvelope:
    case Kind::EnvelopeMismatch:
    case Kind::InvalidManifest:
    case Kind::InvalidKeyFile:
    case Kind::InvalidRequest: return s + fmt::format("({:?})", text_);
    default: return s;
  }
}

}  // namespace kyv_core::error
