/*
 * Signs a user in, checks the ID token that comes back and keeps it in the session file for later
 * calls. A sign-in draws a nonce, gives it to the authenticator and then to the token check, and
 * saves only a token that passed. Later, whoami validates the saved token again and clears the
 * session if it is refused, while bearer only reads the token out of a session that is still
 * usable.
 */
#include "kyv_client/account.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/session.hpp"
#include "kyv_crypto/random.hpp"

namespace kyv_client::account {
namespace {

// 16 random bytes give 32 hex characters.
std::string random_nonce() { return kyv_base::hex_encode(kyv_crypto::random_bytes<16>()); }

// The organisation comes from the configuration, not from the token; the other identity fields
// come from the validated token, and the expiry is passed in by the caller.
WhoAmI who(const kyv_oidc::Identity& id, const ClientConfig& config, std::int64_t exp) {
  return WhoAmI{.sub = id.sub,
                .org_id = config.org_id,
                .issuer = id.issuer,
                .email = id.email,
                .groups = id.groups,
                .acr = id.acr,
                .expires_at = exp};
}

std::expected<kyv_oidc::Validator, ClientError> validator_on(const ClientConfig& config,
                                                           std::shared_ptr<const kyv_oidc::Clock> clock) {
  auto v = kyv_oidc::Validator::new_(config.dev, std::move(clock));
  if (!v) return std::unexpected(ClientError::other(v.error().message()));
  return std::move(*v);
}

}  // namespace

void WhoAmI::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("sub", sub)
      .field("org_id", org_id)
      .field("issuer", issuer)
      .field("email", email)
      .field("groups", groups)
      .field("acr", acr)
      .field("expires_at", expires_at);
}

std::expected<std::unique_ptr<login::Authenticator>, ClientError> authenticator(
    const ClientConfig& config, const kyv_protocol::client::ManagedClient& http, login::LoginMethod method) {
  // Both the opener and the cancel handle are moved out of the method, which this function owns
  // because it takes it by value.
  if (auto* browser = std::get_if<login::LoginMethod::Browser>(&method.value)) {
    return std::make_unique<login::BrowserLogin>(config.idp_issuer, config.idp_client_id, config.idp_client_secret,
                                                 http, std::move(browser->opener), login::kBrowserTimeout,
                                                 std::move(browser->cancel));
  }
  // Tested before the hint is read, so a dev login cannot be built with an ordinary configuration.
  if (!config.dev) return std::unexpected(ClientError::config("dev login is only available with a dev configuration"));
  auto& dev = std::get<login::LoginMethod::Dev>(method.value);
  return std::make_unique<login::DevLogin>(config.idp_issuer, config.idp_client_id, std::move(dev.hint), http);
}

std::expected<kyv_oidc::Validator, ClientError> validator(const ClientConfig& config) {
  return validator_on(config, kyv_oidc::system_clock());
}

std::expected<WhoAmI, ClientError> save_session(std::string id_token, const ClientConfig& config,
                                                std::string_view nonce, const std::filesystem::path& session_file) {
  KYV_TRY_LET(v, validator(config));
  // The nonce must be the one given to the authenticator, which ties the token to this sign-in and
  // not to an earlier one.
  auto id = v.validate(config.issuer_config(), id_token, nonce);
  if (!id) return std::unexpected(ClientError::login(fmt::format("the IdP returned an invalid token: {}", id.error().message())));
  // Read before the token is moved into the session below.
  auto exp = session::token_exp(id_token);
  if (!exp) return std::unexpected(ClientError::login("token has no exp"));
  KYV_TRY(session::save(session_file,
                        session::Session{.id_token = std::move(id_token), .issuer = id->issuer, .sub = id->sub, .exp = *exp}));
  return who(*id, config, *exp);
}

std::expected<WhoAmI, ClientError> login(const ClientConfig& config, const kyv_protocol::client::ManagedClient& http,
                                         const std::filesystem::path& session_file, login::LoginMethod method) {
  // The authenticator hides which method was chosen; from here on both kinds of login take the
  // same path.
  KYV_TRY_LET(auth, authenticator(config, http, std::move(method)));
  const std::string nonce = random_nonce();
  KYV_TRY_LET(token, auth->id_token(nonce));
  return save_session(std::move(token), config, nonce, session_file);
}

std::expected<WhoAmI, ClientError> whoami(const ClientConfig& config, const std::filesystem::path& session_file) {
  return whoami(config, session_file, kyv_oidc::system_clock());
}

std::expected<WhoAmI, ClientError> whoami(const ClientConfig& config, const std::filesystem::path& session_file,
                                          std::shared_ptr<const kyv_oidc::Clock> clock) {
  const std::int64_t t = clock->unix_now();
  // A clock before 1970 is taken as 0. Without the clamp, -5 would become 18446744073709551611 as
  // an unsigned number, and a session would look long expired. The time is read before the clock
  // is moved into the validator.
  KYV_TRY_LET(saved, session::require(session_file, std::uint64_t(std::max<std::int64_t>(t, 0))));
  KYV_TRY_LET(made, validator_on(config, std::move(clock)));
  // Checked again long after it was issued: the age limit belongs to the sign-in itself.
  const kyv_oidc::Validator v = std::move(made).without_age_limit();
  // No nonce is passed, as the session does not keep the one from the sign-in.
  auto id = v.validate(config.issuer_config(), saved.id_token, std::nullopt);
  if (!id) {
    // A provider that cannot be reached says nothing about the token.
    if (id.error().kind() == kyv_oidc::OidcError::Kind::IssuerUnavailable)
      return std::unexpected(ClientError::unavailable(id.error().message()));
    (void)session::clear(session_file);
    // The token itself was refused and the session has been cleared, so the user must sign in
    // again. A failure to clear it does not change this answer.
    return std::unexpected(ClientError::not_logged_in());
  }
  return who(*id, config, saved.exp);
}

// The token is not validated here, so no validator is built; session::require decides from the
// file and the current time whether there is a session to use.
std::expected<std::string, ClientError> bearer(const std::filesystem::path& session_file) {
  KYV_TRY_LET(saved, session::require(session_file, now()));
  return std::move(saved.id_token);
}

}  // namespace kyv_client::account

namespace kyv_client::client {

std::expected<WhoAmI, ClientError> Client::login(LoginMethod method) const {
  return account::login(config_, http_, paths_.session_file, std::move(method));
}

std::expected<WhoAmI, ClientError> Client::whoami() const { return account::whoami(config_, paths_.session_file); }

}  // namespace kyv_client::client
