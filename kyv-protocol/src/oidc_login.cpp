/*
 * Signs a user in through an OpenID provider with the authorization-code flow and PKCE. The
 * issuer's discovery document supplies the endpoints, authorize_url builds the address to visit,
 * and exchange_code trades the code that comes back for an ID token. One Pkce object has to last
 * for the whole login, because its challenge goes into the address and its verifier into the
 * exchange. dev_auto_login runs these steps in order by itself, reading the code straight from the
 * provider's redirect. The ID token is handed back as undecoded text.
 */
#include "kyv_protocol/oidc_login.hpp"

#include <variant>
#include <fmt/format.h>

#include "kyv_base/bytes.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_base/random.hpp"
#include "kyv_base/try.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_protocol/endpoints.hpp"

namespace kyv_protocol::oidc_login {
namespace {

using client::ManagedClient;
using kyv_base::json::Json;
using kyv_base::json::Mode;
using kyv_base::json::RecordReader;

// The query of an absolute URL. http(s) addresses go through the URL parser; an address of
// another scheme (an app's own redirect scheme) only needs a valid scheme to be absolute.
[[nodiscard]] std::expected<std::optional<std::string>, std::monostate> absolute_url_query(std::string_view text) {
  // The result has two levels: unexpected means the text is no absolute URL, while an empty
  // optional means a valid URL without a query.
  if (auto u = client::parse_url(text)) return u->query;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::monostate{});
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return std::unexpected(std::monostate{});
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    // After its first letter a scheme may also hold digits, plus, minus and dot, so "my-app.v2"
    // passes and "my_app" does not.
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::unexpected(std::monostate{});
    // Setting bit 0x20 lower-cases an ASCII letter. The digits and the three signs let through
    // above already have that bit, so they stay as they are, and "HTTP" is caught by the
    // comparison with "http" below.
    scheme += char(c | 0x20);
  }
  // The special schemes have their own rules; the URL parser has refused this one.
  for (const char* special : {"http", "https", "ws", "wss", "ftp", "file"})
    if (scheme == special) return std::unexpected(std::monostate{});
  if (text.find_first_of(" \t") != std::string_view::npos) return std::unexpected(std::monostate{});
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, so that a '?' inside it is not taken for the start of the query:
  // "x:cb?code=7#a?b" gives "code=7".
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  if (q == std::string_view::npos) return std::optional<std::string>{};
  return std::optional<std::string>(rest.substr(q + 1));
}

// A header value that is visible ASCII (blanks included) or tab only.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

}  // namespace

// The challenge is sent openly in the authorization address, so the verifier alone needs wiping.
Pkce::~Pkce() { kyv_base::cleanse(verifier.data(), verifier.size()); }

std::string Pkce::challenge_of(std::string_view verifier) {
  // The hash covers the encoded text of the verifier, not the random bytes behind it, because the
  // provider repeats the calculation on the text it receives as code_verifier.
  auto digest = kyv_crypto::hash::sha256(kyv_base::as_bytes(verifier));
  return kyv_base::base64url_encode(digest);
}

Pkce Pkce::new_() {
  // Without padding, 32 bytes make 43 base64url characters, the shortest verifier PKCE permits.
  auto raw = kyv_base::random_secret(32);
  Pkce p;
  p.verifier = kyv_base::base64url_encode(raw.view());
  p.challenge = challenge_of(p.verifier);
  return p;
}

kyv_base::json::Result<Discovery> Discovery::read_json(const Json& v) {
  RecordReader r(v, Mode::Lenient);
  Discovery d;
  d.issuer = r.req<std::string>("issuer");
  d.authorization_endpoint = r.req<std::string>("authorization_endpoint");
  d.token_endpoint = r.req<std::string>("token_endpoint");
  d.jwks_uri = r.req<std::string>("jwks_uri");
  // The req calls return plain values, so a missing or mistyped field comes to light here; d must
  // not leave the function before this check.
  KYV_TRY(r.finish());
  return d;
}

kyv_base::json::Result<TokenResponse> TokenResponse::read_json(const Json& v) {
  RecordReader r(v, Mode::Lenient);
  TokenResponse t;
  // An access or refresh token in the same answer is not kept.
  t.id_token = r.req<std::string>("id_token");
  KYV_TRY(r.finish());
  return t;
}

CodeExchangeForm::~CodeExchangeForm() {
  for (auto& [name, value] : pairs) kyv_base::cleanse(value.data(), value.size());
}

std::expected<AuthorizeRedirect, ProtocolError> AuthorizeRedirect::read(const client::HttpAnswer& answer) {
  // The answer must be the redirect itself: had the HTTP client followed it, the code in its
  // Location header would be lost to us.
  if (answer.status < 300 || answer.status > 399) return std::unexpected(ProtocolError::unexpected_status(answer.status));
  auto location = answer.header("location");
  if (!location || !visible_ascii(*location)) return std::unexpected(ProtocolError::invalid_response("no redirect"));
  auto query = absolute_url_query(*location);
  if (!query) return std::unexpected(ProtocolError::invalid_response("bad redirect"));
  AuthorizeRedirect out;
  // A missing query decodes as empty text and leaves state and code unset, which dev_auto_login
  // then refuses. If a parameter is repeated, the last one wins.
  for (auto& [k, v] : form_decode(query->value_or(""))) {
    if (k == "state") out.state = std::move(v);
    else if (k == "code") out.code = std::move(v);
  }
  return out;
}

[[nodiscard]] std::expected<std::string, ProtocolError> authorize_url(const Discovery& discovery, std::string_view client_id,
                                                        std::string_view redirect_uri, std::string_view state,
                                                        std::string_view nonce, const Pkce& pkce,
                                                        std::optional<std::string_view> login_hint) {
  auto url = client::parse_url(discovery.authorization_endpoint);
  if (!url) return std::unexpected(ProtocolError::invalid_response("authorization endpoint"));
  text::FormPairs params{
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", "openid email"},
      {"state", std::string(state)},
      {"nonce", std::string(nonce)},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
  };
  if (login_hint) params.emplace_back("login_hint", std::string(*login_hint));
  // A query already present in the endpoint is kept: "a=1" becomes "a=1&response_type=code" and so
  // on.
  std::string query = url->query.value_or("");
  if (!query.empty()) query += '&';
  query += form_encode(params);
  url->query = std::move(query);
  return url->href();
}

[[nodiscard]] std::expected<Discovery, ProtocolError> discover(const ManagedClient& http, std::string_view issuer) {
  KYV_TRY_LET(doc, endpoints::call<endpoints::kDiscovery>(http, issuer, {}));
  // The comparison is exact, so a trailing slash on one side alone is a mismatch. It stops a
  // document published for one issuer from being used for another.
  if (doc.issuer != issuer) return std::unexpected(ProtocolError::invalid_response("discovery issuer mismatch"));
  // These addresses come out of the answer, so they are checked before a code or verifier is sent
  // to them. The first one refused ends the discovery.
  for (const std::string* endpoint : {&doc.authorization_endpoint, &doc.token_endpoint, &doc.jwks_uri})
    KYV_TRY(client::check_url(*endpoint, http.development()));
  return doc;
}

[[nodiscard]] std::expected<std::string, ProtocolError> exchange_code(const ManagedClient& http, const Discovery& discovery,
                                                        std::string_view code, std::string_view redirect_uri,
                                                        std::string_view client_id, const Pkce& pkce,
                                                        std::optional<std::string_view> client_secret) {
  // Built in place: an initializer list would leave copies of the verifier behind. A
  // confidential client's secret travels in the form, never in an Authorization header.
  CodeExchangeForm form;
  // Five fixed fields plus the optional secret. If the vector had to grow, short strings would be
  // copied out of their inline buffers and leave unwiped bytes in freed memory, so a new field
  // must raise this number.
  form.pairs.reserve(6);
  form.pairs.emplace_back("grant_type", "authorization_code");
  form.pairs.emplace_back("code", code);
  // Must equal the redirect_uri given to authorize_url, or the provider rejects the code.
  form.pairs.emplace_back("redirect_uri", redirect_uri);
  form.pairs.emplace_back("client_id", client_id);
  form.pairs.emplace_back("code_verifier", pkce.verifier);
  if (client_secret) form.pairs.emplace_back("client_secret", *client_secret);
  KYV_TRY_LET(answer, endpoints::send<endpoints::kTokenExchange>(http, discovery.token_endpoint, {}, form));
  // Any status outside 2xx is unexpected; a provider's error object is not the service's.
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(ProtocolError::unexpected_status(answer.status));
  KYV_TRY_LET(token, client::read_body<endpoints::AnswerOf<endpoints::kTokenExchange>>(answer));
  // A member is not moved implicitly on return; without std::move the token would be copied.
  return std::move(token.id_token);
}

[[nodiscard]] std::expected<std::string, ProtocolError> dev_auto_login(const ManagedClient& http, std::string_view issuer,
                                                         std::string_view client_id,
                                                         std::optional<std::string_view> login_hint,
                                                         std::string_view nonce) {
  KYV_TRY_LET(discovery, discover(http, issuer));
  Pkce pkce = Pkce::new_();
  // 16 random bytes, 32 hex digits, tie the redirect to this very request; the comparison below
  // refuses a redirect that belongs to another.
  std::string state = kyv_base::hex_encode(kyv_base::random_array<16>());
  KYV_TRY_LET(url, authorize_url(discovery, client_id, kDevRedirectUri, state, nonce, pkce, login_hint));

  // This works with a provider that redirects at once; a login page with status 200 ends in
  // unexpected_status.
  KYV_TRY_LET(answer, endpoints::send<endpoints::kAuthorize>(http, url, {}));
  KYV_TRY_LET(redirect, AuthorizeRedirect::read(answer));
  if (redirect.state != state) return std::unexpected(ProtocolError::invalid_response("state mismatch"));
  if (!redirect.code) return std::unexpected(ProtocolError::invalid_response("no code"));
  return exchange_code(http, discovery, *redirect.code, kDevRedirectUri, client_id, pkce, std::nullopt);
}

}  // namespace kyv_protocol::oidc_login
