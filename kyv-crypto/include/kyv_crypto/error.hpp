/*
 * Carries a failure as a small value: a kind, a number and an optional text. Callers build one
 * through the named factories, which fill the fields their kind uses and leave the others at 0 or
 * null, then read it back through the accessors or compare two with ==.
 */
#pragma once
// The engine's cryptographic failures.
#include <cstdint>
#include <string>

namespace kyv_crypto::error {

class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedSuite,
    UnsupportedSignatureAlgorithm,
    BadSignature,
    Decryption,
    EnvelopeOpen,
    KeyCommitmentMismatch,
    InvalidKey,
    WrongKeyKind,
    Encryption,
    StreamState,
  };

  static CryptoError unsupported_suite(std::uint16_t id) { return {Kind::UnsupportedSuite, id, nullptr}; }
  static CryptoError unsupported_signature_algorithm(std::uint16_t n) {
    return {Kind::UnsupportedSignatureAlgorithm, n, nullptr};
  }
  static CryptoError bad_signature() { return {Kind::BadSignature, 0, nullptr}; }
  static CryptoError decryption() { return {Kind::Decryption, 0, nullptr}; }
  static CryptoError envelope_open() { return {Kind::EnvelopeOpen, 0, nullptr}; }
  static CryptoError key_commitment_mismatch() { return {Kind::KeyCommitmentMismatch, 0, nullptr}; }
  static CryptoError invalid_key() { return {Kind::InvalidKey, 0, nullptr}; }
  static CryptoError wrong_key_kind() { return {Kind::WrongKeyKind, 0, nullptr}; }
  static CryptoError encryption() { return {Kind::Encryption, 0, nullptr}; }
  // `what` must be a static text.
  static CryptoError stream_state(const char* what) { return {Kind::StreamState, 0, what}; }

  Kind kind() const { return kind_; }
  std::uint16_t number() const { return number_; }  // suite id or algorithm number
  // Turns the null stored by most factories into an empty string, so callers can print or compare
  // the result without a null check.
  const char* text() const { return text_ ? text_ : ""; }
  std::string message() const;
  std::string debug() const;  // kind name and payload, for diagnostics only

  friend bool operator==(const CryptoError& a, const CryptoError& b) {
    // The std::string makes this compare characters, not addresses, so equal texts at different
    // addresses match.
    return a.kind_ == b.kind_ && a.number_ == b.number_ && std::string(a.text()) == b.text();
  }

 private:
  // Private, so errors come from the factories; not explicit, because their braced returns convert
  // through it.
  CryptoError(Kind k, std::uint16_t n, const char* t) : kind_(k), number_(n), text_(t) {}
  Kind kind_;
  std::uint16_t number_;
  // Not owned: copies of the error share the pointer.
  const char* text_;
};

}  // namespace kyv_crypto::error
