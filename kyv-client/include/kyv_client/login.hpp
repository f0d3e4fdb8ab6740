#pragma once
// How a company user obtains an ID token: the browser sign-in with a loopback callback, or
// the development sign-in that needs no browser. Both answer a fresh token for a nonce the
// caller chooses.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyv_client/error.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_client::login {

// Shows the authorization address to the user: nothing on success, else a text that becomes
// the sign-in error unchanged. Shared between threads; must not block for long.
using UrlOpener = std::function<std::optional<std::string>(const std::string& url)>;

struct LoginMethod {
  struct Browser {
    UrlOpener opener;
  };
  struct Dev {
    std::string hint;  // the user the development provider signs in
  };
  std::variant<Browser, Dev> value;

  static LoginMethod browser(UrlOpener opener) { return {Browser{std::move(opener)}}; }
  static LoginMethod dev(std::string hint) { return {Dev{std::move(hint)}}; }
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Blocking: an ID token whose nonce claim is the given nonce.
  [[nodiscard]] virtual std::expected<std::string, ClientError> id_token(std::string_view nonce) const = 0;
};

inline constexpr std::chrono::seconds kBrowserTimeout{300};

class BrowserLogin final : public Authenticator {
 public:
  BrowserLogin(std::string issuer, std::string client_id, std::optional<std::string> client_secret,
               kyv_protocol::client::ManagedClient http, UrlOpener opener,
               std::chrono::milliseconds timeout = kBrowserTimeout)
      : issuer_(std::move(issuer)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        http_(std::move(http)),
        opener_(std::move(opener)),
        timeout_(timeout) {}
  ~BrowserLogin() override;

  [[nodiscard]] std::expected<std::string, ClientError> id_token(std::string_view nonce) const override;

 private:
  std::string issuer_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  kyv_protocol::client::ManagedClient http_;
  UrlOpener opener_;
  std::chrono::milliseconds timeout_;
};

class DevLogin final : public Authenticator {
 public:
  DevLogin(std::string issuer, std::string client_id, std::string hint, kyv_protocol::client::ManagedClient http)
      : issuer_(std::move(issuer)), client_id_(std::move(client_id)), hint_(std::move(hint)), http_(std::move(http)) {}

  [[nodiscard]] std::expected<std::string, ClientError> id_token(std::string_view nonce) const override;

 private:
  std::string issuer_;
  std::string client_id_;
  std::string hint_;
  kyv_protocol::client::ManagedClient http_;
};

// The default opener: the system's default browser; when that cannot be started the address
// is printed to standard error for the user to open. Always reports success.
UrlOpener system_browser();

}  // namespace kyv_client::login

namespace kyv_client {
using login::Authenticator;
using login::LoginMethod;
}  // namespace kyv_client
