/*
 * Builds the text shown for a ProtocolError, choosing by its kind which stored field to use: text,
 * status, refusal reason or crypto error.
 */
#include "kyv_protocol/error.hpp"

#include <fmt/format.h>

namespace kyv_protocol::error {

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::InsecureUrl:
      return fmt::format("refusing insecure URL {} (https is required outside loopback dev mode)", text_);
    case Kind::Network:
      return fmt::format("network error: {}", text_);
    case Kind::Denied:
      return fmt::format("access denied: {}", types::to_string(reason_));
    case Kind::ServiceMessage:
      return text_;
    case Kind::UnexpectedStatus:
      return fmt::format("unexpected HTTP status {}", status_);
    case Kind::InvalidResponse:
      return fmt::format("invalid response: {}", text_);
    case Kind::Crypto:
      // Without a stored crypto error the message is empty rather than a null dereference.
      return crypto_ ? crypto_->message() : std::string();
  }
  return {};
}

}  // namespace kyv_protocol::error
