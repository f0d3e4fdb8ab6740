#pragma once
// How a company user obtains an ID token: the browser sign-in with a loopback callback, or
// the development sign-in that needs no browser. Both answer a fresh token for a nonce the
// caller chooses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// ---- The loopback callback server

// How the browser's answer came back: a code to exchange, or the provider's "error" value.
struct CallbackOutcome {
  struct Code {
    std::string code;
  };
  struct Error {
    std::string error;
  };
  std::variant<Code, Error> value;
};

// A silent local client loses its connection after this long; the sign-in goes on waiting.
inline constexpr std::chrono::seconds kCallbackReadDeadline{10};
inline constexpr std::size_t kReadChunk = 1024;
// A request head that reaches this size without its end is refused.
inline constexpr std::size_t kMaxRequestHead = 8192;

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kFailurePage =
    "<!doctype html><meta charset=utf-8><title>KYV</title><p>Sign-in failed. Return to KYV for details.</p>";
inline constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>KYV</title><p>Sign-in complete. You can close this tab and "
    "return to KYV.</p>";

// An open socket, closed when the value goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  // Io when the socket cannot be made, bound, or its port read back.
  [[nodiscard]] static std::expected<Listener, ClientError> bind_loopback();

  std::uint16_t port() const { return port_; }
  int fd() const { return socket_.fd(); }

 private:
  Listener(Socket s, std::uint16_t port) : socket_(std::move(s)), port_(port) {}
  Socket socket_;
  std::uint16_t port_ = 0;
};

// One accepted connection and the time by which its request head must have arrived.
class Connection {
 public:
  Connection(Socket s, std::chrono::steady_clock::time_point read_deadline)
      : socket_(std::move(s)), read_deadline_(read_deadline) {}

  int fd() const { return socket_.fd(); }
  std::chrono::steady_clock::time_point read_deadline() const { return read_deadline_; }
  // Set by read_request_target when the deadline passed before the head was complete.
  bool timed_out() const { return timed_out_; }
  void mark_timed_out() { timed_out_ = true; }

 private:
  Socket socket_;
  std::chrono::steady_clock::time_point read_deadline_;
  bool timed_out_ = false;
};

// The target of a GET request: the head read in chunks of at most 1024 bytes until
// "\r\n\r\n" or the end of the stream; none on a read error, the deadline, 8192 bytes
// without the end, text that is not UTF-8, or a first line that is not "GET <target> ...".
std::optional<std::string> read_request_target(Connection& conn);
// Writes the whole reply once (a failed or short write is ignored), then shuts the sending
// side down.
void respond(Connection& conn, std::string_view status, std::string_view body);

// Serves one connection after another until a request to "/callback" decides: connections
// from peers other than loopback are closed unanswered; bad requests get 400 with the failure
// page and other paths 404, and the wait goes on; a silent connection is closed at its read
// deadline. Login "state mismatch in callback" for a missing or wrong state (compared in
// constant time), "callback without code" without error or code, "timed out waiting for
// sign-in" at `deadline`; Io when accepting fails.
[[nodiscard]] std::expected<CallbackOutcome, ClientError> await_callback(
    Listener listener, std::string_view expected_state, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds read_deadline = kCallbackReadDeadline);

}  // namespace kyv_client::login

namespace kyv_client {
using login::Authenticator;
using login::LoginMethod;
}  // namespace kyv_client
