// The saved company sign-in: signing in with either method, who is signed in later, and when
// a saved session is given up.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "client_fixtures.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/session.hpp"
#include "kyv_testing/browser_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kyv_client::Client;
using kyv_client::ClientError;
using kyv_client::LoginMethod;
using kyv_client::WhoAmI;
using kyv_testing::IdTokenParams;
using kyv_testing::OidcProvider;
namespace account = kyv_client::account;
namespace session = kyv_client::session;

// The wall clock moved on by a fixed amount.
class LaterClock final : public kyv_oidc::Clock {
 public:
  // The offset is in seconds: 11 * 60 puts the clock 660 seconds ahead of the real one.
  explicit LaterClock(std::int64_t seconds) : offset_(seconds) {}
  std::int64_t unix_now() const override { return kyv_protocol::unix_now() + offset_; }
  // Shifted by the same offset as the wall clock, so code that measures age on either clock sees
  // the same jump.
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset_);
  }

 private:
  std::int64_t offset_;
};

// Members are initialised in declaration order. The config lambda calls idp.issuer() and
// session_file is built from dir.path, so idp and dir have to stay above them.
class AccountTest : public ::testing::Test {
 protected:
  kyv_client_test::ScopedEnv dev_mode{"KYV_DEV", "1"};
  OidcProvider idp{[] {
    OidcProvider::Options o;
    o.token_lifetime = 3600;
    o.email = "ada@example.org";
    return o;
  }()};
  kyv_testing::TempDir dir;
  std::filesystem::path session_file = dir.path / "session.json";
  kyv_client::ClientConfig config = [this] {
    auto c = kyv_client_test::company_config("http://127.0.0.1:9");
    // Has to be the issuer of the running provider, since the tokens under test are minted by it.
    c.idp_issuer = idp.issuer();
    c.dev = true;
    return c;
  }();

  Client client() {
    auto made = Client::with_config(kyv_client::Paths::for_config(dir.path / "config.toml"), config);
    // There is no Client to return after a failed setup, so the failure is recorded with its
    // message and the process stops before made is dereferenced.
    if (!made) ADD_FAILURE() << made.error().message(), std::abort();
    return std::move(*made).with_secret_store(std::make_shared<kyv_testing::MemoryStore>());
  }
  // A saved session around this token, valid for an hour as far as the file goes.
  void save_token(std::string token) {
    // The expiry written here does not come from the token, so a token that is already expired
    // still reaches the token checks instead of being turned away by the file's own date. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(session::save(session_file, {std::move(token), idp.issuer(), "user-1", kyv_protocol::unix_now() + 3600}));
  }
  // Folds success and failure into one string, so that a mismatch prints the subject or the error
  // message rather than a bare false.
  std::string outcome(const std::expected<WhoAmI, ClientError>& r) {
    return r ? "signed in as " + r->sub : r.error().message();
  }
};

TEST_F(AccountTest, DevSignInIsKeptAndStillReportedElevenMinutesLater) {
  const Client c = client();
  auto who = c.login(LoginMethod::dev("ada"));
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->sub, "ada");
  EXPECT_EQ(who->org_id, "acme");
  EXPECT_EQ(who->issuer, idp.issuer());
  EXPECT_EQ(who->email, "ada@example.org");
  EXPECT_EQ(who->acr, std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the saved token may be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = c.whoami();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *who);

  // Past the validator's age limit for a fresh sign-in, but the token itself still holds.
  auto later = account::whoami(config, session_file, std::make_shared<LaterClock>(11 * 60));
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(*later, *who);
  EXPECT_TRUE(std::filesystem::exists(session_file));
  // No clock is passed here, so this runs on the real time and shows that the call eleven minutes
  // ahead left the saved token usable.
  EXPECT_TRUE(account::bearer(session_file).has_value());

  // Beyond the token's expiry the session is gone.
  EXPECT_EQ(outcome(account::whoami(config, session_file, std::make_shared<LaterClock>(3600))),
            ClientError::not_logged_in().message());
  // The token lives 3600 seconds and the clock was moved by exactly that, so reaching the expiry
  // already counts as expired. The call also removes the file, not just reports the session as
  // gone.
  EXPECT_FALSE(std::filesystem::exists(session_file));
}

TEST_F(AccountTest, SavedTokenThatFailsACheckEndsTheSession) {
  IdTokenParams expired;
  expired.flaw = kyv_testing::TokenFlaw::Expired;
  std::string altered = idp.mint({});
  // Swapping A for B, or anything else for A, always changes the character. It is not the last one
  // because the final base64url character can carry unused bits, and a change there might decode
  // to the same signature.
  altered[altered.size() - 5] = altered[altered.size() - 5] == 'A' ? 'B' : 'A';
  IdTokenParams audience;
  audience.flaw = kyv_testing::TokenFlaw::WrongAudience;
  for (const auto& [name, token] : {std::pair{"expired", idp.mint(expired)}, std::pair{"altered signature", altered},
                                    std::pair{"other audience", idp.mint(audience)}}) {
    SCOPED_TRACE(name);
    // Saved again on each round, because the whoami call of the round before is expected to have
    // deleted the file.
    save_token(token);
    // All three flaws give the same message as having no session; which check failed is not told
    // to the user.
    EXPECT_EQ(outcome(account::whoami(config, session_file)), "not logged in (run `kyv login`)");
    EXPECT_FALSE(std::filesystem::exists(session_file));
  }
}

TEST_F(AccountTest, UnreachableProviderKeepsTheSession) {
  save_token(idp.mint({}));
  // A key set that cannot be fetched says nothing about the token, so the session must survive it,
  // unlike a token that fails a check.
  idp.set_jwks_reply(kyv_testing::Reply::json("{}", 500));
  EXPECT_EQ(outcome(account::whoami(config, session_file)),
            "KYV service unavailable: issuer unavailable: JWKS status 500 Internal Server Error");
  EXPECT_TRUE(std::filesystem::exists(session_file));
  // Takes the forced reply away. The file has not been touched since, so the next call succeeds
  // with the very token that could not be checked before.
  idp.set_jwks_reply(std::nullopt);
  EXPECT_EQ(outcome(account::whoami(config, session_file)), "signed in as user-1");
}

TEST_F(AccountTest, BrowserSignInIsSaved) {
  kyv_testing::BrowserDouble user;
  auto http = *kyv_protocol::client::ManagedClient::new_(true);
  auto who = account::login(config, http, session_file, LoginMethod::browser(user.opener()));
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->sub, "user-1");
  auto saved = session::load(session_file, kyv_client::now());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->sub, "user-1");
  EXPECT_EQ(saved->issuer, idp.issuer());
  // A real sign-in stores the token's own expiry in the file, unlike save_token above, which makes
  // one up.
  EXPECT_EQ(saved->exp, who->expires_at);
  EXPECT_EQ(account::bearer(session_file), saved->id_token);
}

TEST_F(AccountTest, RefusalsAtSignIn) {
  auto http = *kyv_protocol::client::ManagedClient::new_(true);
  // KYV_DEV is still set to 1 by the fixture, so this shows that the environment variable alone
  // does not allow a dev login; the configuration has to be a dev one too.
  config.dev = false;
  auto dev = account::login(config, http, session_file, LoginMethod::dev("ada"));
  EXPECT_EQ(outcome(dev), "configuration error: dev login is only available with a dev configuration");

  config.dev = true;
  IdTokenParams other_nonce;
  other_nonce.nonce = "n-2";
  // The token carries nonce n-2 while the sign-in expects n-1. The check has to come before the
  // write, which the missing file below confirms.
  EXPECT_EQ(outcome(account::save_session(idp.mint(other_nonce), config, "n-1", session_file)),
            "login failed: the IdP returned an invalid token: nonce mismatch");
  EXPECT_FALSE(std::filesystem::exists(session_file));
  // With no file at all, whoami gives the same answer as for a session it has dropped.
  EXPECT_EQ(outcome(account::whoami(config, session_file)), "not logged in (run `kyv login`)");
}

TEST(WhoAmIJson, KeysInOrderAndAbsentValuesAsNull) {
  // A negative expiry shows that the number is written as signed; email and acr are left unset and
  // must still appear, as null.
  WhoAmI w{.sub = "u1", .org_id = "acme", .issuer = "https://idp.example", .groups = {"a", "b"}, .expires_at = -5};
  EXPECT_EQ(kyv_base::json::to_text(w),
            R"({"sub":"u1","org_id":"acme","issuer":"https://idp.example","email":null,"groups":["a","b"],"acr":null,"expires_at":-5})");
  w.email = "x@y";
  w.acr = "mfa";
  // An empty list is written as [] and not as null, so a reader can tell it from an absent value.
  w.groups.clear();
  EXPECT_EQ(kyv_base::json::to_text(w),
            R"({"sub":"u1","org_id":"acme","issuer":"https://idp.example","email":"x@y","groups":[],"acr":"mfa","expires_at":-5})");
}

}  // namespace
