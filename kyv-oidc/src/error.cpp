/*
 * Turns a validation failure into text: the Invalid and IssuerUnavailable kinds append the detail
 * held in text_, the others give a fixed phrase. A kind outside the switch yields an empty string.
 */
#include "kyv_oidc/error.hpp"

#include <fmt/format.h>

namespace kyv_oidc::error {

std::string OidcError::message() const {
  switch (kind_) {
    case Kind::Malformed: return "token malformed";
    case Kind::AlgorithmNotAllowed: return "token algorithm not allowed";
    case Kind::UnknownKey: return "signing key not found in issuer JWKS";
    case Kind::Invalid: return fmt::format("token invalid: {}", text_);
    case Kind::TooOld: return "token too old";
    case Kind::NonceMismatch: return "nonce mismatch";
    case Kind::IssuerUnavailable: return fmt::format("issuer unavailable: {}", text_);
  }
  return {};
}

}  // namespace kyv_oidc::error
