// The loopback callback server byte for byte, and the browser sign-in against the provider
// double with a test browser.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_client/login.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_protocol/oidc_login.hpp"
#include "kyv_testing/browser_double.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kyv_client::ClientError;
using kyv_client::login::BrowserLogin;
using kyv_client::login::CallbackOutcome;
using kyv_client::login::Listener;
using kyv_testing::BrowserDouble;
using kyv_testing::OidcProvider;
using Clock = std::chrono::steady_clock;

// Compared byte for byte, and its size goes into the expected Content-Length, so a change to the
// page's wording must be made here as well.
const std::string kFailure =
    "<!doctype html><meta charset=utf-8><title>KYV</title><p>Sign-in failed. Return to KYV for details.</p>";
const std::string kSuccess =
    "<!doctype html><meta charset=utf-8><title>KYV</title><p>Sign-in complete. You can close this tab and return to "
    "KYV.</p>";

// The whole reply with its headers in the order the server sends them. The length is taken from
// the body, so an empty one gives `Content-Length: 0`.
std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}

// An IPv4 address of this machine outside 127.0.0.0/8, to connect from.
std::optional<in_addr> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) != 127) found = a;
    }
  ::freeifaddrs(list);
  // The address was copied out of the list, so it outlives the list freed above.
  return found;
}

// Connects `fd` to 127.0.0.1:`port`; connect's own result.
int connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The raw result goes back to the caller, because a refused connection is a failure in one place
  // and the expected answer in another.
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Whether anything accepts connections on 127.0.0.1:`port`.
bool accepts(std::uint16_t port) {
  // The kernel completes a TCP connection for a listening socket before the program accepts it, so
  // this tells whether the port is still listened on and not whether anyone answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = connect_loopback(fd, port) == 0;
  ::close(fd);
  return connected;
}

// One client connection to the callback server. The defaults describe a client that connects,
// sends nothing and waits. The table below fills the fields by position, so their order matters.
struct Send {
  std::vector<std::string> pieces;  // written one by one with a pause between
  bool half_close = false;          // end the stream after the last piece
  std::optional<in_addr> from;      // connect from this address
};

// Every byte the server answers until it closes.
std::string exchange(std::uint16_t port, const Send& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  // Without this the kernel may hold back small pieces and join them, and the server would not see
  // the head arrive in parts.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Ends the read loop after ten silent seconds, so a server that neither answers nor closes fails
  // the comparison instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (s.from) {
    // The port stays zero, which lets the kernel choose one; just the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *s.from;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  EXPECT_EQ(connect_loopback(fd, port), 0);
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    // The pause comes between pieces and not before the first: a head in four pieces takes three
    // pauses, about 60 ms.
    if (i) std::this_thread::sleep_for(20ms);
    // If the server has closed already, MSG_NOSIGNAL turns the write into an error that the check
    // reports; the signal would end the whole test program.
    EXPECT_EQ(::send(fd, s.pieces[i].data(), s.pieces[i].size(), MSG_NOSIGNAL), ssize_t(s.pieces[i].size()));
  }
  // Closes the sending direction alone, so the server sees the end of the request while its reply
  // can still be read.
  if (s.half_close) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close and a negative value a timeout or a reset. In each case what had
    // arrived so far is returned.
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fd);
  return got;
}

// Flattens the three possible ends of a wait (a failure, a code, an error sent by the provider)
// into one text, so a table row can state its outcome as a string.
std::string describe(const std::expected<CallbackOutcome, ClientError>& r) {
  if (!r) return r.error().message();
  if (auto* c = std::get_if<CallbackOutcome::Code>(&r->value)) return "code " + c->code;
  return "error " + std::get<CallbackOutcome::Error>(r->value).error;
}

// An empty text does not pass, so a missing port or state fails the check instead of slipping
// through.
bool all_of(const std::string& s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

// A complete request head in one piece, ended by its blank line.
Send get(const std::string& target) { return Send{{"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}}; }

// Each row has its own listener and its own wait. Requests that are not a well-formed callback
// leave the wait running, while a well-formed callback ends it, even when its state is wrong or
// its code is empty.
TEST(CallbackServer, AnswersEachRequestByteForByte) {
  const auto other_address = non_loopback_address();
  std::string long_head = "GET /callback?code=c&state=S HTTP/1.1\r\nX-Filler: ";
  // Filled up with `a` to exactly the permitted size, so the limit is reached while the blank line
  // that ends a head is still missing.
  long_head.resize(kyv_client::login::kMaxRequestHead, 'a');
  struct Case {
    std::string name;
    Send send;
    std::string reply;
    std::string outcome;  // empty: the wait goes on, and a good callback ends it afterwards
  };
  // Some rows pin choices that are easy to miss. Of a repeated `state` the last one counts, in
  // both directions. A refusal by the provider is a valid callback, so it gets status 200 with the
  // failure page. In a query `+` means a space and `%2B` a plus, so `a%2Bb+c` arrives as `a+b c`.
  std::vector<Case> cases{
      {"favicon", get("/favicon.ico"), http_reply("404 Not Found", ""), ""},
      {"POST", Send{{"POST /callback?code=c&state=S HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}},
       http_reply("400 Bad Request", kFailure), ""},
      {"GET without target", Send{{"GET\r\n\r\n"}}, http_reply("400 Bad Request", kFailure), ""},
      {"two spaces before the target", Send{{"GET  /callback?code=c&state=S HTTP/1.1\r\n\r\n"}},
       http_reply("400 Bad Request", kFailure), ""},
      {"not UTF-8", Send{{"GET /callback?code=\xff&state=S HTTP/1.1\r\n\r\n"}}, http_reply("400 Bad Request", kFailure),
       ""},
      {"head of 8 KiB without its end", Send{{long_head}}, http_reply("400 Bad Request", kFailure), ""},
      {"silent connection", Send{}, "", ""},
      {"head split over several packets",
       Send{{"GE", "T /callback?co", "de=c2&state=S HT", "TP/1.1\r\nHost: 127.0.0.1\r", "\n\r\n"}},
       http_reply("200 OK", kSuccess), "code c2"},
      {"head ended by the peer", Send{{"GET /callback?code=c3&state=S HTTP/1.1\r\n"}, true},
       http_reply("200 OK", kSuccess), "code c3"},
      {"state twice, last wrong", get("/callback?state=S&code=c&state=T"), http_reply("400 Bad Request", kFailure),
       "login failed: state mismatch in callback"},
      {"state twice, last right", get("/callback?state=T&code=c4&state=S"), http_reply("200 OK", kSuccess), "code c4"},
      {"code without state", get("/callback?code=c"), http_reply("400 Bad Request", kFailure),
       "login failed: state mismatch in callback"},
      {"state of another length", get("/callback?code=c&state=SS"), http_reply("400 Bad Request", kFailure),
       "login failed: state mismatch in callback"},
      {"access denied", get("/callback?state=S&error=access_denied"), http_reply("200 OK", kFailure),
       "error access_denied"},
      {"empty code", get("/callback?state=S&code="), http_reply("400 Bad Request", kFailure),
       "login failed: callback without code"},
      {"encoded code", get("/callback?state=S&code=a%2Bb+c"), http_reply("200 OK", kSuccess), "code a+b c"},
  };
  if (other_address)
    cases.insert(cases.begin(), Case{"non-loopback peer", Send{get("/callback?code=c&state=S").pieces, false, other_address},
                                     "", ""});
  else
    std::cout << "[ NOTE     ] no address outside 127.0.0.0/8 here: the non-loopback peer row is left out\n";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener.has_value());
    // Read before the listener is moved into the waiting thread; afterwards this object no longer
    // owns it.
    const std::uint16_t port = listener->port();
    // The per-connection limit leaves room for a loaded machine between the split packets;
    // only the silent row waits it out.
    auto wait = std::async(std::launch::async, [l = std::move(*listener)]() mutable {
      return kyv_client::login::await_callback(std::move(l), "S", Clock::now() + 20s, 2s);
    });
    EXPECT_EQ(exchange(port, c.send), c.reply);
    if (c.outcome.empty()) {
      // A second, good callback to the same port proves that the first request neither ended the
      // wait nor stopped the listener.
      EXPECT_EQ(exchange(port, get("/callback?code=late&state=S")), http_reply("200 OK", kSuccess));
      EXPECT_EQ(describe(wait.get()), "code late");
    } else {
      EXPECT_EQ(describe(wait.get()), c.outcome);
    }
  }
}

// Local clients that connect and say nothing do not hold the browser back: its callback is
// answered while they are still connected, even when there are more of them than are served
// at once. One after another, the first silent one would keep the server until the deadline.
TEST(CallbackServer, AnswersTheCallbackBesideSilentConnections) {
  // One count stays small, and the other is eight more than the server handles at once, so there
  // the callback has to get through although the places could be filled by silent clients.
  for (std::size_t silent : {std::size_t(5), kyv_client::login::kCallbackConnections + 8}) {
    SCOPED_TRACE(silent);
    auto listener = Listener::bind_loopback();
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t port = listener->port();
    // The limit for one connection is as long as the whole wait, so the silent clients are not
    // dropped early by running out of time, which would hide a server that serves one after
    // another.
    auto wait = std::async(std::launch::async, [l = std::move(*listener)]() mutable {
      return kyv_client::login::await_callback(std::move(l), "S", Clock::now() + 20s, 20s);
    });
    std::vector<int> quiet;
    for (std::size_t i = 0; i < silent; ++i) {
      quiet.push_back(::socket(AF_INET, SOCK_STREAM, 0));
      EXPECT_EQ(connect_loopback(quiet.back(), port), 0);
    }
    EXPECT_EQ(exchange(port, get("/callback?code=c&state=S")), http_reply("200 OK", kSuccess));
    EXPECT_EQ(describe(wait.get()), "code c");
    // Closed after the outcome is known: closing earlier would free the server from the very
    // connections the test is about.
    for (int fd : quiet) ::close(fd);
  }
}

// The overall deadline must also end a connection that is being served, and not just the wait for
// a new one.
TEST(CallbackServer, GivesUpAtTheDeadlineEvenDuringASilentConnection) {
  auto listener = Listener::bind_loopback();
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();
  auto wait = std::async(std::launch::async, [l = std::move(*listener)]() mutable {
    return kyv_client::login::await_callback(std::move(l), "S", Clock::now() + 300ms);
  });
  // The client says nothing and gets nothing: the server closes without a reply when its 300 ms
  // are over, well before the client's own ten-second limit.
  EXPECT_EQ(exchange(port, Send{}), "");
  EXPECT_EQ(describe(wait.get()), "login failed: timed out waiting for sign-in");
  // The listener went with the wait: nothing accepts on its port any more.
  EXPECT_FALSE(accepts(port));
}

// A sign-in needs a provider, an HTTP client and something that acts as the browser. The provider
// is held by pointer so that a test can put in one with other options.
class BrowserSignIn : public ::testing::Test {
 protected:
  std::unique_ptr<OidcProvider> idp = std::make_unique<OidcProvider>();
  kyv_protocol::client::ManagedClient http = *kyv_protocol::client::ManagedClient::new_(true);
  BrowserDouble browser;

  // Reads the issuer when it is called, so a test that replaces `idp` must do so before it builds
  // the login.
  BrowserLogin with(kyv_client::login::UrlOpener opener, std::chrono::milliseconds timeout = 20s,
                    std::optional<std::string> secret = std::nullopt) {
    return BrowserLogin(idp->issuer(), "kyv-desktop", std::move(secret), http, std::move(opener), timeout);
  }
};

// Runs a sign-in twice, once as a public client and once with a client secret, and checks it from
// the browser's side, the provider's side and by validating the token.
TEST_F(BrowserSignIn, CompletesThroughTheBrowserWithPkceAndAFreshState) {
  std::set<std::string> states;
  for (std::optional<std::string> secret : {std::optional<std::string>(), std::optional<std::string>("s3cret")}) {
    SCOPED_TRACE(secret.value_or("public client"));
    OidcProvider::Options o;
    o.client_secret = secret;
    // The provider and the login must agree on the secret, so each round starts a provider of its
    // own. Its request counts therefore begin at zero.
    idp = std::make_unique<OidcProvider>(o);
    BrowserDouble user;
    auto token = with(user.opener(), 20s, secret).id_token("nonce-1");
    const auto visits = user.visits();
    ASSERT_EQ(visits.size(), 1u);
    ASSERT_TRUE(token.has_value()) << token.error().message() << "; the provider answered "
                                   << visits[0].authorize_status << ", the callback " << visits[0].callback_status;
    auto v = kyv_oidc::Validator::new_(true);
    // Validation uses the same nonce that was handed to the sign-in, so a token that does not
    // carry it would fail here.
    auto id = v->validate({idp->issuer(), "kyv-desktop", "groups"}, *token, "nonce-1");
    EXPECT_TRUE(id.has_value()) << id.error().message();

    EXPECT_EQ(visits[0].authorize_status, 302);
    EXPECT_EQ(visits[0].callback_status, 200);
    EXPECT_EQ(visits[0].callback_body, kSuccess);

    const auto asked = idp->requests_to("/authorize");
    ASSERT_EQ(asked.size(), 1u);
    std::map<std::string, std::string> q;
    // A parameter that appears twice keeps its last value.
    for (auto& [k, val] : kyv_protocol::oidc_login::form_decode(asked[0].query)) q[k] = val;
    const std::string& redirect = q["redirect_uri"];
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
    EXPECT_TRUE(all_of(redirect.substr(17, redirect.size() - 26), "0123456789")) << redirect;
    EXPECT_TRUE(q["state"].size() == 32 && all_of(q["state"], "0123456789abcdef")) << q["state"];
    EXPECT_EQ(q["nonce"], "nonce-1");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q.count("login_hint"), 0u);
    states.insert(q["state"]);
    // The code was exchanged once, without a retry.
    EXPECT_EQ(idp->hits("/token"), 1u);
  }
  // A set keeps equal values once, so two entries mean that each sign-in made a state of its own.
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(BrowserSignIn, FailuresCarryTheirOwnTexts) {
  auto message = [](const std::expected<std::string, ClientError>& r) { return r ? "ok" : r.error().message(); };
  // What the opener returns is an error text, and no value means that the address was opened. The
  // text ends the sign-in at once, under the common prefix.
  EXPECT_EQ(message(with([](const std::string&) { return std::optional<std::string>("no browser here"); }).id_token("n")),
            "login failed: no browser here");
  // The opener reports success but no browser comes, so the wait runs until its 200 ms are used
  // up.
  EXPECT_EQ(message(with([](const std::string&) { return std::nullopt; }, 200ms).id_token("n")),
            "login failed: timed out waiting for sign-in");

  // Answers in place of the provider's sign-in page. The state has to be passed back, or the
  // callback would fail as a state mismatch before its error was looked at.
  idp->set_authorize_hook([](const OidcProvider::AuthorizeRequest& r) {
    return kyv_testing::Reply::redirect(r.params.at("redirect_uri") + "?error=access_denied&state=" + r.params.at("state"));
  });
  EXPECT_EQ(message(with(browser.opener()).id_token("n")), "login failed: IdP returned error: access_denied");
  ASSERT_EQ(browser.visits().size(), 1u);
  EXPECT_EQ(browser.visits()[0].callback_status, 200);
  EXPECT_EQ(browser.visits()[0].callback_body, kFailure);
  // Back to the normal page, so that the next sign-in gets as far as the code exchange.
  idp->set_authorize_hook(nullptr);

  idp->set_token_reply(kyv_testing::Reply::json(R"({"error":"invalid_grant"})", 400));
  EXPECT_TRUE(message(with(browser.opener()).id_token("n")).starts_with("login failed: code exchange: "));
  idp->set_token_reply(std::nullopt);

  // The discovery document now names an issuer other than the one the login was given, and the
  // sign-in must stop there.
  idp->set_discovery_issuer("https://another.example");
  const auto discovery = message(with(browser.opener()).id_token("n"));
  EXPECT_TRUE(discovery.starts_with("login failed: IdP discovery: ")) << discovery;
  // The two visits are the refused access and the failed code exchange.
  EXPECT_EQ(idp->hits("/authorize"), 2u);  // neither the refused discovery nor the opener's errors got that far
}

// A sign-in that is cancelled while the browser is still out ends as cancelled long before its
// own limit, and nothing is exchanged; the port is let go.
TEST_F(BrowserSignIn, ACancelEndsTheCallbackWaitAsCancelled) {
  // Shared between the login and the thread that raises it, so the flag lives as long as either
  // still uses it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string asked;
  std::thread quit;
  BrowserLogin login(idp->issuer(), "kyv-desktop", std::nullopt, http,
                     [&](const std::string& url) {
                       // Kept because the address contains the port of the callback listener,
                       // which is checked at the end.
                       asked = url;
                       // Started from inside the opener, so the flag is raised about 100 ms after
                       // the address was handed over, when the login has gone on to wait for the
                       // callback.
                       quit = std::thread([cancel] {
                         std::this_thread::sleep_for(100ms);
                         cancel->store(true);
                       });
                       return std::nullopt;
                     },
                     kyv_client::login::kBrowserTimeout, cancel);
  auto token = login.id_token("n");
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable ends the program.
  quit.join();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind(), ClientError::Kind::Cancelled) << token.error().message();
  EXPECT_EQ(idp->hits("/token"), 0u);
  // The redirect address sits percent-encoded inside the authorize address, so the search text is
  // encoded too and ends just before the port.
  const std::string redirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  const auto at = asked.find(redirect);
  ASSERT_NE(at, std::string::npos) << asked;
  // `stoi` stops at the first character that is not a digit, so `54321%2Fcallback` gives 54321. A
  // refused connection shows that the listener was closed on cancelling.
  EXPECT_FALSE(accepts(static_cast<std::uint16_t>(std::stoi(asked.substr(at + redirect.size())))));
}

// Run in a process of its own: the desktop's handler lookup reads the environment once.
TEST(SystemBrowser, PrintsTheAddressWhenNothingCanOpenItAndTheSignInStillCompletes) {
  // In this style the child runs the test program anew up to this test instead of going on from a
  // fork, so nothing an earlier test set up or looked up is carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kyv_testing::TempDir empty;
        for (const char* name : {"PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
          ::setenv(name, empty.path.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        OidcProvider idp;
        auto http = *kyv_protocol::client::ManagedClient::new_(true);
        BrowserDouble user;
        std::vector<std::thread> by_hand;
        const auto system = kyv_client::login::system_browser();
        BrowserLogin login(idp.issuer(), "kyv-desktop", std::nullopt, http, [&](const std::string& url) {
          // The real opener runs first and prints the address. Its answer is returned unchanged,
          // so the sign-in completes only if printing counts as success.
          auto answer = system(url);
          // Plays the person who copies the address into a browser. The visit needs a thread of
          // its own, because its callback is answered only after this opener has returned. The
          // address is copied, since the reference may not outlive the call.
          by_hand.emplace_back([&user, url] { (void)user.visit(url); });
          return answer;
        });
        auto token = login.id_token("n");
        for (auto& t : by_hand) t.join();
        // _Exit runs no destructor.
        std::error_code ec;
        std::filesystem::remove_all(empty.path, ec);
        std::_Exit(token ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^Open this URL in your browser to sign in:\n  http://127\\.0\\.0\\.1:[0-9]+/authorize\\?response_type=code&[^\n]*\n$");
}

}  // namespace
