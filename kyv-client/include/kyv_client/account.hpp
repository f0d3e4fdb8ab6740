#pragma once
// The company sign-in kept as the saved session: signing in, who is signed in, and the token
// that company requests carry as their bearer credential.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/json_record.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/login.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_client::account {

struct WhoAmI {
  std::string sub;
  std::string org_id;
  std::string issuer;
  std::optional<std::string> email;
  std::vector<std::string> groups;
  std::optional<std::string> acr;
  std::int64_t expires_at = 0;
  bool operator==(const WhoAmI&) const = default;

  // For the interface: sub, org_id, issuer, email, groups, acr, expires_at, in that order;
  // an absent email or acr as null.
  void write_json(kyv_base::json::RecordWriter& w) const;
};

// The method asked for; Config "dev login is only available with a dev configuration" for
// the development method without a development configuration.
[[nodiscard]] std::expected<std::unique_ptr<login::Authenticator>, ClientError> authenticator(
    const ClientConfig& config, const kyv_protocol::client::ManagedClient& http, login::LoginMethod method);
// A validator for the configuration's development flag; Other with its text when it cannot
// be made.
[[nodiscard]] std::expected<kyv_oidc::Validator, ClientError> validator(const ClientConfig& config);
// Validates the token for the nonce and keeps it as the saved session.
[[nodiscard]] std::expected<WhoAmI, ClientError> save_session(std::string id_token, const ClientConfig& config,
                                                             std::string_view nonce,
                                                             const std::filesystem::path& session_file);
// Signs in with a fresh random nonce and keeps the session.
[[nodiscard]] std::expected<WhoAmI, ClientError> login(const ClientConfig& config,
                                                      const kyv_protocol::client::ManagedClient& http,
                                                      const std::filesystem::path& session_file,
                                                      login::LoginMethod method);
// Who the saved session names, its token checked again with every check but the age limit on
// its issue time (signature, issuer, audience, expiry). NotLoggedIn when nobody is; a token
// that fails a check deletes the session. When the provider's keys cannot be fetched the
// session stays and the failure is Unavailable with the validator's text.
[[nodiscard]] std::expected<WhoAmI, ClientError> whoami(const ClientConfig& config,
                                                       const std::filesystem::path& session_file);
// The same on the given clock (the session's expiry and the token's claims are judged by it).
[[nodiscard]] std::expected<WhoAmI, ClientError> whoami(const ClientConfig& config,
                                                       const std::filesystem::path& session_file,
                                                       std::shared_ptr<const kyv_oidc::Clock> clock);
// The saved token for a bearer header, not validated again; NotLoggedIn without a usable
// session.
[[nodiscard]] std::expected<std::string, ClientError> bearer(const std::filesystem::path& session_file);

}  // namespace kyv_client::account

namespace kyv_client {
using account::WhoAmI;
}  // namespace kyv_client
