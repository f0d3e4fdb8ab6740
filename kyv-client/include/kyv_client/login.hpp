#pragma once
// How a company user obtains an ID token: the browser sign-in with a loopback callback, or
// the development sign-in that needs no browser. Both answer a fresh token for a nonce the
// caller chooses.
#include <atomic>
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
// Set from another thread to end a browser sign-in's wait for its callback as Cancelled.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

struct LoginMethod {
  struct Browser {
    UrlOpener opener;
    CancelFlag cancel;  // none: the wait ends only with the callback or the time limit
  };
  struct Dev {
    std::string hint;  // the user the development provider signs in
  };
  std::variant<Browser, Dev> value;

  static LoginMethod browser(UrlOpener opener, CancelFlag cancel = nullptr) {
    return {Browser{std::move(opener), std::move(cancel)}};
  }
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
               std::chrono::milliseconds timeout = kBrowserTimeout, CancelFlag cancel = nullptr)
      : issuer_(std::move(issuer)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        http_(std::move(http)),
        opener_(std::move(opener)),
        timeout_(timeout),
        cancel_(std::move(cancel)) {}
  ~BrowserLogin() override;

  [[nodiscard]] std::expected<std::string, ClientError> id_token(std::string_view nonce) const override;

 private:
  std::string issuer_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  kyv_protocol::client::ManagedClient http_;
  UrlOpener opener_;
  std::chrono::milliseconds timeout_;
  CancelFlag cancel_;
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

// A local client that sends nothing loses its connection after the first limit, one whose
// request head is not complete after the second; the sign-in goes on waiting either way.
inline constexpr std::chrono::seconds kCallbackFirstByte{2};
inline constexpr std::chrono::seconds kCallbackReadDeadline{10};
// Connections served at once; a new one displaces the oldest, so a crowd of idle local
// clients can neither hold the browser's request back nor use up the descriptors.
inline constexpr std::size_t kCallbackConnections = 32;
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

// One accepted connection, the request head it has sent so far, and when it is given up:
// at `first_byte_by` while it has sent nothing, at `head_by` after that.
class Connection {
 public:
  Connection(Socket s, std::chrono::steady_clock::time_point first_byte_by,
             std::chrono::steady_clock::time_point head_by)
      : socket_(std::move(s)), first_byte_by_(first_byte_by), head_by_(head_by) {}

  int fd() const { return socket_.fd(); }
  std::chrono::steady_clock::time_point deadline() const { return head_.empty() ? first_byte_by_ : head_by_; }
  // Reads what has arrived, in chunks of at most 1024 bytes, without waiting; true once the
  // head can be judged: it holds "\r\n\r\n", the peer ended the stream, a read failed, or
  // 8192 bytes came without the end.
  bool read_available();
  const std::string& head() const { return head_; }
  bool failed() const { return failed_; }

 private:
  Socket socket_;
  std::chrono::steady_clock::time_point first_byte_by_, head_by_;
  std::string head_;
  bool failed_ = false;
};

// The target of the GET request in the head the connection has read: none after a read
// error, for 8192 bytes without the end, text that is not UTF-8, or a first line that is not
// "GET <target> ...".
std::optional<std::string> read_request_target(const Connection& conn);
// Writes the whole reply once (a failed or short write is ignored), then shuts the sending
// side down.
void respond(Connection& conn, std::string_view status, std::string_view body);

// Serves every accepted connection at once, in one poll set, until a request to "/callback"
// decides: connections from peers other than loopback are closed unanswered; bad requests get
// 400 with the failure page and other paths 404, and the wait goes on; a connection past its
// limit (kCallbackFirstByte without a byte, else `read_deadline` for the head) is closed
// unanswered. Login "state mismatch in callback" for a missing or wrong state (compared in
// constant time), "callback without code" without error or code, "timed out waiting for
// sign-in" at `deadline`; Io when accepting fails; Cancelled within kCancelSlice of `cancel`
// being set.
inline constexpr std::chrono::milliseconds kCancelSlice{200};
[[nodiscard]] std::expected<CallbackOutcome, ClientError> await_callback(
    Listener listener, std::string_view expected_state, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds read_deadline = kCallbackReadDeadline, const std::atomic<bool>* cancel = nullptr);

}  // namespace kyv_client::login

namespace kyv_client {
using login::Authenticator;
using login::LoginMethod;
}  // namespace kyv_client
