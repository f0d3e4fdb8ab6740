#pragma once
// The one error type of the engine's upper layer; wraps format, crypto and I/O failures.
#include <cstdint>
#include <string>
#include <variant>
#include "kyv_crypto/error.hpp"
#include "kyv_format/error.hpp"
#include "kyv_format/header.hpp"
#include "kyv_format/io_error.hpp"

namespace kyv_core::error {

using kyv_crypto::error::CryptoError;
using kyv_format::error::FormatError;
using kyv_format::error::IoError;

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Format,
    Crypto,
    Io,
    UntrustedSender,
    PayloadCommitmentMismatch,
    ArtifactChanged,
    MissingEnvelope,
    EnvelopeMismatch,
    InvalidManifest,
    LengthMismatch,
    InvalidKeyFile,
    InvalidRequest,
  };

  // Conversions of the lower families, unchanged inside.
  CoreError(FormatError e) : kind_(Kind::Format), payload_(std::move(e)) {}  // NOLINT(implicit)
  CoreError(CryptoError e) : kind_(Kind::Crypto), payload_(std::move(e)) {}  // NOLINT(implicit)
  CoreError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}          // NOLINT(implicit)

  static CoreError untrusted_sender(std::string org, const kyv_format::header::KeyId& key_id);
  static CoreError payload_commitment_mismatch() { return CoreError(Kind::PayloadCommitmentMismatch); }
  static CoreError artifact_changed() { return CoreError(Kind::ArtifactChanged); }
  static CoreError missing_envelope(kyv_format::header::EnvelopeRole role);
  static CoreError envelope_mismatch(kyv_format::header::EnvelopeRole role);
  static CoreError invalid_manifest(std::string text) { return CoreError(Kind::InvalidManifest, std::move(text)); }
  static CoreError length_mismatch() { return CoreError(Kind::LengthMismatch); }
  static CoreError invalid_key_file(std::string text) { return CoreError(Kind::InvalidKeyFile, std::move(text)); }
  static CoreError invalid_request(std::string text) { return CoreError(Kind::InvalidRequest, std::move(text)); }

  // "service" or "recipient organization".
  static const char* role_name(kyv_format::header::EnvelopeRole role) noexcept;

  Kind kind() const noexcept { return kind_; }
  const FormatError* format_error() const noexcept { return std::get_if<FormatError>(&payload_); }
  const CryptoError* crypto_error() const noexcept { return std::get_if<CryptoError>(&payload_); }
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
  // The text of the text-carrying kinds, the role name of the envelope kinds, the sender
  // organisation of UntrustedSender; "" otherwise.
  const std::string& text() const noexcept { return text_; }
  const std::string& key_hex() const noexcept { return key_hex_; }  // UntrustedSender

  std::string message() const;  // the display text
  std::string debug() const;    // kind name and data, for diagnostics only

  friend bool operator==(const CoreError& a, const CoreError& b) = default;

 private:
  explicit CoreError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::variant<std::monostate, FormatError, CryptoError, IoError> payload_;
  std::string text_;
  std::string key_hex_;
};

}  // namespace kyv_core::error
