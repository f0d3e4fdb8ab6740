#pragma once
// An in-process OpenID Connect provider: discovery, an authorization endpoint that redirects
// at once with a code and the state to a loopback "/callback" address (any port), a token endpoint that checks the client, the redirect
// address and PKCE (S256), and a key set. It signs ID tokens with a key of each allowed
// algorithm and mints deliberately bad tokens for the validator's tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "kyv_testing/test_server.hpp"

namespace kyv_testing {

enum class TokenFlaw {
  None,
  Expired,        // "exp" two minutes in the past
  Future,         // "iat" an hour ahead
  WrongAudience,  // "aud" names another client
  WrongNonce,     // "nonce" differs from the one asked for
};

struct IdTokenParams {
  std::string alg = "RS256";  // also ES512 (a P-521 key), which the validator must refuse
  std::string sub = "user-1";
  std::optional<std::string> nonce;
  TokenFlaw flaw = TokenFlaw::None;
  std::optional<std::int64_t> iat;   // default: now
  std::optional<std::int64_t> exp;   // default: iat + 300
  std::optional<std::string> kid;    // default: the signing key's own id
  bool omit_kid = false;
  // Merged into the claims last; a null member removes that claim.
  nlohmann::json extra = nlohmann::json::object();
};

class OidcProvider {
 public:
  struct Options {
    TestServer::Mode mode = TestServer::Mode::Plain;
    std::string client_id = "kyv-desktop";
    std::optional<std::string> client_secret;  // set: a confidential client
    std::string signing_alg = "RS256";         // for tokens from the token endpoint
    std::string email = "user@example.org";
    // Each login hint its own address: "alice" signs in as alice@ the domain of `email`.
    bool email_from_hint = false;
    std::function<std::int64_t()> now;         // Unix seconds; default: the wall clock
    std::int64_t token_lifetime = 300;         // seconds from issue to "exp", token endpoint
    std::uint16_t port = 0;                    // taken when free; 0: chosen by the system
  };

  // What the authorization endpoint received (last value of each parameter).
  struct AuthorizeRequest {
    std::map<std::string, std::string> params;
    std::string code;  // the code issued for it
  };
  using AuthorizeHook = std::function<Reply(const AuthorizeRequest&)>;

  OidcProvider();
  explicit OidcProvider(Options options);
  ~OidcProvider();

  // The server's base address; the issuer the discovery document names by default.
  std::string issuer() const;
  std::string jwks_uri() const { return issuer() + "/jwks"; }
  const Options& options() const { return options_; }
  std::int64_t now() const;
  TestServer& server() { return server_; }

  // ---- tokens
  nlohmann::json claims_for(const IdTokenParams& params) const;
  std::string mint(const IdTokenParams& params) const;
  std::string mint_hs256(const IdTokenParams& params, std::string_view secret) const;
  std::string mint_none(const IdTokenParams& params) const;

  // ---- what the endpoints serve
  // The published keys: the public JWKs of the RSA, P-256, P-384 and Ed25519 keys.
  static nlohmann::json default_keys();
  void set_keys(nlohmann::json keys);  // the "keys" array served from now on
  void set_jwks_reply(std::optional<Reply> reply);
  void set_discovery_issuer(std::string issuer);
  // Members replaced in (or, when null, removed from) the discovery document.
  void patch_discovery(nlohmann::json members);
  void set_authorize_hook(AuthorizeHook hook);
  void set_token_reply(std::optional<Reply> reply);

  // Registers a code as if the authorization endpoint had issued it.
  std::string issue_code(std::string redirect_uri, std::string challenge, std::optional<std::string> nonce,
                         std::optional<std::string> login_hint = std::nullopt);

  // ---- what it saw
  std::size_t hits(std::string_view path) const;
  std::vector<ServerRequest> requests_to(std::string_view path) const;

 private:
  struct Grant {
    std::string redirect_uri, challenge;
    std::optional<std::string> nonce, login_hint;
    bool used = false;
  };

  nlohmann::json discovery_doc() const;
  Reply authorize(const ServerRequest& req);
  Reply token(const ServerRequest& req);

  Options options_;
  TestServer server_;
  mutable std::mutex mu_;
  nlohmann::json keys_;
  std::optional<Reply> jwks_reply_, token_reply_;
  std::optional<std::string> discovery_issuer_;
  nlohmann::json discovery_patch_ = nlohmann::json::object();
  AuthorizeHook authorize_hook_;
  std::map<std::string, Grant> grants_;
  std::uint64_t next_code_ = 1;
};

}  // namespace kyv_testing
