#pragma once
// Local ID-token validation: the signature against the keys the issuer publishes, the
// registered claims, the token's age and, when asked, its nonce. Key sets are cached per
// issuer so a burst of checks does not fetch them again each time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_oidc/error.hpp"
#include "kyv_oidc/jwt.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_oidc {

// What a token is checked against.
struct IssuerConfig {
  std::string issuer;       // "iss" must equal it; also where discovery is fetched and the cache key
  std::string client_id;    // "aud" must contain it
  std::string group_claim;  // the claim that carries the user's groups
};

struct Identity {
  std::string issuer;
  std::string sub;
  std::optional<std::string> email;
  bool email_verified = false;
  std::optional<std::string> acr;
  std::vector<std::string> groups;
  std::int64_t iat = 0;
};

// The validator's two clocks: Unix time for the claims, a monotonic one for cache ages.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t unix_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The system clocks (kyv_protocol::unix_now and std::chrono::steady_clock).
std::shared_ptr<const Clock> system_clock();

struct CachedJwks {
  jwt::JwkSet jwks;
  std::chrono::steady_clock::time_point fetched_at;
};

class Validator {
 public:
  static constexpr std::int64_t kMaxTokenAge = 600;          // seconds since "iat"
  static constexpr std::int64_t kMaxFutureIat = 60;          // seconds "iat" may be ahead
  static constexpr std::size_t kMaxTokenLength = 16384;      // bytes
  static constexpr std::chrono::seconds kJwksMaxAge{600};    // a set this old is fetched again before use
  static constexpr std::chrono::seconds kJwksMinRefetch{30}; // a missing key refetches once the set is this old

  // Fails with IssuerUnavailable when the HTTP client cannot be built. The trust option is
  // the HTTP client's (test programs name their own certificate authority).
  [[nodiscard]] static std::expected<Validator, OidcError> new_(bool development);
  [[nodiscard]] static std::expected<Validator, OidcError> new_(bool development, std::shared_ptr<const Clock> clock,
                                                                kyv_protocol::client::TlsTrust trust = {});

  Validator(Validator&&) noexcept;
  Validator& operator=(Validator&&) noexcept;
  ~Validator();

  // Blocking: may fetch the issuer's discovery document and key set (each bounded by the
  // HTTP client's time limit). Safe to call from several threads at once.
  [[nodiscard]] std::expected<Identity, OidcError> validate(const IssuerConfig& config, std::string_view token,
                                              std::optional<std::string_view> expected_nonce) const;

  // The signing key for an issuer and key id, from the cache or a fresh key set.
  [[nodiscard]] std::expected<jwt::DecodingKey, OidcError> key_for(const std::string& issuer,
                                                      const std::optional<std::string>& kid) const;
  // The issuer's discovery document, then its key set.
  [[nodiscard]] std::expected<jwt::JwkSet, OidcError> fetch_jwks(std::string_view issuer) const;

  // The age limit on "iat", or none. A token kept from an earlier sign-in is checked again
  // without it: its signature, issuer, audience and expiry still decide.
  std::optional<std::int64_t> max_token_age() const { return max_age_; }
  Validator without_age_limit() && {
    max_age_.reset();
    return std::move(*this);
  }

 private:
  struct Cache {
    std::shared_mutex lock;
    std::map<std::string, CachedJwks, std::less<>> entries;
  };
  Validator(kyv_protocol::client::ManagedClient http, std::shared_ptr<const Clock> clock);

  std::unique_ptr<Cache> cache_;
  std::optional<std::int64_t> max_age_ = kMaxTokenAge;
  kyv_protocol::client::ManagedClient http_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace kyv_oidc
