#pragma once
// JWS compact tokens (RFC 7515/7519) and JSON Web Keys (RFC 7517/7518) on OpenSSL, Ed25519
// through the engine's strict verifier: header decoding, verification keys built from JWK
// parameters, signature and claim checks.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "kyv_base/json_record.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_oidc {

// Renders a failure kind as its name, with its detail in parentheses.
class KindLossy {
 public:
  virtual ~KindLossy() = default;
  virtual std::string to_string_lossy() const = 0;
};

}  // namespace kyv_oidc

namespace kyv_oidc::jwt {

// The JWS algorithm names a header may carry; anything else makes the header undecodable.
enum class Algorithm { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

std::optional<Algorithm> algorithm_from_name(std::string_view name);
std::string_view algorithm_name(Algorithm a);
bool is_hmac(Algorithm a);

// Why the token check failed.
class ErrorKind final : public KindLossy {
 public:
  enum class Name {
    InvalidToken,
    InvalidSignature,
    InvalidAlgorithm,
    ExpiredSignature,
    ImmatureSignature,
    InvalidIssuer,
    InvalidAudience,
    MissingRequiredClaim,
    InvalidClaimFormat,
    Base64,
    Json,
    Utf8,
  };

  explicit ErrorKind(Name n, std::optional<std::string> detail = std::nullopt)
      : name_(n), detail_(std::move(detail)) {}

  Name name() const { return name_; }
  const std::optional<std::string>& detail() const { return detail_; }
  // Name, then the detail as a quoted text in parentheses: MissingRequiredClaim("sub").
  std::string to_string_lossy() const override;

  friend bool operator==(const ErrorKind& a, const ErrorKind& b) {
    return a.name_ == b.name_ && a.detail_ == b.detail_;
  }

 private:
  Name name_;
  std::optional<std::string> detail_;
};

struct Header {
  Algorithm alg;
  std::optional<std::string> kid;
};

// Decodes the header of a compact token: exactly three dot-separated parts, a Base64url
// JSON object with a known "alg", an optional text "kid" and no "crit" (no extension is
// implemented, so none can be critical).
[[nodiscard]] std::expected<Header, ErrorKind> decode_header(std::string_view token);

// One key of a key set, as published. Only the members this program uses are kept;
// their values are checked when a verification key is built.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> n, e;       // RSA
  std::optional<std::string> crv, x, y;  // EC, OKP
};

struct JwkSet {
  std::vector<Jwk> keys;
};

// An object whose "keys" is an array of JWK objects, each with a text "kty".
// Members other than the ones kept are skipped; a member given twice is refused.
[[nodiscard]] std::expected<JwkSet, std::string> parse_jwk_set(std::string_view json_text);

// A public verification key built from a JWK.
class DecodingKey {
 public:
  enum class Family { Rsa, EcP256, EcP384, Ed25519 };

  // nullopt when the JWK is of an unsupported type or its parameters are not a valid key
  // (RSA moduli below 2048 or above 8192 bits, points off the curve, wrong lengths, Ed25519
  // points encoded other than canonically or of small order).
  static std::optional<DecodingKey> from_jwk(const Jwk& jwk);

  DecodingKey(DecodingKey&&) noexcept;
  DecodingKey& operator=(DecodingKey&&) noexcept;
  ~DecodingKey();

  Family family() const { return family_; }
  bool suits(Algorithm a) const;
  // Checks a JWS signature (raw bytes; ECDSA as r||s) over the signing input.
  bool verify(Algorithm a, std::string_view signing_input, const std::vector<std::uint8_t>& sig) const;

 private:
  struct Impl;
  DecodingKey(Family f, std::unique_ptr<Impl> impl);
  Family family_;
  std::unique_ptr<Impl> impl_;
};

struct Validation {
  Algorithm algorithm;        // the only algorithm accepted
  std::string issuer;         // "iss" must equal it
  std::string audience;       // "aud" must be it or contain it
  std::int64_t leeway = 60;   // seconds, for "exp" and "nbf"
  std::vector<std::string> required_claims{"exp", "iss", "aud", "sub"};
  bool validate_exp = true;
  bool validate_nbf = true;
  bool validate_aud = true;
};

// Verifies the token's signature with the key and checks its registered claims at `now`
// (Unix seconds). Returns the claims object.
[[nodiscard]] std::expected<kyv_base::json::Document, ErrorKind> decode(std::string_view token, const DecodingKey& key,
                                                const Validation& v, std::int64_t now);

}  // namespace kyv_oidc::jwt

// A key set read as the answer of the endpoint table's key-set call.
template <>
struct kyv_protocol::client::RecordReader<kyv_oidc::jwt::JwkSet> {
  [[nodiscard]] static std::expected<kyv_oidc::jwt::JwkSet, std::string> read(std::string_view text) {
    return kyv_oidc::jwt::parse_jwk_set(text);
  }
};
