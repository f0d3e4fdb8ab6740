#pragma once
// The OpenID Connect authorization-code flow with PKCE (S256): PKCE values, the
// authorization address, discovery, the code exchange, and the development sign-in that
// runs the whole flow against a provider that redirects at once.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kyv_base/json_record.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/error.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_protocol::oidc_login {

// The PKCE values of one sign-in. The verifier stays in memory until the code exchange and
// is wiped when the values are released.
struct Pkce {
  std::string verifier;   // 43 characters of URL-safe Base64 without padding
  std::string challenge;  // the S256 transformation of the verifier

  // 32 random bytes; a failure of the random source ends the program.
  static Pkce new_();
  // The S256 challenge of a verifier.
  static std::string challenge_of(std::string_view verifier);

  Pkce() = default;
  Pkce(std::string v, std::string c) : verifier(std::move(v)), challenge(std::move(c)) {}
  Pkce(const Pkce&) = default;
  Pkce(Pkce&&) noexcept = default;
  Pkce& operator=(const Pkce&) = default;
  Pkce& operator=(Pkce&&) noexcept = default;
  ~Pkce();
};

// The part of a provider's discovery document that is used. Lenient reader.
struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;

  [[nodiscard]] static kyv_base::json::Result<Discovery> read_json(const kyv_base::json::Json& v);
};

// The token endpoint's answer; only "id_token" is used. Lenient reader.
struct TokenResponse {
  std::string id_token;

  [[nodiscard]] static kyv_base::json::Result<TokenResponse> read_json(const kyv_base::json::Json& v);
};

// The code exchange as the token endpoint takes it: form-encoded pairs, in order. The values
// (the code verifier and any client secret among them) are wiped with the form.
struct CodeExchangeForm {
  text::FormPairs pairs;

  CodeExchangeForm() = default;
  explicit CodeExchangeForm(text::FormPairs p) : pairs(std::move(p)) {}
  CodeExchangeForm(const CodeExchangeForm&) = default;
  CodeExchangeForm(CodeExchangeForm&&) noexcept = default;
  CodeExchangeForm& operator=(const CodeExchangeForm&) = default;
  CodeExchangeForm& operator=(CodeExchangeForm&&) noexcept = default;
  ~CodeExchangeForm();
};

// The development provider's answer to the authorization request: a redirect that is read,
// never followed, and the two values of its Location's query (the last of a repeated name).
struct AuthorizeRedirect {
  std::optional<std::string> state;
  std::optional<std::string> code;

  // UnexpectedStatus unless 3xx; InvalidResponse "no redirect" without a Location of visible
  // ASCII, "bad redirect" when it is not an absolute URL.
  [[nodiscard]] static std::expected<AuthorizeRedirect, ProtocolError> read(const client::HttpAnswer& answer);
};

// The fixed redirect address of the development sign-in; it is read, never connected to.
inline constexpr std::string_view kDevRedirectUri = "http://127.0.0.1:9/callback";

// application/x-www-form-urlencoded pairs, both ways.
using text::form_decode;
using text::form_encode;

// The authorization address: the endpoint (keeping any query it has) followed by
// response_type, client_id, redirect_uri, scope, state, nonce, code_challenge,
// code_challenge_method and, when given, login_hint. InvalidResponse "authorization
// endpoint" when the endpoint is not a URL.
[[nodiscard]] std::expected<std::string, ProtocolError> authorize_url(const Discovery& discovery, std::string_view client_id,
                                                        std::string_view redirect_uri, std::string_view state,
                                                        std::string_view nonce, const Pkce& pkce,
                                                        std::optional<std::string_view> login_hint);

// Fetches and checks the issuer's discovery document: its "issuer" must equal the issuer
// text byte for byte and every endpoint must pass the address rule.
[[nodiscard]] std::expected<Discovery, ProtocolError> discover(const client::ManagedClient& http, std::string_view issuer);

// Exchanges an authorization code for the ID token at the token endpoint.
[[nodiscard]] std::expected<std::string, ProtocolError> exchange_code(const client::ManagedClient& http, const Discovery& discovery,
                                                        std::string_view code, std::string_view redirect_uri,
                                                        std::string_view client_id, const Pkce& pkce,
                                                        std::optional<std::string_view> client_secret);

// Signs in against a development provider without a browser and returns an ID token
// that names the given nonce.
[[nodiscard]] std::expected<std::string, ProtocolError> dev_auto_login(const client::ManagedClient& http, std::string_view issuer,
                                                         std::string_view client_id,
                                                         std::optional<std::string_view> login_hint,
                                                         std::string_view nonce);

}  // namespace kyv_protocol::oidc_login

template <>
struct kyv_protocol::client::RecordWriter<kyv_protocol::oidc_login::CodeExchangeForm> {
  static constexpr std::string_view content_type = "application/x-www-form-urlencoded";
  // Built in wiping storage and copied once into the body, which the transport wipes.
  static std::string write(const oidc_login::CodeExchangeForm& form) {
    const kyv_base::SecretText text = text::form_encode_secret(form.pairs);
    return std::string(text.data(), text.size());
  }
};
