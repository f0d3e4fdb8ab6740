#pragma once
// The failure of one call to the service, a key agent, an identity provider or the update
// endpoint. Each kind has one fixed display text, given by message().
#include <cstdint>
#include <optional>
#include <string>
#include "kyv_crypto/error.hpp"
#include "kyv_protocol/error_body.hpp"

namespace kyv_protocol::error {

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    InsecureUrl,       // text: the address exactly as passed
    Network,           // text: the transport's description
    Denied,            // reason()
    ServiceMessage,    // text: the service's own message
    UnexpectedStatus,  // status()
    InvalidResponse,   // text
    Crypto,            // crypto()
  };

  static ProtocolError insecure_url(std::string address) { return {Kind::InsecureUrl, std::move(address)}; }
  static ProtocolError network(std::string description) { return {Kind::Network, std::move(description)}; }
  static ProtocolError denied(types::DenyReason reason) {
    ProtocolError e{Kind::Denied, {}};
    e.reason_ = reason;
    return e;
  }
  static ProtocolError service_message(std::string text) { return {Kind::ServiceMessage, std::move(text)}; }
  static ProtocolError unexpected_status(std::uint16_t status) {
    ProtocolError e{Kind::UnexpectedStatus, {}};
    e.status_ = status;
    return e;
  }
  static ProtocolError invalid_response(std::string text) { return {Kind::InvalidResponse, std::move(text)}; }
  static ProtocolError crypto(kyv_crypto::error::CryptoError err) {
    ProtocolError e{Kind::Crypto, {}};
    e.crypto_ = err;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  types::DenyReason reason() const { return reason_; }             // meaningful for Denied
  std::uint16_t status() const { return status_; }                 // meaningful for UnexpectedStatus
  const std::optional<kyv_crypto::error::CryptoError>& crypto() const { return crypto_; }

  std::string message() const;

 private:
  ProtocolError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  types::DenyReason reason_ = types::DenyReason::InvalidRequest;
  std::uint16_t status_ = 0;
  std::optional<kyv_crypto::error::CryptoError> crypto_;
};

}  // namespace kyv_protocol::error

namespace kyv_protocol {
using error::ProtocolError;
}
