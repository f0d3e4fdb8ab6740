// Discovery, the code exchange and the development sign-in against the in-process provider.
#include <gtest/gtest.h>

#include <set>

#include "kyv_base/codec.hpp"
#include "kyv_protocol/oidc_login.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/test_pki.hpp"

namespace {

using namespace kyv_protocol::oidc_login;
using kyv_protocol::ProtocolError;
using kyv_protocol::client::ManagedClient;
using kyv_testing::OidcProvider;
using kyv_testing::Reply;
using json = nlohmann::json;
using Kind = ProtocolError::Kind;

// Trusting the test CA lets the same helper reach the TLS provider, whose certificate no public
// authority would vouch for. Passing false turns development mode off, and with it the exception
// for plain http on loopback.
ManagedClient client(bool dev = true) { return *ManagedClient::new_(dev, kyv_testing::test_ca_trust()); }

// Returns the decoded middle part of a three-part token without checking the signature. For
// "aa.bb.cc" the dots are at 2 and 5, so substr(3, 2) gives "bb". Text that isn't base64url gives
// an empty string, on which the JSON parse in the callers throws.
std::string payload_of(const std::string& token) {
  auto a = token.find('.'), b = token.rfind('.');
  auto raw = kyv_base::base64url_decode(token.substr(a + 1, b - a - 1));
  return raw ? std::string(kyv_base::as_chars(*raw)) : std::string();
}

TEST(OidcDiscover, ChecksIssuerAndEndpoints) {
  OidcProvider idp;
  // Fields that discovery doesn't use must not disturb it, even when one has an unexpected type
  // such as the number 7.
  idp.patch_discovery({{"claims_supported", json::array({"sub", "email"})}, {"end_session_endpoint", 7}});
  auto d = discover(client(), idp.issuer());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->issuer, idp.issuer());
  EXPECT_EQ(d->jwks_uri, idp.issuer() + "/jwks");

  // With and without a trailing "/" the same address is fetched; only the exact issuer passes.
  EXPECT_EQ(discover(client(), idp.issuer() + "//").error().message(), "invalid response: discovery issuer mismatch");
  // The provider now claims an issuer ending in a slash, so the two calls below swap roles: the
  // slashed form passes and the bare one fails.
  idp.set_discovery_issuer(idp.issuer() + "/");
  EXPECT_TRUE(discover(client(), idp.issuer() + "/").has_value());
  EXPECT_EQ(discover(client(), idp.issuer()).error().message(), "invalid response: discovery issuer mismatch");
  // One hit for each of the four calls so far, including the one with two slashes, so the slashes
  // are removed before the well-known path is added.
  EXPECT_EQ(idp.hits("/.well-known/openid-configuration"), 4u);

  // The issuer is put back first, so the missing field is the one reason left for the next call to
  // fail.
  idp.set_discovery_issuer(idp.issuer());
  idp.patch_discovery({{"jwks_uri", nullptr}});
  auto missing = discover(client(), idp.issuer());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::InvalidResponse);
  EXPECT_NE(missing.error().message().find("missing field `jwks_uri`"), std::string::npos) << missing.error().message();
}

TEST(OidcDiscover, AddressRules) {
  // An issuer that is not https is refused before any request outside development mode.
  EXPECT_EQ(discover(client(false), "http://127.0.0.1:1").error().message(),
            "refusing insecure URL http://127.0.0.1:1 (https is required outside loopback dev mode)");

  OidcProvider idp;  // plain http on 127.0.0.1: fine in development mode
  idp.patch_discovery({{"token_endpoint", "http://idp.example/token"}});
  auto r = discover(client(true), idp.issuer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::InsecureUrl);
  // text() holds the bare URL that was refused, without the sentence that message() puts around
  // it.
  EXPECT_EQ(r.error().text(), "http://idp.example/token");
  // The host name localhost counts as loopback just as the numeric address does.
  idp.patch_discovery({{"token_endpoint", "http://localhost:9/token"}});
  EXPECT_TRUE(discover(client(true), idp.issuer()).has_value());

  // Over https, a plain http endpoint fails outside development mode, even on loopback.
  OidcProvider::Options o;
  o.mode = kyv_testing::TestServer::Mode::Tls;
  OidcProvider tls(o);
  // Confirms that strict mode works with this provider before its endpoints are spoiled, so the
  // failures below come from the patches.
  EXPECT_TRUE(discover(client(false), tls.issuer()).has_value());
  tls.patch_discovery({{"token_endpoint", "http://127.0.0.1:9/token"}});
  auto plain = discover(client(false), tls.issuer());
  // Patches add up, so the token endpoint is repaired in the same step. Otherwise its plain http
  // address would still be there as a second reason to fail.
  tls.patch_discovery({{"token_endpoint", tls.issuer() + "/token"}, {"jwks_uri", "ftp://x/jwks"}});
  auto ftp = discover(client(false), tls.issuer());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text(), "http://127.0.0.1:9/token");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().text(), "ftp://x/jwks");
}

TEST(OidcDiscover, AnswerStatusRules) {
  OidcProvider idp;
  // The body is one the service itself could send, with a known denial code, and this step maps it
  // to a denial rather than to a bare status error.
  idp.server().on("GET", "/t1/.well-known/openid-configuration",
                  [](const kyv_testing::ServerRequest&) { return Reply::json(R"({"error":"unavailable"})", 503); });
  idp.server().on("GET", "/t2/.well-known/openid-configuration",
                  [](const kyv_testing::ServerRequest&) { return Reply::redirect("https://elsewhere/"); });
  auto denied = discover(client(), idp.issuer() + "/t1");
  EXPECT_EQ(denied.error().kind(), Kind::Denied);
  // The redirect isn't followed, so its 302 comes back as the error.
  EXPECT_EQ(discover(client(), idp.issuer() + "/t2").error().message(), "unexpected HTTP status 302");
  EXPECT_EQ(discover(client(), idp.issuer() + "/none").error().message(), "unexpected HTTP status 404");
}

TEST(OidcExchange, FormBodyAndAnswers) {
  OidcProvider::Options o;
  // The ampersand is deliberate: left unencoded in the form body, it would end the secret early
  // and start a new pair.
  o.client_secret = "s3cr&t";
  OidcProvider idp(o);
  auto d = *discover(client(), idp.issuer());
  Pkce pkce = Pkce::new_();
  // The code comes straight from the provider, without a visit to the authorize page. It is tied
  // to the challenge, so the exchange must present the matching verifier.
  std::string code = idp.issue_code("http://127.0.0.1:9/callback", pkce.challenge, "n 1");

  auto tok = exchange_code(client(), d, code, "http://127.0.0.1:9/callback", "kyv-desktop", pkce, "s3cr&t");
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  // The nonce given when the code was issued comes back inside the token, which shows that the
  // token belongs to this code.
  EXPECT_EQ(json::parse(payload_of(*tok))["nonce"], "n 1");
  auto reqs = idp.requests_to("/token");
  ASSERT_EQ(reqs.size(), 1u);
  // The whole body is compared as one string, so the order of the pairs is fixed as well as their
  // encoding.
  EXPECT_EQ(reqs[0].body, "grant_type=authorization_code&code=" + code +
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&client_id=kyv-desktop"
                              "&code_verifier=" + pkce.verifier + "&client_secret=s3cr%26t");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].header("authorization").has_value());
  // No other headers than its own and the framing: no default Accept or User-Agent.
  std::set<std::string> names;
  for (const auto& header : reqs[0].headers) names.insert(header.first);
  EXPECT_EQ(names, (std::set<std::string>{"content-length", "content-type", "host"}));

  // The provider refuses a reused code, a wrong verifier and a missing secret with 400 and
  // an error object: that is an unexpected status, not the service's error mapping.
  std::string fresh = idp.issue_code("http://127.0.0.1:9/callback", pkce.challenge, std::nullopt);
  Pkce other = Pkce::new_();
  for (auto [c, p, secret] : {std::tuple{code, &pkce, std::optional<std::string_view>("s3cr&t")},
                              std::tuple{fresh, &other, std::optional<std::string_view>("s3cr&t")},
                              std::tuple{fresh, &pkce, std::optional<std::string_view>()}}) {
    auto r = exchange_code(client(), d, c, "http://127.0.0.1:9/callback", "kyv-desktop", *p, secret);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unexpected HTTP status 400");
  }
  // Without a secret the last pair is absent altogether.
  EXPECT_EQ(idp.requests_to("/token").back().body.find("client_secret"), std::string::npos);

  // This body has the exact form of a service denial, yet the exchange reports just the status.
  // Discovery treats such a body differently, as the 503 answer in the status test shows.
  idp.set_token_reply(Reply::json(R"({"error":"invalid_request","detail":"bad code"})", 400));
  EXPECT_EQ(exchange_code(client(), d, "c", "r", "kyv-desktop", pkce, std::nullopt).error().message(),
            "unexpected HTTP status 400");
  idp.set_token_reply(Reply::json(R"({"access_token":"a","token_type":"Bearer"})"));
  auto no_token = exchange_code(client(), d, "c", "r", "kyv-desktop", pkce, std::nullopt);
  EXPECT_EQ(no_token.error().kind(), Kind::InvalidResponse);
  EXPECT_NE(no_token.error().message().find("missing field `id_token`"), std::string::npos);
  // An empty body with a success status isn't JSON, so it counts as an invalid response and not as
  // a missing token.
  idp.set_token_reply(Reply::json(""));
  EXPECT_EQ(exchange_code(client(), d, "c", "r", "kyv-desktop", pkce, std::nullopt).error().kind(),
            Kind::InvalidResponse);

  Discovery broken = d;
  // An address that can't be parsed is reported as a network error, not as an insecure URL.
  broken.token_endpoint = "not a url";
  EXPECT_EQ(exchange_code(client(), broken, "c", "r", "kyv-desktop", pkce, std::nullopt).error().kind(), Kind::Network);
}

TEST(OidcDevLogin, RunsTheFlowWithPkceAndState) {
  OidcProvider idp;
  auto tok = dev_auto_login(client(), idp.issuer(), "kyv-desktop", "bob@example.org", "nonce-7");
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  auto claims = json::parse(payload_of(*tok));
  EXPECT_EQ(claims["nonce"], "nonce-7");
  // The provider uses the login hint as the subject, so this shows that the hint arrived decoded.
  EXPECT_EQ(claims["sub"], "bob@example.org");

  auto auth = idp.requests_to("/authorize");
  ASSERT_EQ(auth.size(), 1u);
  // The ampersands on both sides make sure the encoded address is the complete value and not the
  // start of a longer one.
  EXPECT_NE(auth[0].query.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&"), std::string::npos);
  EXPECT_TRUE(auth[0].query.ends_with("&login_hint=bob%40example.org")) << auth[0].query;
  auto state_at = auth[0].query.find("&state=");
  ASSERT_NE(state_at, std::string::npos);
  // "&state=" is seven characters long, so the value starts at +7. The 32 characters are hex
  // digits for 16 bytes. A shorter state would draw the next "&" into the slice and fail the check
  // below.
  std::string state = auth[0].query.substr(state_at + 7, 32);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;

  auto no_hint = dev_auto_login(client(), idp.issuer(), "kyv-desktop", std::nullopt, "n");
  ASSERT_TRUE(no_hint.has_value());
  EXPECT_EQ(idp.requests_to("/authorize").back().query.find("login_hint"), std::string::npos);
  // Without a hint the provider falls back to its own default user.
  EXPECT_EQ(json::parse(payload_of(*no_hint))["sub"], "user-1");
}

TEST(OidcDevLogin, RedirectFaults) {
  OidcProvider idp;
  using A = OidcProvider::AuthorizeRequest;
  auto cb = [](const A& a, std::string query) {
    (void)a;
    return Reply::redirect("http://127.0.0.1:9/callback?" + query);
  };
  struct Case {
    const char* name;
    OidcProvider::AuthorizeHook hook;
    std::string want;
  };
  // When state is repeated the last one counts, so a right value followed by a wrong one is
  // refused and the reverse order passes. A Location with a control byte is treated as if there
  // were none, while a relative one is read but rejected, not resolved against the provider. Any
  // scheme will do for the target, as the app address shows.
  const std::vector<Case> cases{
      {"answer 200", [](const A&) { return Reply::json("{}"); }, "unexpected HTTP status 200"},
      {"answer 400", [](const A&) { return Reply::text(400, "no"); }, "unexpected HTTP status 400"},
      {"redirect without Location", [](const A&) { return Reply::text(302, ""); }, "invalid response: no redirect"},
      {"Location with a control byte",
       [](const A& a) { return Reply::redirect("http://127.0.0.1:9/callback?code=" + a.code + "\x01"); },
       "invalid response: no redirect"},
      {"relative Location", [](const A& a) { return Reply::redirect("/callback?code=" + a.code); },
       "invalid response: bad redirect"},
      {"state missing", [&](const A& a) { return cb(a, "code=" + a.code); }, "invalid response: state mismatch"},
      {"state different", [&](const A& a) { return cb(a, "code=" + a.code + "&state=0"); },
       "invalid response: state mismatch"},
      {"right state first, wrong one last",
       [&](const A& a) { return cb(a, "state=" + a.params.at("state") + "&code=" + a.code + "&state=x"); },
       "invalid response: state mismatch"},
      {"no code", [&](const A& a) { return cb(a, "state=" + a.params.at("state")); }, "invalid response: no code"},
      {"wrong state first, right one last",
       [&](const A& a) { return cb(a, "state=x&code=" + a.code + "&state=" + a.params.at("state")); }, "ok"},
      {"redirect to an app scheme",
       [](const A& a) { return Reply::redirect("kyv-app:cb?code=" + a.code + "&state=" + a.params.at("state")); },
       "ok"},
  };
  for (const auto& c : cases) {
    idp.set_authorize_hook(c.hook);
    auto r = dev_auto_login(client(), idp.issuer(), "kyv-desktop", std::nullopt, "n");
    // Success is turned into the text "ok", so good and bad cases can share one expected column.
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.name;
  }

  // A redirect is read, never followed: the callback address is not contacted.
  idp.set_authorize_hook([&](const A& a) {
    return Reply::redirect(idp.issuer() + "/callback?code=" + a.code + "&state=" + a.params.at("state"));
  });
  EXPECT_TRUE(dev_auto_login(client(), idp.issuer(), "kyv-desktop", std::nullopt, "n").has_value());
  EXPECT_EQ(idp.hits("/callback"), 0u);
}

}  // namespace
