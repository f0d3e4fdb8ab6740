/*
 * Turns a CryptoError into text in two forms. message() gives a readable sentence and debug()
 * gives the kind's name with its payload. Both are driven by the stored kind, which decides
 * whether the number, the text or neither is shown.
 */
#include "kyv_crypto/error.hpp"

#include <fmt/format.h>

namespace kyv_crypto::error {

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::UnsupportedSuite: return fmt::format("unsupported cipher suite 0x{:04x}", number_);
    case Kind::UnsupportedSignatureAlgorithm: return fmt::format("unsupported signature algorithm 0x{:04x}", number_);
    case Kind::BadSignature: return "signature verification failed";
    case Kind::Decryption: return "authenticated decryption failed";
    case Kind::EnvelopeOpen: return "key share could not be unwrapped";
    case Kind::KeyCommitmentMismatch: return "key commitment does not match";
    case Kind::InvalidKey: return "invalid key encoding";
    case Kind::WrongKeyKind: return "wrong key kind for this operation";
    case Kind::Encryption: return "encryption failed";
    case Kind::StreamState: return fmt::format("stream misuse: {}", text());
  }
  return "unknown cryptographic error";
}

std::string CryptoError::debug() const {
  // Indexed by the numeric value of the kind, so the entries must stay in the order of the Kind
  // enumerators.
  static constexpr const char* kNames[] = {"UnsupportedSuite", "UnsupportedSignatureAlgorithm", "BadSignature",
                                           "Decryption", "EnvelopeOpen", "KeyCommitmentMismatch", "InvalidKey",
                                           "WrongKeyKind", "Encryption", "StreamState"};
  std::string s = kNames[static_cast<int>(kind_)];
  // The number prints in decimal here but in hex in message(): 0x0020 shows as (32).
  if (kind_ == Kind::UnsupportedSuite || kind_ == Kind::UnsupportedSignatureAlgorithm)
    s += fmt::format("({})", number_);
  else if (kind_ == Kind::StreamState)
    s += fmt::format("({:?})", text());
  // Kinds without a payload come out as the bare name.
  return s;
}

}  // namespace kyv_crypto::error
