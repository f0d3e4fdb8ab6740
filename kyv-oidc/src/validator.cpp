/*
 * Turns an ID token into an Identity, or into the reason it was refused. validate reads the
 * unverified header to learn the algorithm and key id, obtains a key through key_for, lets
 * jwt::decode check the signature and registered claims, and then applies its own rules for
 * subject, age and nonce. key_for answers from the per-issuer cache or calls fetch_jwks, which
 * reads the discovery document and then the key set. The cache is the state shared between
 * threads: lookups take its lock shared, and replacing an entry takes it exclusively.
 */
#include "kyv_oidc/validator.hpp"

#include <limits>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_base/try.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/oidc_login.hpp"

namespace kyv_oidc {
namespace {

using kyv_base::json::Json;
using kyv_protocol::client::ManagedClient;

class SystemClock final : public Clock {
 public:
  std::int64_t unix_now() const override { return kyv_protocol::unix_now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The standard reason phrase of a status, as HTTP libraries print it after the number.
std::string_view reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// With a key id: the set's first key carrying it. Without: the only key of a one-key set.
std::optional<jwt::DecodingKey> choose_key(const jwt::JwkSet& set, const std::optional<std::string>& kid) {
  const jwt::Jwk* chosen = nullptr;
  if (kid) {
    for (const auto& k : set.keys)
      if (k.kid == kid) {
        chosen = &k;
        break;
      }
  } else if (set.keys.size() == 1) {
    chosen = &set.keys.front();
  }
  if (!chosen) return std::nullopt;
  return jwt::DecodingKey::from_jwk(*chosen);
}

// The pointer refers into the claims document, so it is valid only as long as that document is. A
// claim that is present but null gives a non-null pointer to a null value.
const Json* claim(const Json& claims, std::string_view name) {
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &*it;
}

// A claim of another type is treated as absent, so an optional field such as "email" cannot fail
// the token by its type.
std::optional<std::string> text_claim(const Json& claims, std::string_view name) {
  const Json* v = claim(claims, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// "iat" as a JSON integer in the signed 64-bit range; fractions, texts and larger numbers fail.
std::optional<std::int64_t> iat_claim(const Json& claims) {
  const Json* v = claim(claims, "iat");
  if (!v) return std::nullopt;
  // The unsigned case comes first because is_number_integer is true for it as well, and the
  // conversion would wrap above the signed maximum.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Accepts one text or an array of texts: "admins" gives one group, and ["a", 7, "b"] gives "a" and
// "b". Anything else gives no groups and does not fail the token.
std::vector<std::string> groups_claim(const Json& claims, std::string_view name) {
  std::vector<std::string> out;
  const Json* v = claim(claims, name);
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const auto& g : *v)
      if (g.is_string()) out.push_back(g.get<std::string>());
  }
  return out;
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Created on the first call and shared afterwards; the language makes this initialization
  // thread-safe.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

Validator::Validator(ManagedClient http, std::shared_ptr<const Clock> clock)
    : cache_(std::make_unique<Cache>()), http_(std::move(http)), clock_(std::move(clock)) {}
// The cache sits behind a pointer because its mutex cannot be moved. A moved-from Validator has no
// cache left and must not be asked for keys.
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;
Validator::~Validator() = default;

std::expected<Validator, OidcError> Validator::new_(bool development) { return new_(development, system_clock()); }

std::expected<Validator, OidcError> Validator::new_(bool development, std::shared_ptr<const Clock> clock,
                                                    kyv_protocol::client::TlsTrust trust) {
  auto http = ManagedClient::new_(development, std::move(trust));
  if (!http) return std::unexpected(OidcError::issuer_unavailable(http.error().message()));
  // A null clock falls back to the system one, so clock_ can be used later without a check.
  return Validator(std::move(*http), clock ? std::move(clock) : system_clock());
}

// Network, status and parsing failures alike become IssuerUnavailable, with the cause as detail.
// The cache is neither read nor written here; key_for does both.
std::expected<jwt::JwkSet, OidcError> Validator::fetch_jwks(std::string_view issuer) const {
  auto discovery = kyv_protocol::oidc_login::discover(http_, issuer);
  if (!discovery) return std::unexpected(OidcError::issuer_unavailable(discovery.error().message()));
  namespace endpoints = kyv_protocol::endpoints;
  auto answer = endpoints::send<endpoints::kKeySet>(http_, discovery->jwks_uri, {});
  if (!answer) return std::unexpected(OidcError::issuer_unavailable(answer.error().text()));
  // Anything outside 200 to 299 fails before the body is read, so an error page is not reported as
  // a bad key set.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        OidcError::issuer_unavailable(fmt::format("JWKS status {} {}", answer->status, reason_phrase(answer->status))));
  auto set = kyv_protocol::client::read_body<endpoints::AnswerOf<endpoints::kKeySet>>(*answer);
  if (!set) return std::unexpected(OidcError::issuer_unavailable(set.error().text()));
  return std::move(*set);
}

// Returns a key that owns its data, so it stays usable after the lock is released and the cached
// set is replaced.
std::expected<jwt::DecodingKey, OidcError> Validator::key_for(const std::string& issuer,
                                                               const std::optional<std::string>& kid) const {
  bool may_fetch = true;
  {
    std::shared_lock read(cache_->lock);
    if (auto it = cache_->entries.find(issuer); it != cache_->entries.end()) {
      auto age = clock_->monotonic() - it->second.fetched_at;
      auto key = choose_key(it->second.jwks, kid);
      if (key && age < kJwksMaxAge) return std::move(*key);
      // Reached when the key is missing or the set is too old. At 29.9 seconds the age truncates
      // to 29 and a missing key is refused without a fetch; at 30 it is fetched. A set of 600
      // seconds or more is always past this limit.
      may_fetch = std::chrono::duration_cast<std::chrono::seconds>(age) >= kJwksMinRefetch;
    }
  }
  if (!may_fetch) return std::unexpected(OidcError::unknown_key());

  // No lock is held while the network is used; two concurrent misses may both fetch.
  KYV_TRY_LET(set, fetch_jwks(issuer));
  // Must come before the set is moved into the cache below.
  auto key = choose_key(set, kid);
  {
    std::unique_lock write(cache_->lock);
    // The fresh set is stored even when it lacks the wanted key. That starts the 30-second wait,
    // so repeated tokens with an unknown key id do not each cause a fetch.
    cache_->entries.insert_or_assign(issuer, CachedJwks{std::move(set), clock_->monotonic()});
  }
  if (!key) return std::unexpected(OidcError::unknown_key());
  return std::move(*key);
}

std::expected<Identity, OidcError> Validator::validate(const IssuerConfig& config, std::string_view token,
                                                       std::optional<std::string_view> expected_nonce) const {
  // The length limit is applied before decoding, which bounds the work done for an oversized
  // token.
  if (token.empty() || token.size() > kMaxTokenLength) return std::unexpected(OidcError::malformed());
  auto header = jwt::decode_header(token);
  if (!header) return std::unexpected(OidcError::malformed());
  // Refused before the key lookup, so a token with an HMAC algorithm causes no network request.
  if (jwt::is_hmac(header->alg)) return std::unexpected(OidcError::algorithm_not_allowed());

  KYV_TRY_LET(key, key_for(config.issuer, header->kid));

  const std::int64_t now = clock_->unix_now();
  // The algorithm comes from the token's own header, so the real restriction is the key: decode
  // refuses an algorithm that does not suit the key's family. The remaining fields keep their
  // defaults, including 60 seconds of leeway and the required claims.
  jwt::Validation v{header->alg, config.issuer, config.client_id};
  auto claims_doc = jwt::decode(token, key, v, now);
  if (!claims_doc) return std::unexpected(OidcError::invalid(claims_doc.error().to_string_lossy()));
  const Json& claims = claims_doc->root();

  auto sub = text_claim(claims, "sub");
  // decode only made sure that "sub" is present and not null; here it must also be text of 1 to
  // 255 bytes.
  if (!sub || sub->empty() || sub->size() > 255) return std::unexpected(OidcError::invalid("sub"));

  auto iat = iat_claim(claims);
  if (!iat) return std::unexpected(OidcError::invalid("iat"));
  // 128-bit differences: an "iat" at either end of the range must not wrap.
  __int128 age = __int128(now) - __int128(*iat);
  // With now at 1000 and the usual limit of 600, an "iat" from 400 to 1060 passes. One too far
  // ahead is also reported as TooOld, and that bound still applies when the age limit has been
  // removed.
  if ((max_age_ && age > *max_age_) || -age > kMaxFutureIat) return std::unexpected(OidcError::too_old());

  // With an expected nonce, a missing or non-text claim counts as a mismatch. Without one, a nonce
  // in the token is ignored.
  if (expected_nonce) {
    auto nonce = text_claim(claims, "nonce");
    if (!nonce || *nonce != *expected_nonce) return std::unexpected(OidcError::nonce_mismatch());
  }

  Identity id;
  id.issuer = config.issuer;
  id.sub = std::move(*sub);
  id.email = text_claim(claims, "email");
  // Accepts the boolean true and the exact text "true"; other values, such as 1 or "True", leave
  // the field false.
  if (const Json* ev = claim(claims, "email_verified"))
    id.email_verified = (ev->is_boolean() && ev->get<bool>()) || (ev->is_string() && ev->get<std::string>() == "true");
  id.acr = text_claim(claims, "acr");
  id.groups = groups_claim(claims, config.group_claim);
  id.iat = *iat;
  return id;
}

}  // namespace kyv_oidc
