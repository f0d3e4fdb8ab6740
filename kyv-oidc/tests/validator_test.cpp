// The validator against the in-process provider, with a clock the tests move by hand.
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "kyv_oidc/validator.hpp"
#include "kyv_protocol/oidc_login.hpp"
#include "kyv_protocol/release.hpp"
#include "kyv_testing/jose.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kyv_oidc::IssuerConfig;
using kyv_oidc::OidcError;
using kyv_oidc::Validator;
using kyv_testing::IdTokenParams;
using kyv_testing::OidcProvider;
using kyv_testing::Reply;
using kyv_testing::TokenFlaw;
using Kind = OidcError::Kind;

// Wall time and monotonic time move together and only through advance(), so ages of tokens and of
// cached key sets can be placed on either side of a limit without waiting.
class ManualClock final : public kyv_oidc::Clock {
 public:
  std::int64_t unix_now() const override { return unix_; }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_));
  }
  // Wall time is worked out from the total and not added up step by step, so parts of a second are
  // not lost. Steps of 10 s, 19999 ms and 1001 ms end at exactly 31 s; adding the whole seconds of
  // each step would give 30.
  void advance(std::chrono::milliseconds d) {
    mono_ms_ += d.count();
    unix_ = 1'700'000'000 + mono_ms_ / 1000;
  }

 private:
  // Atomic because checks may read the clock from several threads. The two values are stored one
  // after the other, so a reader during advance() could see one moved and the other not; the tests
  // advance only between checks.
  std::atomic<std::int64_t> mono_ms_{0};
  std::atomic<std::int64_t> unix_{1'700'000'000};
};

// The order of the members matters, since they are initialised as declared: the provider captures
// the clock, and config asks the running provider for its issuer.
class ValidatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Provider and validator read the same clock, so a token's times agree with the time it is
  // checked at. The callback holds its own shared pointer, which keeps the clock alive as long as
  // the provider can call it.
  OidcProvider idp{[this] {
    OidcProvider::Options o;
    o.now = [c = clock] { return c->unix_now(); };
    return o;
  }()};
  // true selects development mode, where plain http is accepted for loopback hosts.
  Validator validator = *Validator::new_(true, clock);
  IssuerConfig config{idp.issuer(), "kyv-desktop", "groups"};

  // Reads config at the time of the call, so a test can change the group claim between two checks.
  std::expected<kyv_oidc::Identity, OidcError> check(const std::string& token,
                                                     std::optional<std::string_view> nonce = std::nullopt) {
    return validator.validate(config, token, nonce);
  }
  // The check's display text, or "ok".
  std::string outcome(const std::string& token, std::optional<std::string_view> nonce = std::nullopt) {
    auto r = check(token, nonce);
    return r ? "ok" : r.error().message();
  }
  std::string token(std::string alg = "RS256") {
    IdTokenParams s;
    s.alg = std::move(alg);
    return idp.mint(s);
  }
};

// The nine checks run on one validator with the clock standing still, so the first fetches the
// discovery document and the key set and the other eight are served from the cache.
TEST_F(ValidatorTest, AcceptsEveryAllowedAlgorithmWithOneKeySetFetch) {
  for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"}) {
    SCOPED_TRACE(alg);
    IdTokenParams s;
    s.alg = alg;
    // A different subject for each algorithm, so that a result left over from an earlier token
    // would show.
    s.sub = std::string("user-") + alg;
    s.nonce = "n-1";
    auto id = check(idp.mint(s), "n-1");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->issuer, idp.issuer());
    EXPECT_EQ(id->sub, s.sub);
    EXPECT_EQ(id->email, "user@example.org");
    EXPECT_TRUE(id->email_verified);
    EXPECT_FALSE(id->acr.has_value());
    EXPECT_TRUE(id->groups.empty());
    EXPECT_EQ(id->iat, clock->unix_now());
  }
  EXPECT_EQ(idp.hits("/.well-known/openid-configuration"), 1u);
  EXPECT_EQ(idp.hits("/jwks"), 1u);
}

TEST_F(ValidatorTest, RefusesAlgorithmsAndMalformedTokensWithoutNetwork) {
  IdTokenParams s;
  auto hs512 = kyv_testing::jose::sign_hs256("k", {{"alg", "HS512"}}, idp.claims_for(s));  // alg is what counts
  IdTokenParams es512;
  es512.alg = "ES512";
  auto good = token();
  // Two refusals are told apart: the HMAC names are known but not allowed, while "none" and ES512
  // are not known at all and make the token malformed, as decode_header treats them. The case with
  // "x" in front shifts the Base64 of the header and ruins it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {idp.mint_hs256(s, "shared-secret"), "token algorithm not allowed"},
      {hs512, "token algorithm not allowed"},
      {idp.mint_none(s), "token malformed"},
      {idp.mint(es512), "token malformed"},
      {"", "token malformed"},
      {good.substr(0, good.rfind('.')), "token malformed"},
      {"x" + good, "token malformed"},
      // Correctly signed, but asking for an extension that is not implemented.
      {kyv_testing::jose::sign_token(kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::Rsa2048),
                                     {{"alg", "RS256"},
                                      {"kid", kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::Rsa2048).kid()},
                                      {"crit", {"b64"}},
                                      {"b64", false}},
                                     idp.claims_for(s)),
       "token malformed"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(outcome(t), want) << t;
  // No request at all: these refusals come before discovery, so a token that can never pass does
  // not cause traffic to the issuer.
  EXPECT_EQ(idp.hits("/.well-known/openid-configuration"), 0u);
  EXPECT_EQ(idp.hits("/jwks"), 0u);
  EXPECT_EQ(check(idp.mint_hs256(s, "x")).error().kind(), Kind::AlgorithmNotAllowed);
  EXPECT_EQ(check(idp.mint(es512)).error().kind(), Kind::Malformed);
}

TEST_F(ValidatorTest, TokenLengthLimit) {
  // Pad a valid token to exactly 16384 and 16385 bytes; the key id length shifts the
  // Base64 rounding so both sizes can be reached.
  json keys = json::array();
  // Four ids for the same key, "k" to "kxxx". Unpadded Base64 never has a length of 4n + 1: 3
  // bytes give 4 characters and 4 bytes give 6. With one header some token lengths therefore
  // cannot be reached, and a longer id moves the gap.
  for (int j = 0; j < 4; ++j)
    keys.push_back(kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::Ed25519)
                       .public_jwk("k" + std::string(std::size_t(j), 'x')));
  idp.set_keys(keys);
  std::map<std::size_t, std::string> by_size;
  for (int j = 0; j < 4 && by_size.size() < 2; ++j)
    for (std::size_t pad = 12000; pad < 12400; ++pad) {
      IdTokenParams s;
      s.alg = "EdDSA";
      s.kid = "k" + std::string(std::size_t(j), 'x');
      s.extra = {{"pad", std::string(pad, 'p')}};
      auto t = idp.mint(s);
      // emplace keeps the first token of each size and ignores later ones.
      if (t.size() == 16384 || t.size() == 16385) by_size.emplace(t.size(), t);
    }
  // Fatal, because by_size[...] would otherwise insert an empty token, which is also "token
  // malformed" and would let the next check pass for the wrong reason.
  ASSERT_EQ(by_size.size(), 2u);
  // The longer token has to go first: the count of zero fetches after it would no longer hold once
  // the accepted token has loaded the key set.
  EXPECT_EQ(outcome(by_size[16385]), "token malformed");
  EXPECT_EQ(idp.hits("/jwks"), 0u);
  EXPECT_EQ(outcome(by_size[16384]), "ok");
}

TEST_F(ValidatorTest, ClaimChecksAtTheEdgesOfTheirWindows) {
  const std::int64_t now = clock->unix_now();
  // A claim in extra wins over the parameter of the same name, as with exp here. The default exp
  // of 300 s ahead keeps expiry from hiding the result of the other checks.
  auto make = [&](json extra, TokenFlaw flaw = TokenFlaw::None) {
    IdTokenParams s;
    s.alg = "EdDSA";
    s.exp = now + 300;
    s.extra = std::move(extra);
    s.flaw = flaw;
    return s;
  };
  struct Case {
    const char* name;
    IdTokenParams params;
    std::string want;
  };
  // iat may lie up to 600 s back and 60 s ahead, both edges included, and a value outside either
  // side gives "token too old". It must be a JSON integer: a whole number written as a fraction is
  // refused. 2^63 is one more than a signed 64-bit value can hold, and for the smallest such value
  // now - iat would overflow, so the age cannot be a plain subtraction. sub takes 1 to 255 bytes.
  const std::vector<Case> cases{
      {"exp 59 s ago", make({{"exp", now - 59}}), "ok"},
      {"exp 61 s ago", make({{"exp", now - 61}}), "token invalid: ExpiredSignature"},
      {"expired token", make({}, TokenFlaw::Expired), "token invalid: ExpiredSignature"},
      {"nbf 61 s ahead", make({{"nbf", now + 61}}), "token invalid: ImmatureSignature"},
      {"other audience", make({}, TokenFlaw::WrongAudience), "token invalid: InvalidAudience"},
      {"other issuer", make({{"iss", idp.issuer() + "/"}}), "token invalid: InvalidIssuer"},
      {"no sub", make({{"sub", nullptr}}), "token invalid: MissingRequiredClaim(\"sub\")"},
      {"empty sub", make({{"sub", ""}}), "token invalid: sub"},
      {"sub of 255 bytes", make({{"sub", std::string(255, 's')}}), "ok"},
      {"sub of 256 bytes", make({{"sub", std::string(256, 's')}}), "token invalid: sub"},
      {"sub a number", make({{"sub", 42}}), "token invalid: sub"},
      {"iat 600 s ago", make({{"iat", now - 600}}), "ok"},
      {"iat 601 s ago", make({{"iat", now - 601}}), "token too old"},
      {"iat 60 s ahead", make({{"iat", now + 60}}), "ok"},
      {"iat 61 s ahead", make({{"iat", now + 61}}), "token too old"},
      {"future token", make({{"exp", now + 7200}}, TokenFlaw::Future), "token too old"},
      {"iat a fraction", make({{"iat", 1.5}}), "token invalid: iat"},
      {"iat whole but written as a fraction", make({{"iat", double(now)}}), "token invalid: iat"},
      {"iat a text", make({{"iat", std::to_string(now)}}), "token invalid: iat"},
      {"no iat", make({{"iat", nullptr}}), "token invalid: iat"},
      {"iat above 64 bits", make({{"iat", std::uint64_t(1) << 63}}), "token invalid: iat"},
      {"iat at the bottom of the range", make({{"iat", std::numeric_limits<std::int64_t>::min()}}), "token too old"},
      {"negative iat", make({{"iat", -5}}), "token too old"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(idp.mint(c.params)), c.want) << c.name;
}

TEST_F(ValidatorTest, NonceIsComparedOnlyWhenExpected) {
  // The nonce is set through extra because it has to take values that are not text, such as null,
  // a number or a list.
  auto with_nonce = [&](json nonce, TokenFlaw flaw = TokenFlaw::None) {
    IdTokenParams s;
    s.alg = "ES256";
    s.extra = {{"nonce", std::move(nonce)}};
    s.flaw = flaw;
    return idp.mint(s);
  };
  IdTokenParams wrong;
  wrong.alg = "ES256";
  wrong.nonce = "n-1";
  // Asks for "n-1" but has the provider put in another nonce, as opposed to a nonce the test wrote
  // itself.
  wrong.flaw = TokenFlaw::WrongNonce;
  struct Case {
    std::string token;
    std::optional<std::string_view> expected;
    std::string want;
  };
  // The comparison is exact in case and spaces, and the number 5 does not match the text "5". When
  // no nonce is expected the claim is not looked at, so even a list passes.
  const std::vector<Case> cases{
      {with_nonce("n-1"), "n-1", "ok"},
      {with_nonce(nullptr), "n-1", "nonce mismatch"},
      {with_nonce("N-1"), "n-1", "nonce mismatch"},
      {with_nonce("n-1 "), "n-1", "nonce mismatch"},
      {with_nonce(5), "5", "nonce mismatch"},
      {idp.mint(wrong), "n-1", "nonce mismatch"},
      {with_nonce("anything"), std::nullopt, "ok"},
      {with_nonce(json::array({1})), std::nullopt, "ok"},
      {with_nonce(nullptr), std::nullopt, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.token, c.expected), c.want) << c.token;
}

TEST_F(ValidatorTest, GroupsEmailAndAcr) {
  // A refused token is recorded as a failure and yields an empty Identity, so the remaining cases
  // still run.
  auto identity = [&](json extra) {
    IdTokenParams s;
    s.alg = "EdDSA";
    s.extra = std::move(extra);
    auto id = check(idp.mint(s));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(kyv_oidc::Identity{});
  };
  using G = std::vector<std::string>;
  // Entries that are not text are dropped, while order and repeats stay as sent. A single text
  // counts as a list of one, and other types give no groups without refusing the token.
  EXPECT_EQ(identity({{"groups", json::array({"a", 1, "b", nullptr, "a"})}}).groups, (G{"a", "b", "a"}));
  EXPECT_EQ(identity({{"groups", "admins"}}).groups, (G{"admins"}));
  EXPECT_EQ(identity({{"groups", json::object({{"a", 1}})}}).groups, G{});
  EXPECT_EQ(identity({{"groups", 3}}).groups, G{});
  EXPECT_EQ(identity({{"roles", json::array({"x"})}}).groups, G{});
  // Takes effect at the next check, with no new validator: the claim name is read from the config
  // passed in.
  config.group_claim = "roles";
  EXPECT_EQ(identity({{"roles", json::array({"x"})}}).groups, (G{"x"}));

  // Only the boolean true and the exact text "true" count as verified. Anything else, including
  // the number 1 and "True", is read as not verified.
  const std::vector<std::pair<json, bool>> verified{
      {true, true}, {"true", true}, {false, false}, {"True", false}, {"yes", false}, {1, false}, {nullptr, false}};
  for (const auto& [v, want] : verified) EXPECT_EQ(identity({{"email_verified", v}}).email_verified, want) << v;

  // An email of the wrong type is left out and the sign-in still succeeds, unlike a wrong sub or
  // iat.
  auto id = identity({{"email", 7}, {"acr", "urn:mace:incommon:iap:silver"}});
  EXPECT_FALSE(id.email.has_value());
  EXPECT_EQ(id.acr, "urn:mace:incommon:iap:silver");
  EXPECT_FALSE(identity({{"acr", 2}}).acr.has_value());
}

TEST_F(ValidatorTest, SmallOrderEd25519KeyIsNotBuilt) {
  // With the neutral point as public key, R = the neutral point and S = 0 satisfy the
  // cofactorless equation for every message: one forged signature for every token.
  json weak = kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::Ed25519).public_jwk("weak");
  weak["x"] = kyv_testing::jose::b64url(std::string("\x01") + std::string(31, '\0'));
  idp.set_keys(json::array({weak}));
  // 64 bytes: R is the encoding of the neutral point, 01 and 31 zeros, and S is 32 zeros.
  const std::string forged_signature = std::string("\x01") + std::string(63, '\0');
  IdTokenParams s;
  const std::string forged = kyv_testing::jose::compact({{"alg", "EdDSA"}, {"kid", "weak"}}, idp.claims_for(s),
                                                        kyv_testing::jose::b64url(forged_signature));
  auto r = check(forged);
  ASSERT_FALSE(r);
  // UnknownKey and not a signature error: the key is refused when it is built, so the forged
  // signature never gets as far as the equation it would satisfy.
  EXPECT_EQ(r.error().kind(), Kind::UnknownKey);
  EXPECT_EQ(idp.hits("/jwks"), 1u);
}

TEST_F(ValidatorTest, KeySelectionByKeyId) {
  IdTokenParams no_kid;
  no_kid.alg = "ES384";
  no_kid.omit_kid = true;
  // Without a key id only a one-key set will do.
  EXPECT_EQ(outcome(idp.mint(no_kid)), "signing key not found in issuer JWKS");
  // Past the 30 s during which a missing key does not cause a new fetch. Without this step the
  // one-key set would not be seen yet.
  clock->advance(31s);
  idp.set_keys(json::array({kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::P384).public_jwk()}));
  no_kid.iat = clock->unix_now();
  EXPECT_EQ(outcome(idp.mint(no_kid)), "ok");

  // The first key with the id decides, even when it cannot be used.
  clock->advance(601s);
  auto broken = kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::P384).public_jwk();
  broken["x"] = "AAAA";
  // Both entries carry the same key id. The usable second one is not tried, so the token is
  // refused although its real key is in the set.
  idp.set_keys(json::array({broken, kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::P384).public_jwk()}));
  EXPECT_EQ(outcome(token("ES384")), "signing key not found in issuer JWKS");

  // A key of another type under the token's key id.
  clock->advance(31s);
  // The unusable key counted as not found, so 31 s are enough for a fetch here. The P-256 key can
  // be built and is chosen by its id, and the failure then comes from its type and not from the
  // lookup.
  idp.set_keys(json::array({kyv_testing::jose::TestKey::get(kyv_testing::jose::KeyKind::P256).public_jwk("ec-p384")}));
  EXPECT_EQ(outcome(token("ES384")), "token invalid: InvalidAlgorithm");
}

TEST_F(ValidatorTest, UnknownKeyIdRefetchesOnlyAfterThirtySeconds) {
  json without_ec = json::array();
  // Publishes the default keys without the one that signs ES256 tokens.
  for (auto& k : OidcProvider::default_keys())
    if (k["kid"] != "ec-p256") without_ec.push_back(k);
  idp.set_keys(without_ec);

  EXPECT_EQ(outcome(token("ES256")), "signing key not found in issuer JWKS");
  EXPECT_EQ(idp.hits("/jwks"), 1u);  // no entry yet: fetched

  idp.set_keys(OidcProvider::default_keys());  // the provider rotates the key in
  // Two steps approach the limit, to 10 s and then 29.999 s after the fetch, and neither asks the
  // provider again. Misses must not restart the wait or trigger fetches, or made-up key ids could
  // be used to flood the issuer.
  clock->advance(10s);
  EXPECT_EQ(outcome(token("ES256")), "signing key not found in issuer JWKS");
  clock->advance(19'999ms);  // 29.999 s old
  EXPECT_EQ(outcome(token("ES256")), "signing key not found in issuer JWKS");
  EXPECT_EQ(idp.hits("/jwks"), 1u);
  EXPECT_EQ(outcome(token("RS256")), "ok");  // keys it has are still served from the cache
  EXPECT_EQ(idp.hits("/jwks"), 1u);

  clock->advance(1001ms);  // 31 s
  EXPECT_EQ(outcome(token("ES256")), "ok");
  EXPECT_EQ(idp.hits("/jwks"), 2u);
  // The refetched set replaced the old one, so the new key is now found without another request.
  EXPECT_EQ(outcome(token("ES256")), "ok");
  EXPECT_EQ(idp.hits("/jwks"), 2u);
}

TEST_F(ValidatorTest, StaleKeySetIsFetchedAgainBeforeUse) {
  EXPECT_EQ(outcome(token()), "ok");
  // A set may be used for 600 s. 599 s is still within that, and the next 2 s take it to 601.
  clock->advance(599s);
  EXPECT_EQ(outcome(token()), "ok");
  EXPECT_EQ(idp.hits("/jwks"), 1u);
  clock->advance(2s);  // 601 s
  EXPECT_EQ(outcome(token()), "ok");
  EXPECT_EQ(idp.hits("/jwks"), 2u);
  // Discovery is repeated together with the key set, so a key set address that has moved is picked
  // up at the latest then.
  EXPECT_EQ(idp.hits("/.well-known/openid-configuration"), 2u);

  // A stale set whose refetch fails is not used.
  clock->advance(601s);
  // The old set still holds the right key, but an error is returned instead of falling back on it;
  // otherwise keys the issuer has withdrawn would work as long as it is unreachable.
  idp.set_jwks_reply(Reply::text(503, "down"));
  EXPECT_EQ(outcome(token()), "issuer unavailable: JWKS status 503 Service Unavailable");
}

TEST_F(ValidatorTest, FailedFetchesAreReportedAndNotCached) {
  idp.set_jwks_reply(Reply::json(R"({"error":"not_found"})", 404));
  auto r = check(token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::IssuerUnavailable);
  EXPECT_EQ(r.error().message(), "issuer unavailable: JWKS status 404 Not Found");

  // Nothing was stored, so the next check fetches again at once.
  idp.set_jwks_reply(std::nullopt);
  // The clock has not moved, so the 30 s wait applies to a missing key and not to a failed fetch.
  EXPECT_EQ(outcome(token()), "ok");
  EXPECT_EQ(idp.hits("/jwks"), 2u);

  IssuerConfig other = config;
  other.issuer = idp.issuer() + "/";  // same discovery address, different issuer text
  // The address is the same because the slash is dropped when it is built, yet the issuer named in
  // the document must equal the configured text exactly.
  EXPECT_EQ(validator.validate(other, token(), std::nullopt).error().message(),
            "issuer unavailable: invalid response: discovery issuer mismatch");

  other.issuer = "http://idp.example";  // plain http to a host that is not loopback
  EXPECT_EQ(validator.validate(other, token(), std::nullopt).error().message(),
            "issuer unavailable: refusing insecure URL http://idp.example (https is required outside loopback dev mode)");

  // The successful check above filled the cache. It has to expire, or the replies below would
  // never be asked for.
  clock->advance(601s);
  // A wrong shape, text that is not JSON, and a body of 1 MiB plus one byte. None of these is
  // stored, so the clock need not move between rounds.
  for (auto reply : {Reply::json(R"({"keys":{}})"), Reply::json("not json"),
                     Reply::streamed((1u << 20) + 1)}) {
    idp.set_jwks_reply(reply);
    auto e = check(token());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), Kind::IssuerUnavailable) << e.error().message();
  }
  idp.set_jwks_reply(Reply::json(R"({"keys":{}})"));
  // text() gives the detail alone, without the "issuer unavailable: " that message() puts in
  // front.
  EXPECT_TRUE(check(token()).error().text().starts_with("error decoding response body"))
      << check(token()).error().text();
}

TEST_F(ValidatorTest, ConcurrentChecksShareOneValidator) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Minted before the threads start, so these only run checks.
  const std::vector<std::string> tokens{token("RS256"), token("ES256"), token("EdDSA"), token("PS384")};
  // t is captured by value because the loop goes on changing it. The rest is captured by
  // reference, which holds because the threads are joined before those variables go away.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        if (check(tokens[std::size_t((t + i) % 4)])) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  // The bound is one fetch for each thread: after its own first check the set is cached, and the
  // clock stands still.
  EXPECT_LE(idp.hits("/jwks"), 4u);  // concurrent misses may each fetch, but only then
}

TEST(ValidatorNew, MaximumTokenAge) {
  auto v = Validator::new_(false);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->max_token_age(), 600);
}

TEST_F(ValidatorTest, WithoutTheAgeLimitEveryOtherCheckStillHolds) {
  const std::int64_t now = clock->unix_now();
  auto make = [&](json extra, TokenFlaw flaw = TokenFlaw::None) {
    IdTokenParams s;
    // An hour old, well past the usual 600 s, so the plain case passes only because the limit is
    // gone.
    s.iat = now - 3600;
    s.exp = now + 300;
    s.extra = std::move(extra);
    s.flaw = flaw;
    return idp.mint(s);
  };
  // Consumes the fixture's validator, so check() and outcome() must not be used from here on;
  // outcome_of takes their place.
  const Validator lenient = std::move(validator).without_age_limit();
  EXPECT_EQ(lenient.max_token_age(), std::nullopt);
  auto outcome_of = [&](const std::string& token) {
    auto r = lenient.validate(config, token, std::nullopt);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(outcome_of(make({})), "ok");
  // Only the limit on age is lifted. An iat more than 60 s ahead is still refused, under the same
  // message.
  EXPECT_EQ(outcome_of(make({{"iat", now + 61}})), "token too old");
  EXPECT_EQ(outcome_of(make({}, TokenFlaw::Expired)), "token invalid: ExpiredSignature");
  EXPECT_EQ(outcome_of(make({}, TokenFlaw::WrongAudience)), "token invalid: InvalidAudience");
  EXPECT_EQ(outcome_of(make({{"iss", idp.issuer() + "/"}})), "token invalid: InvalidIssuer");
}

TEST(DevSignIn, TokenCarriesTheNonceAndPassesTheValidator) {
  // The token of a key release names the release session's key and transaction nonce.
  const auto session = kyv_protocol::client::ReleaseSession::new_();
  // Supplies a second real nonce for the mismatch at the end, in the same form as the right one.
  const auto other_session = kyv_protocol::client::ReleaseSession::new_();
  const std::string nonce = session.nonce();
  ASSERT_EQ(nonce.size(), 64u);
  for (const char* alg : {"RS256", "ES384", "EdDSA"}) {
    SCOPED_TRACE(alg);
    OidcProvider::Options o;
    o.signing_alg = alg;
    OidcProvider idp(o);
    auto http = kyv_protocol::client::ManagedClient::new_(true);
    ASSERT_TRUE(http.has_value());
    // Passes the release nonce through the whole sign-in, from the request to the issued token.
    auto tok = kyv_protocol::oidc_login::dev_auto_login(*http, idp.issuer(), "kyv-desktop", "alice@example.org", nonce);
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    // Cuts out the payload between the first and the last dot. For "aa.bbb.cc" the dots are at 2
    // and 6, so 3 characters are taken from position 3.
    auto payload = kyv_base::base64url_decode(tok->substr(tok->find('.') + 1, tok->rfind('.') - tok->find('.') - 1));
    ASSERT_TRUE(payload.has_value());
    // Read straight from the token, so that a missing nonce is seen here and not only through the
    // validator's answer.
    EXPECT_EQ(json::parse(kyv_base::as_chars(*payload))["nonce"], session.nonce());

    auto v = Validator::new_(true);
    ASSERT_TRUE(v.has_value());
    IssuerConfig cfg{idp.issuer(), "kyv-desktop", "groups"};
    auto id = v->validate(cfg, *tok, session.nonce());
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->sub, "alice@example.org");
    // The same token with another session's nonce, which shows that the pass above depended on the
    // nonce.
    EXPECT_EQ(v->validate(cfg, *tok, other_session.nonce()).error().message(), "nonce mismatch");
  }
}

TEST(ValidatorTls, ChecksAgainstAnHttpsIssuerOutsideDevelopmentMode) {
  OidcProvider::Options o;
  o.mode = kyv_testing::TestServer::Mode::Tls;
  OidcProvider idp(o);
  // Development mode is off, so the issuer must be reached over https. The trust argument lets the
  // validator accept the provider's certificate, which comes from the test CA; the clock is named
  // only because it stands before it in the call.
  auto v = Validator::new_(false, kyv_oidc::system_clock(), kyv_testing::test_ca_trust());
  ASSERT_TRUE(v.has_value());
  IdTokenParams s;
  s.alg = "PS256";
  auto id = v->validate({idp.issuer(), "kyv-desktop", "groups"}, idp.mint(s), std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->sub, "user-1");
}

}  // namespace
