#pragma once
// Why an ID token was refused. Each kind has one fixed display text, given by message().
#include <cstdint>
#include <string>
#include <utility>

namespace kyv_oidc::error {

class OidcError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    AlgorithmNotAllowed,
    UnknownKey,
    Invalid,            // text: the failed check
    TooOld,
    NonceMismatch,
    IssuerUnavailable,  // text: why
  };

  static OidcError malformed() { return {Kind::Malformed, {}}; }
  static OidcError algorithm_not_allowed() { return {Kind::AlgorithmNotAllowed, {}}; }
  static OidcError unknown_key() { return {Kind::UnknownKey, {}}; }
  static OidcError invalid(std::string what) { return {Kind::Invalid, std::move(what)}; }
  static OidcError too_old() { return {Kind::TooOld, {}}; }
  static OidcError nonce_mismatch() { return {Kind::NonceMismatch, {}}; }
  static OidcError issuer_unavailable(std::string why) { return {Kind::IssuerUnavailable, std::move(why)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Invalid and IssuerUnavailable only
  std::string message() const;

  friend bool operator==(const OidcError&, const OidcError&) = default;

 private:
  OidcError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace kyv_oidc::error

namespace kyv_oidc {
using error::OidcError;
}
