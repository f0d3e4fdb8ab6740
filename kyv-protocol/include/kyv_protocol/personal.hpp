#pragma once
// Signing of personal-account requests with the device key: the canonical request text,
// the five "kyv-" headers that carry the signature, and the sign-up nonce.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"

namespace kyv_crypto::keys {
class SigningKey;
}

namespace kyv_protocol::personal {

using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kHeaderAccount = "kyv-account";
inline constexpr std::string_view kHeaderKeyId = "kyv-key-id";
inline constexpr std::string_view kHeaderTime = "kyv-time";
inline constexpr std::string_view kHeaderNonce = "kyv-nonce";
inline constexpr std::string_view kHeaderSignature = "kyv-signature";

// The authentication of one signed request. Nothing in it is secret.
struct RequestAuth {
  std::string account;
  kyv_base::Bytes signature;  // under the account-request context
  Id16 key_id;                // of the device signing public key
  std::int64_t time;          // seconds since the Unix epoch, as passed
  Id16 nonce;                 // fresh random bytes

  // kyv-account, kyv-key-id, kyv-time, kyv-nonce, kyv-signature, in this order.
  std::array<std::pair<std::string_view, std::string>, 5> headers() const;
};

// Why a request could not be signed.
class SignError {
 public:
  enum class Kind : std::uint8_t { Crypto, ControlCharacter };
  static SignError crypto(kyv_crypto::error::CryptoError e) { return SignError(Kind::Crypto, e, nullptr); }
  // `field` names the offending value ("method", "path" or "account id"); a static text.
  static SignError control_character(const char* field) { return SignError(Kind::ControlCharacter, std::nullopt, field); }
  Kind kind() const { return kind_; }
  const std::optional<kyv_crypto::error::CryptoError>& crypto_error() const { return crypto_; }
  std::string message() const;

 private:
  SignError(Kind k, std::optional<kyv_crypto::error::CryptoError> c, const char* f)
      : kind_(k), crypto_(c), field_(f) {}
  Kind kind_;
  std::optional<kyv_crypto::error::CryptoError> crypto_;
  const char* field_;
};

// Seven lines joined by "\n", no final line feed: the upper-cased method (a-z only), the
// path verbatim (query included), hex SHA-256 of the body, the time in decimal, the nonce,
// the account id verbatim, the key id (hex in lower case).
std::string request_message(std::string_view method, std::string_view path, kyv_base::ByteView body,
                            std::string_view account, const Id16& key_id, std::int64_t time, const Id16& nonce);

// Signs one request with a fresh nonce. A method, path or account id holding CR, LF or any
// other control byte is refused before anything is signed: no valid request has one, and
// such a value could forge another line of the message or a header.
[[nodiscard]] std::expected<RequestAuth, SignError> sign_request(const kyv_crypto::keys::SigningKey& key, std::string_view account,
                                                   std::string_view method, std::string_view path,
                                                   kyv_base::ByteView body, std::int64_t time);

// 64 hex digits: SHA-256 of "KYV-1 sign-up", a zero byte, then each public key (signing key
// first) prefixed by its length as a 16-bit little-endian integer.
std::string signup_nonce(kyv_base::ByteView signing_public, kyv_base::ByteView kem_public);

// The device credentials of a personal account, lent to one signed call.
struct DeviceCredentials {
  const kyv_crypto::keys::SigningKey& key;
  std::string_view account;
};

}  // namespace kyv_protocol::personal
