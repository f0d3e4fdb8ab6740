/*
 * Runs an OpenID Connect provider on an HTTP server, with discovery, key set, authorization and
 * token endpoints. authorize() checks the request and stores a grant under a new code; token()
 * redeems that code once, checks the redirect address and the PKCE verifier, and mints an ID token
 * from the grant. Tokens can also be minted directly, with chosen flaws. Canned replies, a hook
 * and discovery patches can take the place of normal answers; mu_ guards them together with the
 * grants and the key set.
 */
#include "kyv_testing/oidc_provider.hpp"

#include <cctype>
#include <chrono>
#include <openssl/sha.h>

#include "kyv_base/codec.hpp"
#include "kyv_testing/jose.hpp"

namespace kyv_testing {
namespace {

using Json = nlohmann::json;

// Its own form decoding, so the double does not share a fault with the client under test.
std::string unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A plus sign stands for a space. "%41" becomes 4 * 16 + 1 = 65, the letter A, while a percent
    // sign without two hex digits after it, as in "%4", is kept as it stands.
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Splits at "&" and then at the first "=", keeping order and repeats so that token() can refuse a
// doubled parameter. "a=1&&b" gives a with 1 and b with an empty value; the empty part between is
// dropped.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find('&', start);
    auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(unescape(part.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string s256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return kyv_base::base64url_encode(kyv_base::ByteView(d, sizeof d));
}

std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since isalnum() is undefined for most negative values and c >> 4
  // must index 0 to 15. "/" is 0x2F and gives "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A native client's redirect: plain http to 127.0.0.1, any port, path "/callback".
bool loopback_callback(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:", path = "/callback";
  if (!uri.starts_with(prefix) || !uri.ends_with(path)) return false;
  // Prefix and path cannot overlap, as the first ends in a colon that the second lacks, so the
  // length does not underflow. With port 5123 the address has 30 characters, and 30 - 17 - 9 = 4.
  const auto port = uri.substr(prefix.size(), uri.size() - prefix.size() - path.size());
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

Reply oauth_error(std::string error, std::string description) {
  return Reply::json(Json{{"error", std::move(error)}, {"error_description", std::move(description)}}.dump(), 400);
}

}  // namespace

OidcProvider::OidcProvider() : OidcProvider(Options{}) {}

OidcProvider::OidcProvider(Options options)
    : options_(std::move(options)), server_(options_.mode), keys_(default_keys()) {
  server_.on("GET", "/.well-known/openid-configuration", [this](const ServerRequest&) {
    return Reply::json(discovery_doc().dump());
  });
  server_.on("GET", "/jwks", [this](const ServerRequest&) {
    std::lock_guard lock(mu_);
    if (jwks_reply_) return *jwks_reply_;
    return Reply::json(Json{{"keys", keys_}}.dump());
  });
  server_.on("GET", "/authorize", [this](const ServerRequest& r) { return authorize(r); });
  server_.on("POST", "/token", [this](const ServerRequest& r) { return token(r); });
  server_.start(options_.port);
}

// The handlers capture this, so the server has to stop before the members they use are destroyed.
OidcProvider::~OidcProvider() { server_.stop(); }

std::string OidcProvider::issuer() const { return server_.base_url(); }

std::int64_t OidcProvider::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Leaves out the 1024-bit RSA and P-521 keys: a token minted with ES512 by default names a kid
// that is not in this set, unless set_keys() supplies it.
Json OidcProvider::default_keys() {
  using jose::KeyKind;
  Json keys = Json::array();
  for (auto k : {KeyKind::Rsa2048, KeyKind::P256, KeyKind::P384, KeyKind::Ed25519})
    keys.push_back(jose::TestKey::get(k).public_jwk());
  return keys;
}

// Setting discovery_issuer_ changes just the issuer member; the endpoints and the iss claim of
// tokens keep the server's real address.
Json OidcProvider::discovery_doc() const {
  std::lock_guard lock(mu_);
  const std::string base = issuer();
  Json doc{
      {"issuer", discovery_issuer_.value_or(base)},
      {"authorization_endpoint", base + "/authorize"},
      {"token_endpoint", base + "/token"},
      {"jwks_uri", base + "/jwks"},
      {"response_types_supported", {"code"}},
      {"subject_types_supported", {"public"}},
      {"id_token_signing_alg_values_supported", {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"}},
      {"code_challenge_methods_supported", {"S256"}},
  };
  // Patches go in last, so they win over discovery_issuer_ as well. A null value removes the
  // member.
  for (auto& [k, v] : discovery_patch_.items()) {
    if (v.is_null()) doc.erase(k);
    else doc[k] = v;
  }
  return doc;
}

Json OidcProvider::claims_for(const IdTokenParams& params) const {
  const std::int64_t t = now();
  std::int64_t iat = params.iat.value_or(t);
  std::int64_t exp = params.exp.value_or(iat + 300);
  std::string aud = options_.client_id;
  std::optional<std::string> nonce = params.nonce;
  // A flaw overrides the times asked for in params. Expired gives a token that was valid for 420 -
  // 120 = 300 seconds and ended two minutes ago; Future gives one issued an hour from now.
  switch (params.flaw) {
    case TokenFlaw::None: break;
    case TokenFlaw::Expired:
      iat = t - 420;
      exp = t - 120;
      break;
    case TokenFlaw::Future:
      iat = t + 3600;
      exp = t + 7200;
      break;
    case TokenFlaw::WrongAudience: aud = "another-client"; break;
    case TokenFlaw::WrongNonce: nonce = "not-" + nonce.value_or("the-nonce"); break;
  }
  Json c{{"iss", issuer()}, {"sub", params.sub}, {"aud", aud}, {"exp", exp}, {"iat", iat},
         {"email", options_.email}, {"email_verified", true}};
  if (nonce) c["nonce"] = *nonce;
  // Applied last, so extra can replace any claim, or remove it with null, even one that a flaw has
  // set.
  for (auto& [k, v] : params.extra.items()) {
    if (v.is_null()) c.erase(k);
    else c[k] = v;
  }
  return c;
}

std::string OidcProvider::mint(const IdTokenParams& params) const {
  const auto& key = jose::TestKey::get(jose::key_kind_for(params.alg));
  Json header{{"alg", params.alg}, {"typ", "JWT"}};
  // omit_kid wins over kid. With neither set, the header names the key that signs; a kid given in
  // params can name a different one.
  if (!params.omit_kid) header["kid"] = params.kid.value_or(key.kid());
  return jose::sign_token(key, header, claims_for(params));
}

std::string OidcProvider::mint_hs256(const IdTokenParams& params, std::string_view secret) const {
  Json header{{"alg", "HS256"}, {"typ", "JWT"}};
  if (!params.omit_kid) header["kid"] = params.kid.value_or("hmac");
  return jose::sign_hs256(secret, header, claims_for(params));
}

std::string OidcProvider::mint_none(const IdTokenParams& params) const { return jose::unsigned_token(claims_for(params)); }

void OidcProvider::set_keys(Json keys) {
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
}
void OidcProvider::set_jwks_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  jwks_reply_ = std::move(reply);
}
void OidcProvider::set_discovery_issuer(std::string issuer) {
  std::lock_guard lock(mu_);
  discovery_issuer_ = std::move(issuer);
}
void OidcProvider::patch_discovery(Json members) {
  std::lock_guard lock(mu_);
  // Patches add up over calls. A null is stored like any value, so the member is removed whenever
  // the document is built.
  for (auto& [k, v] : members.items()) discovery_patch_[k] = v;
}
void OidcProvider::set_authorize_hook(AuthorizeHook hook) {
  std::lock_guard lock(mu_);
  authorize_hook_ = std::move(hook);
}
void OidcProvider::set_token_reply(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  token_reply_ = std::move(reply);
}

// Takes mu_ itself, so authorize() calls it without holding the lock. It checks nothing: the
// redirect address and challenge are compared later, in token().
std::string OidcProvider::issue_code(std::string redirect_uri, std::string challenge, std::optional<std::string> nonce,
                                     std::optional<std::string> login_hint) {
  std::lock_guard lock(mu_);
  std::string code = "code-" + std::to_string(next_code_++);
  grants_[code] = Grant{std::move(redirect_uri), std::move(challenge), std::move(nonce), std::move(login_hint)};
  return code;
}

Reply OidcProvider::authorize(const ServerRequest& req) {
  AuthorizeRequest ar;
  // A repeated parameter keeps its last value here, whereas token() refuses it.
  for (auto& [k, v] : pairs_of(req.query)) ar.params[k] = v;
  auto param = [&](const char* k) -> std::string {
    auto it = ar.params.find(k);
    return it == ar.params.end() ? std::string() : it->second;
  };
  if (param("response_type") != "code") return Reply::text(400, "unsupported response_type", "text/plain");
  if (param("client_id") != options_.client_id) return Reply::text(400, "unknown client", "text/plain");
  // A SHA-256 digest has 256 bits, which take 43 base64url characters without padding.
  if (param("code_challenge_method") != "S256" || param("code_challenge").size() != 43)
    return Reply::text(400, "PKCE S256 required", "text/plain");
  // The added spaces make "openid" match as a whole word wherever it stands, so "openid2" fails.
  auto scope = " " + param("scope") + " ";
  if (scope.find(" openid ") == std::string::npos) return Reply::text(400, "scope openid required", "text/plain");
  if (param("redirect_uri").empty() || param("state").empty())
    return Reply::text(400, "redirect_uri and state required", "text/plain");
  if (!loopback_callback(param("redirect_uri"))) return Reply::text(400, "redirect_uri not registered", "text/plain");

  std::optional<std::string> nonce, hint;
  // An absent nonce is kept apart from an empty one: absent leads to a token without a nonce
  // claim.
  if (ar.params.count("nonce")) nonce = param("nonce");
  if (ar.params.count("login_hint")) hint = param("login_hint");
  ar.code = issue_code(param("redirect_uri"), param("code_challenge"), nonce, hint);

  // The hook is copied and then run without the lock, so it can call the setters or issue_code()
  // without deadlock. Its code has already been issued and works at the token endpoint.
  AuthorizeHook hook;
  {
    std::lock_guard lock(mu_);
    hook = authorize_hook_;
  }
  if (hook) return hook(ar);
  std::string redirect = param("redirect_uri");
  redirect += redirect.find('?') == std::string::npos ? '?' : '&';
  redirect += "code=" + escape(ar.code) + "&state=" + escape(param("state"));
  return Reply::redirect(redirect, 302);
}

Reply OidcProvider::token(const ServerRequest& req) {
  {
    std::lock_guard lock(mu_);
    // A canned reply comes before every check, so it spends no code.
    if (token_reply_) return *token_reply_;
  }
  auto ct = req.header("content-type").value_or("");
  // Just the start is compared, so a charset after the type is accepted.
  if (ct.rfind("application/x-www-form-urlencoded", 0) != 0) return oauth_error("invalid_request", "form body required");
  std::map<std::string, std::string> form;
  for (auto& [k, v] : pairs_of(req.body)) {
    if (form.count(k)) return oauth_error("invalid_request", "parameter given twice: " + k);
    form[k] = v;
  }
  auto field = [&](const char* k) -> std::optional<std::string> {
    auto it = form.find(k);
    if (it == form.end()) return std::nullopt;
    return it->second;
  };
  if (field("grant_type") != "authorization_code") return oauth_error("unsupported_grant_type", "");
  if (field("client_id") != options_.client_id) return oauth_error("invalid_client", "unknown client");
  if (field("client_secret") != options_.client_secret) return oauth_error("invalid_client", "client authentication failed");

  Grant grant;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(field("code").value_or(""));
    if (it == grants_.end() || it->second.used) return oauth_error("invalid_grant", "unknown or used code");
    // Marked under the same lock as the lookup, so two requests cannot both redeem one code. The
    // redirect and PKCE checks come later, so an attempt that fails them spends the code too.
    it->second.used = true;
    grant = it->second;
  }
  if (field("redirect_uri") != grant.redirect_uri) return oauth_error("invalid_grant", "redirect_uri differs");
  auto verifier = field("code_verifier");
  if (!verifier || verifier->size() < 43 || verifier->size() > 128 || s256(*verifier) != grant.challenge)
    return oauth_error("invalid_grant", "PKCE verification failed");

  IdTokenParams params;
  params.alg = options_.signing_alg;
  params.sub = grant.login_hint.value_or("user-1");
  // The hint replaces the part before "@": hint "ann" turns "bob@host" into "ann@host", and with
  // no "@" the hint stands alone. Going through extra, it overrides the email claim set by
  // claims_for().
  if (options_.email_from_hint && grant.login_hint) {
    const auto at = options_.email.find('@');
    params.extra["email"] = *grant.login_hint + (at == std::string::npos ? "" : options_.email.substr(at));
  }
  params.nonce = grant.nonce;
  // Set here so that token_lifetime decides, not the 300 seconds claims_for() falls back to.
  params.exp = now() + options_.token_lifetime;
  return Reply::json(Json{{"access_token", "at-" + field("code").value_or("")},
                          {"token_type", "Bearer"},
                          {"expires_in", 300},
                          {"id_token", mint(params)}}
                         .dump());
}

std::size_t OidcProvider::hits(std::string_view path) const { return requests_to(path).size(); }

std::vector<ServerRequest> OidcProvider::requests_to(std::string_view path) const {
  std::vector<ServerRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

}  // namespace kyv_testing
