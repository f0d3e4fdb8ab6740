// The sign-in steps that need no provider: PKCE values, the authorization address and the
// form encoding it uses.
#include <gtest/gtest.h>

#include "kyv_protocol/oidc_login.hpp"

namespace {

using namespace kyv_protocol::oidc_login;
using kyv_base::json::read_text;
using kyv_protocol::ProtocolError;

// The issuer, token and key addresses are fixed, so a test varies the authorization endpoint
// alone.
Discovery discovery(std::string auth) {
  return Discovery{"https://idp.example", std::move(auth), "https://idp.example/token", "https://idp.example/jwks"};
}

// This is the base64url alphabet without padding: '=' fails just as '+' and '/' do. An empty
// string passes, so callers check the length as well.
bool url_safe(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

TEST(OidcPkce, FreshValuesAndTheS256Challenge) {
  Pkce a = Pkce::new_(), b = Pkce::new_();
  EXPECT_NE(a.verifier, b.verifier);
  for (const Pkce* p : {&a, &b}) {
    // Both values are 32 bytes in unpadded base64url: 256 bits at 6 bits a character is 42.67,
    // rounded up to 43.
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_TRUE(url_safe(p->verifier)) << p->verifier;
    EXPECT_TRUE(url_safe(p->challenge)) << p->challenge;
    EXPECT_EQ(p->challenge, Pkce::challenge_of(p->verifier));
  }
  // RFC 7636, appendix B.
  EXPECT_EQ(Pkce::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OidcAuthorizeUrl, ParametersInOrderAfterAnyExistingQuery) {
  // The challenge isn't the hash of "v", so the expected addresses show that it is used as stored,
  // not worked out again, and that the verifier stays out of them.
  Pkce pkce("v", "CHAL-lenge_1");
  // The endpoint already has a query, so the first new parameter follows '&'. A space in a value
  // turns into '+', and a literal '+' into %2B.
  auto with_hint = authorize_url(discovery("https://idp.example/auth?tenant=x"), "my app", "http://127.0.0.1:9/callback",
                                 "s/1", "n&2", pkce, "a b+c@example.org");
  ASSERT_TRUE(with_hint.has_value());
  EXPECT_EQ(*with_hint,
            "https://idp.example/auth?tenant=x&response_type=code&client_id=my+app"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&scope=openid+email&state=s%2F1&nonce=n%262"
            "&code_challenge=CHAL-lenge_1&code_challenge_method=S256&login_hint=a+b%2Bc%40example.org");

  auto without = authorize_url(discovery("https://idp.example/auth"), "c", "r", "s", "n", pkce, std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without,
            "https://idp.example/auth?response_type=code&client_id=c&redirect_uri=r&scope=openid+email&state=s"
            "&nonce=n&code_challenge=CHAL-lenge_1&code_challenge_method=S256");
  // An empty hint is still a hint; only an absent one leaves the parameter out.
  auto empty_hint = authorize_url(discovery("https://idp.example/auth"), "c", "r", "s", "n", pkce, "");
  EXPECT_TRUE(empty_hint->ends_with("&login_hint="));

  // An empty text, a relative path, a text with no scheme and a scheme that isn't a web one all
  // fail with the same message.
  for (const char* bad : {"", "/auth", "not a url", "ftp://idp.example/auth"}) {
    auto r = authorize_url(discovery(bad), "c", "r", "s", "n", pkce, std::nullopt);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid response: authorization endpoint");
  }
}

TEST(OidcForm, EncodesAndDecodesPairs) {
  // '*', '.', '-' and '_' stay as they are but '~' is escaped; é becomes one escape for each of
  // its two bytes.
  EXPECT_EQ(form_encode({{"a b", "x=y&z"}, {"k", "~*.-_\xc3\xa9"}}), "a+b=x%3Dy%26z&k=%7E*.-_%C3%A9");
  // '+' becomes a space before escapes are decoded, or the plus from %2B would be lost too. Empty
  // pieces are dropped, repeated names keep their order, and broken escapes stay as text.
  auto pairs = form_decode("code=a%2Bb+c&state=1&&flag&state=2&bad=%zz%4");
  const std::vector<std::pair<std::string, std::string>> want{
      {"code", "a+b c"}, {"state", "1"}, {"flag", ""}, {"state", "2"}, {"bad", "%zz%4"}};
  EXPECT_EQ(pairs, want);
}

TEST(OidcRecords, DiscoveryAndTokenAnswerReaders) {
  // The unknown key scopes_supported is passed over, while a missing, repeated or wrongly typed
  // known key fails the read.
  auto d = read_text<Discovery>(
      R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","scopes_supported":["openid"]})");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->jwks_uri, "j");
  EXPECT_FALSE(read_text<Discovery>(R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})"));
  EXPECT_FALSE(read_text<Discovery>(
      R"({"issuer":"i","issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"})"));
  EXPECT_FALSE(read_text<Discovery>(R"({"issuer":1,"authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"})"));

  auto t = read_text<TokenResponse>(R"({"access_token":"x","token_type":"Bearer","expires_in":3600,"id_token":"e.f.g"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id_token, "e.f.g");
  EXPECT_FALSE(read_text<TokenResponse>(R"({"access_token":"x"})"));
  EXPECT_FALSE(read_text<TokenResponse>(""));
}

}  // namespace
