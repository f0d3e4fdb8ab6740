/*
 * Obtains an ID token, either through the user's browser or through a development login. The
 * browser path listens on a loopback port, sends the user to the IdP with a redirect back to that
 * port, and exchanges the code from the callback for the token. During the wait a single poll loop
 * owns the listener and the accepted connections: it collects bytes until a request head is in,
 * extracts the target, and either answers and goes on or ends the wait. The random state made for
 * each login ties the callback to it.
 */
#include "kyv_client/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/ct.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/platform/open_uri.hpp"
#include "kyv_crypto/random.hpp"
#include "kyv_protocol/oidc_login.hpp"

namespace kyv_client::login {
namespace {

namespace oidc = kyv_protocol::oidc_login;
using Clock = std::chrono::steady_clock;

ClientError io_error(int err) { return ClientError(IoError::from_errno(err)); }

// Milliseconds left until `t` for poll(), at least 0.
int millis_until(Clock::time_point t) {
  // Rounding up matters: 0.2 ms left gives 1, where rounding down would give 0 and make the
  // caller's loop spin until the deadline. The upper bound keeps the value inside an int. With two
  // minutes left poll() gets 60000, and the loop then computes the rest afresh.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 60'000));
}

// For IPv4 the whole 127 block counts: 0x7F000001 shifted right by 24 leaves 127. The ntohl has to
// come first, because the address is stored in network byte order. A peer of another family is
// refused.
bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
  }
  return false;
}

// Errors that accept(2) reports for one connection that went away, not for the listener.
bool transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

using Outcome = std::expected<CallbackOutcome, ClientError>;

// Answers one request target; none while the wait goes on, else how it ended.
std::optional<Outcome> judge(Connection& conn, const std::string& target, std::string_view expected_state) {
  // The host merely turns the target into a full URL for parse_url; just the path and the query
  // are used afterwards.
  auto url = kyv_protocol::client::parse_url("http://127.0.0.1" + target);
  if (!url) {
    respond(conn, kStatusBadRequest, kFailurePage);
    return std::nullopt;
  }
  // A browser may also ask for things like /favicon.ico. Such requests get a 404 and leave the
  // wait running, so they don't use up the login.
  if (url->path != "/callback") {
    respond(conn, kStatusNotFound, "");
    return std::nullopt;
  }
  std::map<std::string, std::string> query;
  // If a name is repeated, the last value form_decode yields replaces the earlier ones.
  for (auto& [name, value] : oidc::form_decode(url->query.value_or(""))) query.insert_or_assign(name, value);

  // The state is checked before error and code are looked at, so neither is believed from a
  // request that doesn't belong to this login. A missing or different state ends the wait with an
  // error.
  auto state = query.find("state");
  if (state == query.end() || !kyv_base::ct_equal(kyv_base::as_bytes(state->second), kyv_base::as_bytes(expected_state))) {
    respond(conn, kStatusBadRequest, kFailurePage);
    return Outcome(std::unexpected(ClientError::login("state mismatch in callback")));
  }
  // A refusal by the IdP is a valid callback, so it is returned as a CallbackOutcome value;
  // BrowserLogin::id_token turns it into a ClientError.
  if (auto error = query.find("error"); error != query.end()) {
    respond(conn, kStatusOk, kFailurePage);
    return Outcome(CallbackOutcome{CallbackOutcome::Error{error->second}});
  }
  if (auto code = query.find("code"); code != query.end() && !code->second.empty()) {
    respond(conn, kStatusOk, kSuccessPage);
    return Outcome(CallbackOutcome{CallbackOutcome::Code{code->second}});
  }
  respond(conn, kStatusBadRequest, kFailurePage);
  return Outcome(std::unexpected(ClientError::login("callback without code")));
}

}  // namespace

// A descriptor of -1 means the Socket owns nothing. The old descriptor is closed before the new
// one is taken over, and the self-assignment test keeps a socket from closing the descriptor it is
// about to keep.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back for the redirect URI.
// In each failure return errno is read before the Socket closes its descriptor, since close()
// could overwrite it.
std::expected<Listener, ClientError> Listener::bind_loopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(io_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd(), 16) != 0)
    return std::unexpected(io_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(io_error(errno));
  return Listener(std::move(s), ntohs(addr.sin_port));
}

// Returns true when the connection is ready to be judged, which includes a failed read and an
// early end of input; false means wait for another poll. MSG_DONTWAIT keeps one slow peer from
// blocking the loop that serves the others.
bool Connection::read_available() {
  char chunk[kReadChunk];
  while (head_.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      failed_ = true;
      return true;
    }
    if (n == 0) return true;  // the peer is done: judge what came
    head_.append(chunk, std::size_t(n));
    // The limit is tested after the append, so head_ can pass kMaxRequestHead by less than one
    // chunk. A head whose blank line arrives in that same chunk is still accepted.
    if (head_.size() >= kMaxRequestHead && head_.find("\r\n\r\n") == std::string::npos) {
      failed_ = true;
      return true;
    }
  }
  return true;
}

std::optional<std::string> read_request_target(const Connection& conn) {
  if (conn.failed()) return std::nullopt;
  const std::string& head = conn.head();
  if (!kyv_base::utf8::valid(head)) return std::nullopt;

  // For "GET /callback?code=x HTTP/1.1\r\n" the line loses its line ending, the first space is at
  // 3, and the target is what stands before the next space: "/callback?code=x". Without a second
  // space the rest of the line is the target. Two spaces after GET give an empty target, which is
  // refused.
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != "GET") return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  std::string_view target = rest.substr(0, rest.find(' '));
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

// Content-Length counts bytes, which is what size() gives. MSG_NOSIGNAL turns a write to a
// vanished peer into an error instead of a SIGPIPE that would end the process. The send result is
// ignored because the login's outcome doesn't depend on the page arriving. Shutting down the write
// side marks the end of the reply; the descriptor itself is closed with the Connection.
void respond(Connection& conn, std::string_view status, std::string_view body) {
  const std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  (void)::send(conn.fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
  (void)::shutdown(conn.fd(), SHUT_WR);
}

std::expected<CallbackOutcome, ClientError> await_callback(Listener listener, std::string_view expected_state,
                                                           Clock::time_point deadline,
                                                           std::chrono::milliseconds read_deadline,
                                                           const std::atomic<bool>* cancel) {
  // Every connection is watched at once: a silent one holds nothing up, and the browser's
  // request is answered as soon as it is in, whatever else is connected.
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    if (cancel && cancel->load()) return std::unexpected(ClientError::cancelled());
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(ClientError::login("timed out waiting for sign-in"));
    std::erase_if(conns, [&](const Connection& c) { return now >= c.deadline(); });  // closed unanswered
    // The sleep ends at the earliest of the overall deadline, the connections' own deadlines and,
    // when a cancel flag is given, one slice from now. The flag can't wake poll(), so it has to be
    // looked at again after each slice.
    auto wake = cancel ? std::min(deadline, now + kCancelSlice) : deadline;
    // Slot 0 is the listener and connection i sits in slot i + 1. conns must therefore keep its
    // order and size from here until the revents have been read.
    fds.assign(1, pollfd{listener.fd(), POLLIN, 0});
    for (const Connection& c : conns) {
      fds.push_back(pollfd{c.fd(), POLLIN, 0});
      wake = std::min(wake, c.deadline());
    }
    const int ready = ::poll(fds.data(), fds.size(), millis_until(wake));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(io_error(errno));
    // Nothing arrived, so some time limit has passed or a slice is over; the top of the loop finds
    // out which.
    if (ready == 0) continue;

    // The connections first, in the order they came; each is judged once its head is in.
    std::vector<bool> done(conns.size(), false);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (fds[i + 1].revents == 0 || !conns[i].read_available()) continue;
      done[i] = true;
      auto target = read_request_target(conns[i]);
      if (!target) {
        respond(conns[i], kStatusBadRequest, kFailurePage);
        continue;
      }
      if (auto outcome = judge(conns[i], *target, expected_state)) return std::move(*outcome);
    }
    // Erasing from the back keeps the remaining indices right. With 0 and 2 done, 2 goes first and
    // then 0; the other way round, connection 2 would already have moved to index 1.
    for (std::size_t i = conns.size(); i-- > 0;)
      if (done[i]) conns.erase(conns.begin() + long(i));

    // Accepting comes last, because a new connection has no slot in this round's fds. One is taken
    // per round, and poll() reports any still queued next time.
    if (fds[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Socket s(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!s) {
      if (transient_accept_error(errno)) continue;
      return std::unexpected(io_error(errno));
    }
    if (!is_loopback_peer(peer)) continue;  // closed unanswered
    // When the table is full the oldest connection makes room, so idle ones can't keep the browser
    // out.
    if (conns.size() >= kCallbackConnections) conns.erase(conns.begin());
    const auto at = Clock::now();
    conns.emplace_back(std::move(s), at + std::min<Clock::duration>(kCallbackFirstByte, read_deadline), at + read_deadline);
  }
}

BrowserLogin::~BrowserLogin() = default;

// The listener is bound before the URL is built, because the redirect URI contains its port, and
// before the browser opens, so the redirect finds it listening. The same redirect URI and PKCE
// values go into both the authorization URL and the code exchange, as the IdP compares them. The
// nonce comes from the caller, and checking it in the returned token is left to the caller.
std::expected<std::string, ClientError> BrowserLogin::id_token(std::string_view nonce) const {
  auto discovery = oidc::discover(http_, issuer_);
  if (!discovery) return std::unexpected(ClientError::login(fmt::format("IdP discovery: {}", discovery.error().message())));

  KYV_TRY_LET(listener, Listener::bind_loopback());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.port());
  const oidc::Pkce pkce = oidc::Pkce::new_();
  const std::string state = kyv_base::hex_encode(kyv_crypto::random_bytes<16>());
  auto url = oidc::authorize_url(*discovery, client_id_, redirect_uri, state, nonce, pkce, std::nullopt);
  if (!url) return std::unexpected(ClientError::login(url.error().message()));

  if (auto refused = opener_(*url)) return std::unexpected(ClientError::login(std::move(*refused)));

  // The listener goes with the wait, whatever its outcome.
  KYV_TRY_LET(outcome, await_callback(std::move(listener), state, Clock::now() + timeout_, kCallbackReadDeadline,
                                      cancel_.get()));
  if (auto* error = std::get_if<CallbackOutcome::Error>(&outcome.value))
    return std::unexpected(ClientError::login(fmt::format("IdP returned error: {}", error->error)));
  const auto& code = std::get<CallbackOutcome::Code>(outcome.value).code;
  // A cancellation may arrive together with the callback, so it is checked once more before the
  // code is spent.
  if (cancel_ && cancel_->load()) return std::unexpected(ClientError::cancelled());

  std::optional<std::string_view> secret;
  if (client_secret_) secret = *client_secret_;
  auto token = oidc::exchange_code(http_, *discovery, code, redirect_uri, client_id_, pkce, secret);
  if (!token) return std::unexpected(ClientError::login(fmt::format("code exchange: {}", token.error().message())));
  return std::move(*token);
}

std::expected<std::string, ClientError> DevLogin::id_token(std::string_view nonce) const {
  auto token = kyv_protocol::oidc_login::dev_auto_login(http_, issuer_, client_id_, hint_, nonce);
  if (!token) return std::unexpected(ClientError::login(token.error().message()));
  return std::move(*token);
}

// The opener reports no refusal: the fallback given to open_uri prints the URL to stderr, and
// id_token goes on waiting so the user can open it by hand. The fallback holds its own copy of the
// URL and so doesn't depend on the caller's string.
UrlOpener system_browser() {
  return [](const std::string& url) -> std::optional<std::string> {
    platform::open_uri(url, [url] { std::fputs(fmt::format("Open this URL in your browser to sign in:\n  {}\n", url).c_str(), stderr); });
    return std::nullopt;
  };
}

}  // namespace kyv_client::login
