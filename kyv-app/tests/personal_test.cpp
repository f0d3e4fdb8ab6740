#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "kyv_app/personal.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
namespace cmd = kyv_app::cmd;
namespace cp = kyv_client::personal;
using Purpose = kyv_protocol::email_account::CodePurpose;

constexpr std::string_view kAlice = "alice@example.org";
constexpr std::string_view kCarol = "carol@example.org";
constexpr std::string_view kPassword = "quiet-lantern-orbit-57";

// One service for the suite: its records are signed with the max key, which is slow.
class PersonalApp : public ::testing::Test {
 protected:
  struct World {
    kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
    kyv_testing::ServiceDouble svc;
    kyv_testing::OidcProvider idp;
    std::unique_ptr<kyv_testing::PersonalService> ps;
    kyv_testing::TempDir dir;
    kyv_client::config::ServiceTarget target;
    World() {
      svc.start();
      ps = std::make_unique<kyv_testing::PersonalService>(svc, idp);
      target = {svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()), true};
    }
  };
  static inline World* world = nullptr;
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();

  std::unique_ptr<App> make(std::string_view name) {
    auto app = App::with_target(world->dir.path / std::string(name) / "config.toml", world->target, store);
    EXPECT_TRUE(app);
    return app ? std::move(*app) : nullptr;
  }
  static std::size_t seen() { return world->svc.service_requests().size(); }
  // Fresh code and challenge for the address.
  static std::pair<std::string, std::string> code_for(std::string_view email, Purpose purpose) {
    auto r = cp::request_email_code(world->target, email, purpose);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    return {world->ps->code_for(email).value_or(""), kyv_base::hex_encode(r->challenge)};
  }
  // A new account signs up by e-mail into the app's configuration.
  void sign_up(App& app, std::string_view email) {
    auto [code, challenge] = code_for(email, Purpose::SignUp);
    cp::EmailCredentials c;
    c.email = std::string(email);
    c.name = std::pair<std::string, std::string>("Alice", "Archer");
    c.password = kyv_base::SecretText(kPassword);
    c.code = code;
    c.challenge = *cp::parse_hex_id(challenge);
    cp::SignUpOptions o;
    o.target = world->target;
    o.replace = true;
    auto up = cp::sign_up_email(app.paths(), store, std::move(o), std::move(c));
    ASSERT_TRUE(up) << up.error().message();
    app.reload();
  }
  static std::string error_of(const kyv_app::Reply& r) {
    if (r) return "no error";
    if (auto* e = r.error().app_error()) return std::string(e->kind_name()) + ": " + e->message();
    return "arg: " + r.error().arg_error()->message;
  }
};

TEST_F(PersonalApp, ResetChecksTheChallengeAndThePasswordBeforeAnyRequest) {
  auto app = make("reset");
  const auto before = seen();
  const Json bad_challenge = {{"email", kAlice}, {"challenge", "abc"}, {"code", "1"}, {"newPassword", "x"}};
  EXPECT_EQ(error_of(cmd::reset_password(*app, bad_challenge)), "invalid: ask for a new code");
  const Json weak = {{"email", kAlice}, {"challenge", std::string(32, 'A')}, {"code", "1"}, {"newPassword", "alice123"}};
  EXPECT_EQ(error_of(cmd::reset_password(*app, weak)).rfind("invalid: choose a stronger password: ", 0), 0u);
  EXPECT_EQ(seen(), before);
  const Json not_text = {{"email", kAlice}, {"challenge", "abc"}, {"code", "1"}, {"newPassword", 7}};
  EXPECT_EQ(error_of(cmd::reset_password(*app, not_text)).rfind("arg: invalid args `newPassword`", 0), 0u);
}

TEST_F(PersonalApp, ResetSendsAddressAndCodeTrimmedAndThePasswordAsTyped) {
  auto app = make("reset2");
  sign_up(*app, kAlice);
  auto [code, challenge] = code_for(kAlice, Purpose::ResetPassword);
  const std::string typed = " " + std::string(kPassword) + "-new ";
  const Json args = {{"email", "  alice@example.org\n"},
                     {"challenge", " " + challenge + " "},
                     {"code", "\t" + code + " "},
                     {"newPassword", typed}};
  auto r = cmd::reset_password(*app, args);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(world->ps->password_of(*world->ps->account_of(kAlice)), typed);
}

TEST_F(PersonalApp, PasswordChangeAndNamesOnASignedInDevice) {
  auto app = make("change");
  const Json change = {{"current", kPassword}, {"new", "a-much-longer-river-stone-91"}};
  EXPECT_EQ(error_of(cmd::change_password(*app, change)), "not_configured: KYV is not set up yet");
  EXPECT_EQ(error_of(cmd::account_name(*app, Json::object())), "not_configured: KYV is not set up yet");
  sign_up(*app, kCarol);

  // Rated against the configured address, whatever the interface passes.
  const auto before = seen();
  const Json weak = {{"current", kPassword}, {"new", "carol@example.org"}};
  EXPECT_EQ(error_of(cmd::change_password(*app, weak)).rfind("invalid: choose a stronger password: ", 0), 0u);
  EXPECT_EQ(seen(), before);
  auto changed = cmd::change_password(*app, change);
  ASSERT_TRUE(changed) << error_of(changed);
  EXPECT_EQ(world->ps->password_of(*world->ps->account_of(kCarol)), "a-much-longer-river-stone-91");

  auto none = cmd::account_name(*app, Json::object());
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ(none->dump(), R"({"first_name":"Alice","last_name":"Archer"})");
  EXPECT_EQ(kyv_app::personal::name_json({}).dump(), R"({"first_name":null,"last_name":null})");
  for (const char* bad : {"", "   ", "a@b", "<x>", "q\"t", "b\\s"}) {
    EXPECT_EQ(error_of(cmd::set_account_name(*app, {{"first", bad}, {"last", "Archer"}})),
              "invalid: names are 1 to 64 characters, without @, < or >")
        << bad;
  }
  EXPECT_FALSE(cmd::set_account_name(*app, {{"first", "Alice"}, {"last", std::string(65, 'a')}}));
  auto set = cmd::set_account_name(*app, {{"first", "  Carol "}, {"last", "Cole\n"}});
  ASSERT_TRUE(set) << error_of(set);
  EXPECT_EQ(set->dump(), R"({"first_name":"Carol","last_name":"Cole"})");
  EXPECT_EQ(*cmd::account_name(*app, Json::object()), *set);
}

TEST(PasswordStrength, AnswersTheRatingUnchanged) {
  auto empty = cmd::password_strength({{"password", ""}, {"inputs", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"score":0,"ok":false,"feedback":["Use at least 12 characters."]})");
  auto long_one = cmd::password_strength({{"password", std::string(129, 'x')}, {"inputs", Json::array()}});
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->dump(), R"({"score":0,"ok":false,"feedback":["Use at most 128 characters."]})");
  auto good = cmd::password_strength({{"password", kPassword}, {"inputs", {"alice@example.org"}}});
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["ok"], true);
  EXPECT_FALSE(cmd::password_strength({{"password", "x"}, {"inputs", {1}}}));
}

}  // namespace
