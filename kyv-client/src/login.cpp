#include "kyv_client/login.hpp"

#include "kyv_protocol/oidc_login.hpp"

namespace kyv_client::login {

BrowserLogin::~BrowserLogin() = default;

std::expected<std::string, ClientError> BrowserLogin::id_token(std::string_view) const {
  return std::unexpected(ClientError::login("browser sign-in is not available"));
}

std::expected<std::string, ClientError> DevLogin::id_token(std::string_view nonce) const {
  auto token = kyv_protocol::oidc_login::dev_auto_login(http_, issuer_, client_id_, hint_, nonce);
  if (!token) return std::unexpected(ClientError::login(token.error().message()));
  return std::move(*token);
}

}  // namespace kyv_client::login
