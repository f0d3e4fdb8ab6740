/*
 * Exercises the protocol client both without a network, by passing hand-made answers to decode,
 * and through ManagedClient talking to local servers. The decode tests fix how status and body
 * together become a value or an error kind. The server tests register a handler per method and
 * path, make a call, and then often look at the recorded requests to learn what was sent or that
 * nothing was. They cover request shape, redirects, limits on size and time, address checks, TLS
 * trust and use from several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include "kyv_protocol/client.hpp"
#include "kyv_base/try.hpp"
#include "kyv_testing/raw_server.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "kyv_testing/test_pki.hpp"
#include "kyv_testing/test_server.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::client;
using kyv_testing::Reply;
using kyv_testing::ServerRequest;
using kyv_testing::TestServer;
namespace json = kyv_base::json;

namespace {

// A small answer record with one required key.
struct Named {
  std::string name;
  // The error of finish() is passed on after the last key is read, so n is returned only when the
  // reader accepts the whole object. The cases below need both a missing name and an extra key to
  // be refused.
  static json::Result<Named> read_json(const json::Json& v) {
    json::RecordReader r(v);
    Named n;
    n.name = r.req<std::string>("name");
    KYV_TRY(r.finish());
    return n;
  }
  void write_json(json::RecordWriter& w) const { w.field("name", name); }
};

// Stands in for an exchange over the network. The fixed url matters because decoding errors quote
// it in full. No body_error is set, so the body counts as read whole.
HttpAnswer answer(std::uint16_t status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.url = "https://s.example/v1/x";
  return a;
}

// Passes no trust option, so a TLS test that needs the test CA has to call new_ itself.
ManagedClient make_client(bool dev) {
  auto c = ManagedClient::new_(dev);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

}  // namespace

TEST(Decode, StatusAndBodyMapping) {
  using K = ProtocolError::Kind;
  const std::string not_auth = R"({"error":"not_authorized","detail":"Ask your administrator."})";
  struct Case {
    std::uint16_t status;
    std::string body;
    K kind;
    std::string message;
  };
  // The same not_authorized body shows its detail under 400 and 403, but falls back to the fixed
  // text for its code under 404, 503 and 302. A null detail falls back too, even under 403. An
  // unknown code such as teapot counts as no service error: its detail is dropped and the status
  // reported. Among the success statuses, an empty body, a missing key and an extra key all give
  // InvalidResponse.
  const Case cases[] = {
      {403, not_auth, K::ServiceMessage, "Ask your administrator."},
      {400, not_auth, K::ServiceMessage, "Ask your administrator."},
      {404, not_auth, K::Denied, "access denied: not authorized"},
      {503, not_auth, K::Denied, "access denied: not authorized"},
      {302, not_auth, K::Denied, "access denied: not authorized"},
      {401, R"({"error":"expired_or_revoked"})", K::Denied, "access denied: artifact expired or revoked"},
      {403, R"({"error":"view_only","detail":null})", K::Denied,
       "access denied: this file is view-only; the sender hasn't allowed sharing"},
      {500, "<html><body>Internal error</body></html>", K::UnexpectedStatus, "unexpected HTTP status 500"},
      {400, R"({"error":"teapot","detail":"short and stout"})", K::UnexpectedStatus, "unexpected HTTP status 400"},
      {302, "", K::UnexpectedStatus, "unexpected HTTP status 302"},
      {404, "", K::UnexpectedStatus, "unexpected HTTP status 404"},
      {200, "", K::InvalidResponse, ""},
      {200, "{}", K::InvalidResponse, ""},
      {204, "", K::InvalidResponse, ""},
      {200, R"({"name":"a","extra":1})", K::InvalidResponse, ""},
  };
  for (const auto& c : cases) {
    auto r = decode<Named>(answer(c.status, c.body));
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.status << " " << c.body;
    // An empty message in the table means that only the kind is compared for that case.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // The service's own text is shown as it is, except what could disguise or flood it.
  const std::pair<std::string, std::string> details[] = {
      {R"(Two lines,\nthen \"quoted\" and \u00dcml\u00e4ute.\r\n)", "Two lines,\nthen \"quoted\" and \u00dcml\u00e4ute.\r\n"},
      {R"(bell\u0007 esc\u001b[31m tab\t cr\r del\u007f c1\u009b)",
       "bell\uFFFD esc\uFFFD[31m tab\uFFFD cr\uFFFD del\uFFFD c1\uFFFD"},
      {R"(invoice-2026\u202efdp.exe \u2066x\u2069 \u200e\u200f\u061c)",
       "invoice-2026\uFFFDfdp.exe \uFFFDx\uFFFD \uFFFD\uFFFD\uFFFD"},
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), std::string(2000, 'a') + "\u2026"},
      {std::string(4 << 20, 'x'), std::string(2000, 'x') + "\u2026"},
      {R"(\u00e9)" + std::string(1999, 'b') + R"(\u00e9\u00e9)", "\u00e9" + std::string(1999, 'b') + "\u2026"},
  };
  for (const auto& [detail, shown] : details) {
    auto r = decode<Named>(answer(403, R"({"error":"not_authorized","detail":")" + detail + R"("})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::ServiceMessage);
    // The cut keeps a failure readable, as one of the details is 4 MiB long.
    EXPECT_EQ(r.error().message(), shown) << detail.substr(0, 80);
  }

  auto missing = decode<Named>(answer(200, "{}"));
  EXPECT_EQ(missing.error().message(),
            "invalid response: error decoding response body for url (https://s.example/v1/x): missing field `name`");

  // Status 201 is decoded like 200, so success is not tied to one code.
  auto ok = decode<Named>(answer(201, R"({"name":"a"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a");

  // An answer that is otherwise ignored must still be JSON.
  EXPECT_TRUE(decode<AnyJson>(answer(200, "{}")));
  EXPECT_TRUE(decode<AnyJson>(answer(200, "null")));
  EXPECT_EQ(decode<AnyJson>(answer(200, "")).error().kind(), K::InvalidResponse);
  EXPECT_EQ(decode<AnyJson>(answer(200, "<html>")).error().kind(), K::InvalidResponse);

  // A body that could not be read whole.
  HttpAnswer cut = answer(200, "");
  cut.body_error = "request or response body error for url (https://s.example/v1/x): cut";
  EXPECT_EQ(decode<AnyJson>(cut).error().message(), "invalid response: " + *cut.body_error);
  // The status is judged before the read failure: under 200 the failure is the message, under 403
  // the same answer reports only its status.
  cut.status = 403;
  EXPECT_EQ(decode<AnyJson>(cut).error().message(), "unexpected HTTP status 403");
}

// GoogleTest builds a new fixture for each test, so handlers and recorded requests start afresh.
// The tests rely on this when they compare exact request counts or expect none. They also add
// handlers to the server after SetUp has started it.
class ClientOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("GET", "/v1/named", [](const ServerRequest&) { return Reply::json(R"({"name":"svc"})"); });
    // Returns the request body as the value of name, which lets a test read back exactly what was
    // sent.
    server.on("POST", "/v1/echo", [](const ServerRequest& r) {
      return Reply::json(json::to_text(Named{r.body}));
    });
    server.start();
  }
  TestServer server;
  ManagedClient dev = make_client(true);
};

TEST_F(ClientOverHttp, RequestShapes) {
  // The base ends in a slash and the path begins with one. The target checked below is /v1/named,
  // so joining must leave a single slash.
  auto base = server.base_url() + "/";
  auto g = dev.get_json<Named>(base, "/v1/named");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->name, "svc");

  auto a = dev.get_auth<Named>(base, "/v1/named", "tok.en");
  ASSERT_TRUE(a) << a.error().message();

  // The quote in the name has to be escaped in the body. The echo then wraps that body in a
  // string, and decoding undoes only the outer layer, so p->name is the JSON text as sent.
  auto p = dev.post_json<Named>(base, "/v1/echo", Named{"x\"y"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, R"({"name":"x\"y"})");
  // NullBody goes out as the four letters null, a real JSON body and not an empty one.
  auto n = dev.post_json<Named>(base, "/v1/echo", NullBody{}, "tok");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "null");

  auto reqs = server.requests();
  // The indexes below follow the order of the four calls, so a call added above shifts them.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v1/named");
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_FALSE(reqs[0].header("user-agent"));
  EXPECT_FALSE(reqs[0].header("cookie"));
  EXPECT_FALSE(reqs[0].header("content-type"));
  ASSERT_EQ(reqs[0].headers.size(), 1u);  // the host alone: no default headers
  EXPECT_EQ(reqs[0].headers[0].first, "host");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok.en");
  EXPECT_EQ(reqs[2].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[2].header("authorization"));
  EXPECT_EQ(reqs[3].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[3].body, "null");
}

TEST_F(ClientOverHttp, OtherMethodsCarryBearerAndBody) {
  // The handler answers with the method it saw, so the name in the answer proves which one was
  // sent.
  for (const char* m : {"PUT", "PATCH", "DELETE"})
    server.on(m, "/v1/m", [](const ServerRequest& r) { return Reply::json(json::to_text(Named{r.method})); });
  auto base = server.base_url();
  EXPECT_EQ(dev.put_json<Named>(base, "/v1/m", Named{"p"}, "t")->name, "PUT");
  EXPECT_EQ(dev.patch_json<Named>(base, "/v1/m", Named{"p"}, "t")->name, "PATCH");
  EXPECT_EQ(dev.delete_auth<Named>(base, "/v1/m", "t")->name, "DELETE");
  // Of the three requests, DELETE alone has no body, yet it carries the token like the others.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer t") << r.method;
    EXPECT_EQ(r.body, r.method == "DELETE" ? "" : R"({"name":"p"})") << r.method;
  }
}

TEST_F(ClientOverHttp, RedirectIsNotFollowed) {
  // The redirect points to a route that works, so a client that followed it would return svc and
  // not an error.
  server.on("GET", "/v1/moved", [&](const ServerRequest&) { return Reply::redirect(server.base_url() + "/v1/named"); });
  auto r = dev.get_json<Named>(server.base_url(), "/v1/moved");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected HTTP status 302");
  EXPECT_EQ(server.requests().size(), 1u);

  // At this level a 302 is a successful exchange with its headers readable. Only the typed calls
  // such as get_json turn the status into an error.
  auto raw = dev.execute({.method = "GET", .url = server.base_url() + "/v1/moved"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->header("location"), server.base_url() + "/v1/named");
}

TEST_F(ClientOverHttp, ServiceRefusalsOverTheWire) {
  server.on("GET", "/v1/refused", [](const ServerRequest&) {
    return Reply::json(R"({"error":"already_opened","detail":"Opened on 3 May."})", 403);
  });
  server.on("GET", "/v1/broken", [](const ServerRequest&) { return Reply::text(500, "<h1>oops</h1>"); });
  // AnyJson asks for no particular keys, so the error for this answer comes from the empty body
  // alone.
  server.on("GET", "/v1/empty", [](const ServerRequest&) { return Reply::json(""); });
  EXPECT_EQ(dev.get_json<Named>(server.base_url(), "/v1/refused").error().message(), "Opened on 3 May.");
  EXPECT_EQ(dev.get_json<Named>(server.base_url(), "/v1/broken").error().message(), "unexpected HTTP status 500");
  EXPECT_EQ(dev.get_json<AnyJson>(server.base_url(), "/v1/empty").error().kind(), ProtocolError::Kind::InvalidResponse);
}

TEST_F(ClientOverHttp, BodyCapIsEnforcedWhileReading) {
  // An endless answer: the client stops reading at the cap instead of holding it whole.
  constexpr std::size_t kHuge = std::size_t(1) << 30;
  server.on("GET", "/v1/huge", [](const ServerRequest&) { return Reply::streamed(kHuge); });
  server.on("GET", "/v1/huge-error", [](const ServerRequest&) { return Reply::streamed(kHuge, 500); });
  // The last argument makes the server announce the size in advance, where the two handlers above
  // leave the client to find out while reading.
  server.on("GET", "/v1/announced", [](const ServerRequest&) { return Reply::streamed(kHuge, 200, true); });

  auto r = dev.get_json<AnyJson>(server.base_url(), "/v1/huge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InvalidResponse);
  // The call names no limit, so the default applies: 8388608 bytes, which is 8 MiB.
  EXPECT_NE(r.error().message().find("request or response body error for url (" + server.base_url() +
                                     "/v1/huge): answer body larger than 8388608 bytes"),
            std::string::npos)
      << r.error().message();
  // With an error status the over-long body gives way to the status, as the cut body under 403
  // does in the decode test.
  EXPECT_EQ(dev.get_json<AnyJson>(server.base_url(), "/v1/huge-error").error().message(),
            "unexpected HTTP status 500");
  EXPECT_EQ(dev.get_json<AnyJson>(server.base_url(), "/v1/announced").error().kind(),
            ProtocolError::Kind::InvalidResponse);
  // Far less than the answers' size ever left the server.
  EXPECT_LT(server.streamed_bytes(), std::size_t(96) << 20);
}

TEST_F(ClientOverHttp, HeaderFloodIsRefused) {
  server.on("GET", "/v1/flood", [](const ServerRequest&) {
    Reply r = Reply::json("{}");
    // Each header is only about 1 KB, but the 400 values together hold 400000 bytes. The body is
    // valid JSON, so the refusal can only come from the headers.
    for (int i = 0; i < 400; ++i) r.headers.emplace_back("x-filler-" + std::to_string(i), std::string(1000, 'h'));
    return r;
  });
  auto r = dev.get_json<AnyJson>(server.base_url(), "/v1/flood");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Network);
}

TEST_F(ClientOverHttp, PerCallCapBoundary) {
  // The limit is inclusive: exactly kDiscoveryBodyLimit bytes pass, and one byte more fails.
  server.on("GET", "/v1/k", [](const ServerRequest&) { return Reply::streamed(kDiscoveryBodyLimit); });
  server.on("GET", "/v1/k1", [](const ServerRequest&) { return Reply::streamed(kDiscoveryBodyLimit + 1); });
  HttpRequest at{.method = "GET", .url = server.base_url() + "/v1/k", .body_limit = kDiscoveryBodyLimit};
  auto ok = dev.execute(at);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->body_error);
  EXPECT_EQ(ok->body.size(), kDiscoveryBodyLimit);
  EXPECT_FALSE(ok->body_over_limit);
  // Turns /v1/k into /v1/k1, the route that sends one byte too many, and keeps the limit of the
  // request.
  at.url += "1";
  auto over = dev.execute(at);
  // Going over the limit does not fail execute itself. The answer comes back with body_error and
  // body_over_limit set and its body empty, so no part of it can be taken for the whole. Callers
  // of execute therefore have to look at body_error as well as the result.
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->body_error);
  EXPECT_TRUE(over->body_over_limit);
  EXPECT_TRUE(over->body.empty());
  // Announced over the cap: refused before any of it is read, as being over the cap.
  server.on("GET", "/v1/k2", [](const ServerRequest&) { return Reply::streamed(kDiscoveryBodyLimit + 1, 200, true); });
  at.url = server.base_url() + "/v1/k2";
  auto announced = dev.execute(at);
  ASSERT_TRUE(announced);
  EXPECT_TRUE(announced->body_over_limit);
}

TEST_F(ClientOverHttp, TransportGuards) {
  auto prod = make_client(false);
  // The address rule refuses first, before anything is sent.
  auto r = prod.get_json<Named>(server.base_url(), "/v1/named");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InsecureUrl);
  // The error holds the base without the path, as the rule is applied to the base given by the
  // caller.
  EXPECT_EQ(r.error().text(), server.base_url());
  // The transport itself refuses plain http outside development mode, and a joined URL whose
  // host is no longer the loopback host that was checked.
  auto t = prod.execute({.method = "GET", .url = server.base_url() + "/v1/named"});
  // execute takes a finished URL and does not report InsecureUrl. Its own refusal has the kind
  // Network and is told from a failed connection by the text builder error.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ProtocolError::Kind::Network);
  EXPECT_TRUE(t.error().text().starts_with("builder error")) << t.error().text();
  auto sneaky = dev.get_json<Named>("http://localhost", "@service.example/v1/named");
  ASSERT_FALSE(sneaky);
  EXPECT_TRUE(sneaky.error().text().starts_with("builder error")) << sneaky.error().text();
  // A header value cannot smuggle a line break.
  auto inj = dev.get_auth<Named>(server.base_url(), "/v1/named", "t\r\nX-Evil: 1");
  ASSERT_FALSE(inj);
  EXPECT_TRUE(inj.error().text().starts_with("builder error")) << inj.error().text();
  // Refusing must come before sending, so even the attempts aimed at this server leave no record.
  EXPECT_TRUE(server.requests().empty());
}

// A request given its own time limit ends there, though the server would answer later.
TEST_F(ClientOverHttp, ARequestEndsAtItsOwnTimeLimit) {
  // Shared with the handler, which may only be reached after the client gave up and this test
  // has ended: it then answers at once.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. It changes once, from false to true, and stays so, which lets a handler that
    // starts late pass without waiting.
    bool may_answer = false;
  };
  const auto gate = std::make_shared<Gate>();
  server.on("GET", "/v1/slow", [gate](const ServerRequest&) {
    std::unique_lock lock(gate->mu);
    // The predicate is tested before the first wait, so a notification sent earlier is not lost.
    // The 20 seconds are only a fallback that lets the handler end if the gate never opens.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->may_answer; });
    return Reply::json(R"({"name":"late"})");
  });
  HttpRequest req;
  req.url = server.base_url() + "/v1/slow";
  // Far below the handler's 20 seconds, so the client's own limit is what ends the call.
  req.time_limit = std::chrono::milliseconds(200);
  auto r = dev.execute(std::move(req));
  {
    // The gate opens only after execute has returned, so the answer cannot win the race. It opens
    // before the assertions because a failing ASSERT leaves the test at once and would keep the
    // handler waiting for its full time.
    std::lock_guard lock(gate->mu);
    gate->may_answer = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Network) << r.error().message();
}

TEST(ClientNetwork, ConnectionRefused) {
  std::string base;
  {
    // Started only to obtain a port. The server is destroyed at the end of the block, so base then
    // names an address where nothing should be listening.
    TestServer gone;
    gone.start();
    base = gone.base_url();
  }
  auto r = make_client(true).get_json<Named>(base, "/v1/named");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Network);
  EXPECT_TRUE(r.error().message().starts_with("network error: error sending request for url (" + base + "/v1/named)"))
      << r.error().message();
}

TEST(Decode, AnswersWithTooManyValuesAreInvalid) {
  // One array of empty objects: the array and its elements are the values.
  const auto objects = [](std::size_t n) {
    // Builds n elements, which make n + 1 values because the array counts too: objects(2) is
    // [{},{}] and holds three.
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]";
  };
  // kMaxAnswerValues - 1 elements plus the array reach the bound exactly and are accepted. One
  // element more is the smallest answer over it.
  EXPECT_TRUE(decode<AnyJson>(answer(200, objects(kMaxAnswerValues - 1))));
  auto over = decode<AnyJson>(answer(200, objects(kMaxAnswerValues)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ProtocolError::Kind::InvalidResponse);
  EXPECT_EQ(over.error().message(), "invalid response: error decoding response body for url (https://s.example/v1/x): "
                                    "invalid JSON: more than 262144 values");
  // An error body is bounded the same way: past the bound it is no error body at all.
  auto error_body = answer(403, R"({"error":"not_authorized","detail":"d","x":)" + objects(kMaxAnswerValues) + "}");
  // With fewer values this body would give a ServiceMessage with the text d, as 403 and
  // not_authorized do in the decode test. Over the bound only the status is left to report.
  EXPECT_EQ(decode<Named>(error_body).error().kind(), ProtocolError::Kind::UnexpectedStatus);
}

TEST(ClientTls, TrustsTheTestCaOnlyWhenMadeWithIt) {
  install_tls_provider();
  install_tls_provider();  // a second call changes nothing
  TestServer tls(TestServer::Mode::Tls);
  tls.on("GET", "/v1/named", [](const ServerRequest&) { return Reply::json(R"({"name":"tls"})"); });
  tls.start();

  // Made without the trust option: the system's CAs only, so the certificate check fails
  // before any answer.
  auto untrusted = make_client(false).get_json<Named>(tls.base_url(), "/v1/named");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ProtocolError::Kind::Network);
  EXPECT_THAT(untrusted.error().message(), testing::HasSubstr("SSL certificate problem")) << untrusted.error().message();
  EXPECT_TRUE(tls.requests().empty());

  // Both clients here are made with dev set to false, so the trust option alone explains why this
  // one succeeds.
  auto prod = ManagedClient::new_(false, kyv_testing::test_ca_trust());
  ASSERT_TRUE(prod);
  auto r = prod->get_json<Named>(tls.base_url(), "/v1/named");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "tls");
  // Reaches the same server by name, so the certificate has to cover localhost as well as the host
  // in base_url().
  auto by_name = prod->get_json<Named>("https://localhost:" + std::to_string(tls.port()), "/v1/named");
  ASSERT_TRUE(by_name) << by_name.error().message();
}

TEST(ClientTls, RefusesACertificateForAnotherHost) {
  // Issued by the trusted CA and valid, but for other.example only.
  TestServer tls(TestServer::Mode::TlsForAnotherHost);
  tls.on("GET", "/v1/named", [](const ServerRequest&) { return Reply::json(R"({"name":"tls"})"); });
  tls.start();
  // The trust is the same as in the passing test above, which leaves the host name as the only
  // reason to fail.
  auto prod = ManagedClient::new_(false, kyv_testing::test_ca_trust());
  ASSERT_TRUE(prod);
  for (const std::string& base : {tls.base_url(), "https://localhost:" + std::to_string(tls.port())}) {
    SCOPED_TRACE(base);
    auto r = prod->get_json<Named>(base, "/v1/named");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Network);
    // The handshake reached the certificate and refused its names.
    EXPECT_THAT(r.error().message(), testing::HasSubstr("subject name")) << r.error().message();
  }
  // The handshake fails before any HTTP is sent, so the handler is never reached.
  EXPECT_TRUE(tls.requests().empty());
}

// libcurl opens the file that SSLKEYLOGFILE names when it starts up, so each case runs in a
// fresh copy of this program (a death test re-runs it); the folder is handed down to it.
TEST(ClientTlsDeathTest, KeyLogFileIsWrittenOnlyInDevelopmentMode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Filled only in the outer process. A re-run finds the folder in the environment and leaves this
  // empty, so it uses the folder without owning it.
  std::optional<kyv_testing::TempDir> own;
  std::string dir;
  if (const char* inherited = std::getenv("KYV_TEST_KEYLOG_DIR")) {
    dir = inherited;
  } else {
    dir = own.emplace().path.string();
    ::setenv("KYV_TEST_KEYLOG_DIR", dir.c_str(), 1);
  }
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "development" : "production");
    // Each mode has its own file, so keys written in one case cannot be counted in the other. The
    // variable is set before the death test because the child takes over the environment as it
    // stands when it starts.
    const std::string log = dir + (dev ? "/dev.log" : "/prod.log");
    ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
    // This block runs in the child alone, and its exit code is the only result passed back: 0 if
    // the request succeeded, otherwise 1. _Exit runs no destructors, hence the explicit stop()
    // before it.
    EXPECT_EXIT(
        {
          TestServer tls(TestServer::Mode::Tls);
          tls.on("GET", "/v1/named", [](const ServerRequest&) { return Reply::json(R"({"name":"tls"})"); });
          tls.start();
          auto c = ManagedClient::new_(dev, kyv_testing::test_ca_trust());
          const bool ok = c && c->get_json<Named>(tls.base_url(), "/v1/named").has_value();
          tls.stop();
          std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A file that was never created reads as empty text, so the production case accepts a missing
    // log as well as an empty one.
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The control case shows the variable reached the transport at all.
    EXPECT_EQ(text.find("TRAFFIC_SECRET") != std::string::npos, dev) << text.size() << " bytes";
  }
  ::unsetenv("SSLKEYLOGFILE");
  // Only the process that set the variable removes it.
  if (own) ::unsetenv("KYV_TEST_KEYLOG_DIR");
}

TEST(ClientTransport, MalformedAnswerIsAFailedExchange) {
  // The first reply has a four-digit status code and the second no status line at all. Each
  // contains a JSON object, which must not be decoded from a broken exchange.
  for (const char* reply : {"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}", "{\"name\":\"no status line\"}"}) {
    SCOPED_TRACE(reply);
    kyv_testing::RawServer raw(reply);
    auto r = make_client(true).get_json<Named>(raw.base_url(), "/v1/named");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Network);
    EXPECT_TRUE(r.error().message().starts_with("network error: error sending request for url (" + raw.base_url() +
                                                "/v1/named): "))
        << r.error().message();
  }
}

TEST(ClientConcurrency, CopiesShareOneTransport) {
  TestServer s;
  s.on("GET", "/v1/named", [](const ServerRequest&) { return Reply::json(R"({"name":"n"})"); });
  s.start();
  auto c = make_client(true);
  std::vector<std::thread> threads;
  // Atomic because the four threads count into it at the same time.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = c, &s, &ok] {
      // Each thread works on its own copy of the client, and that copy is const inside the lambda,
      // so get_json must be callable on a const client.
      for (int i = 0; i < 5; ++i)
        if (copy.get_json<Named>(s.base_url(), "/v1/named")) ++ok;
    });
  // The threads hold references to s and ok, so they must end before either goes away and before
  // the count is read. Four threads with five calls each make 20.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}
