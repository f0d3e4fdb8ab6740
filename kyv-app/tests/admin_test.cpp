#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_app/admin.hpp"
#include "kyv_client/session.hpp"
#include "kyv_testing/admin_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
using kyv_testing::ScopedEnv;

// An App configured for acme and signed in as its administrator alice.
class AdminCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new kyv_testing::ServiceDouble();
    service_->start();
  }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    admin_ = std::make_unique<kyv_testing::AdminDouble>(
        *service_,
        kyv_testing::OrgEntry{.org_id = "acme", .display_name = "Acme", .domain = "acme.example",
                              .idp_issuer = "https://idp.example", .runs_key_agent = true, .keys = {}},
        std::vector<std::string>{"alice"});
    auto c = kyv_testing::company_config(service_->service_url());
    c.dev = true;
    std::ofstream(dir.path / "config.toml") << *c.to_toml();
    ASSERT_TRUE(kyv_client::session::save(dir.path / "session.json",
                                          {.id_token = admin_->token_for("alice"),
                                           .issuer = "https://idp.example",
                                           .sub = "alice",
                                           .exp = kyv_protocol::unix_now() + 3600}));
    auto made = App::with_target(dir.path / "config.toml", {service_->service_url(), "", true},
                                 std::make_shared<kyv_testing::MemoryStore>());
    ASSERT_TRUE(made);
    app = std::move(*made);
    ASSERT_TRUE(app->client());
  }
  std::vector<std::string> paths_since(std::size_t before) const {
    std::vector<std::string> out;
    auto all = service_->service_requests();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }

  static kyv_testing::ServiceDouble* service_;
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
  std::unique_ptr<kyv_testing::AdminDouble> admin_;
  std::unique_ptr<App> app;
};
kyv_testing::ServiceDouble* AdminCommands::service_ = nullptr;

TEST_F(AdminCommands, PoliciesAreStoredUnderTheTrimmedNameAndDeletedByTheNameAsGiven) {
  EXPECT_EQ(kyv_app::cmd::policies(*app, Json::object()), Json::object());
  const Json policy = Json::parse(R"({"allow_groups":["staff"],"max_age_secs":600})");
  auto stored = kyv_app::cmd::set_policy(*app, Json{{"name", "  a team "}, {"policy", policy}});
  ASSERT_TRUE(stored) << stored.error().to_json().dump();
  EXPECT_EQ(stored->dump(), R"({"allow_users":[],"allow_groups":["staff"],"require_acr":[],"max_age_secs":600,)"
                            R"("not_before":null,"not_after":null})");
  EXPECT_TRUE(admin_->policies().contains("a team"));
  auto listed = kyv_app::cmd::policies(*app, Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["a team"], *stored);

  const auto before = service_->service_requests().size();
  // The service may not know it; only the path matters here.
  (void)kyv_app::cmd::delete_policy(*app, Json{{"name", " a/b "}});
  EXPECT_EQ(paths_since(before), std::vector<std::string>{"DELETE /v1/admin/orgs/acme/policies/%20a%2Fb%20"});
  ASSERT_TRUE(kyv_app::cmd::delete_policy(*app, Json{{"name", "a team"}}));
  EXPECT_TRUE(admin_->policies().empty());

  // An unknown key in the policy is the bridge's refusal.
  auto bad = kyv_app::cmd::set_policy(*app, Json{{"name", "x"}, {"policy", {{"allow_users", {"u"}}, {"x", 1}}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().arg_error());
}

TEST_F(AdminCommands, OverviewReportsTheKeyAgentWithoutFailing) {
  auto o = kyv_app::cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(o) << o.error().to_json().dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"org", "agent", "this_computer_key", "signing_key_problem",
                                            "pending_encryption_key"}));
  EXPECT_EQ((*o)["org"]["org_id"], "acme");
  EXPECT_EQ((*o)["agent"]["reachable"], true);
  EXPECT_EQ((*o)["agent"]["error"], nullptr);
  EXPECT_EQ((*o)["agent"]["key_ids"].size(), 1u);
  EXPECT_EQ((*o)["this_computer_key"], nullptr);
  EXPECT_EQ((*o)["signing_key_problem"], nullptr);

  // An agent that does not answer is reported, not failed.
  ASSERT_TRUE(kyv_app::cmd::update_org(*app, Json{{"form", {{"key_agent_url", "http://127.0.0.1:1"}}}}));
  o = kyv_app::cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(o) << o.error().to_json().dump();
  EXPECT_EQ((*o)["agent"]["url"], "http://127.0.0.1:1");
  EXPECT_EQ((*o)["agent"]["reachable"], false);
  EXPECT_TRUE((*o)["agent"]["error"].is_string());
  EXPECT_TRUE((*o)["agent"]["key_ids"].empty());
  ASSERT_TRUE(kyv_app::cmd::update_org(*app, Json{{"form", {{"remove_key_agent", true}}}}));
  o = kyv_app::cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["agent"], nullptr);

  ASSERT_TRUE(app->update_prefs([](kyv_app::Prefs& p) { p.signing_key = "keychain:acme/nothing"; }));
  o = kyv_app::cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["this_computer_key"], nullptr);
  EXPECT_TRUE((*o)["signing_key_problem"].is_string());
}

TEST_F(AdminCommands, SettingsAndAdministratorsAreCheckedBeforeAnythingIsSent) {
  const auto before = service_->service_requests().size();
  auto blank = kyv_app::cmd::add_admin(*app, Json{{"subject", " \t "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().app_error()->message(), "configuration error: enter the person's user ID");
  auto agent = kyv_app::cmd::update_org(*app, Json{{"form", {{"key_agent_url", "ftp://agent.example"}}}});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().app_error()->message(), "configuration error: key agent URL must be https");
  EXPECT_EQ(service_->service_requests().size(), before);
  auto four = kyv_app::cmd::update_org(*app, Json{{"form", {nullptr, nullptr, false, 1}}});
  ASSERT_FALSE(four);
  EXPECT_TRUE(four.error().arg_error());

  ASSERT_TRUE(kyv_app::cmd::update_org(*app, Json{{"form", {" ", nullptr}}}));
  EXPECT_EQ(service_->service_requests().back().body,
            R"({"display_name":null,"key_agent_url":null,"remove_key_agent":false})");
  ASSERT_TRUE(kyv_app::cmd::add_admin(*app, Json{{"subject", " bob "}}));
  EXPECT_EQ(admin_->admins(), (std::vector<std::string>{"alice", "bob"}));
  ASSERT_TRUE(kyv_app::cmd::remove_admin(*app, Json{{"subject", "bob"}}));
  EXPECT_EQ(admin_->admins(), std::vector<std::string>{"alice"});

  const std::string id(32, 'A');
  auto revoked = kyv_app::cmd::revoke(*app, Json{{"target", " " + id + " "}});
  ASSERT_TRUE(revoked) << revoked.error().to_json().dump();
  EXPECT_EQ(*revoked, std::string(32, 'a'));
}

TEST_F(AdminCommands, PolicyChecksRunInOrderBeforeAnythingIsSent) {
  const std::vector<std::string> many(1023, "u");
  struct Case {
    const char* name;
    Json policy;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"groups or users", {{"require_acr", {"mfa"}}}, "policy must allow at least one user or group"},
      {"1024 entries", {{"allow_users", many}, {"allow_groups", {"g"}}}, std::nullopt},
      {"1025 entries", {{"allow_users", many}, {"allow_groups", {"g"}}, {"require_acr", {"a"}}}, "policy too large"},
      {"age 0", {{"allow_users", {"u"}}, {"max_age_secs", 0}}, "max_age_secs must be positive"},
      {"age null", {{"allow_users", {"u"}}, {"max_age_secs", nullptr}}, std::nullopt},
      {"equal window", {{"allow_users", {"u"}}, {"not_before", 5}, {"not_after", 5}}, "not_before must be before not_after"},
      {"open window", {{"allow_users", {"u"}}, {"not_before", 5}}, std::nullopt},
      {"first rule wins", {{"max_age_secs", -1}, {"not_before", 9}, {"not_after", 1}},
       "policy must allow at least one user or group"},
  };
  for (const auto& c : cases) {
    const auto before = service_->service_requests().size();
    auto r = kyv_app::cmd::set_policy(*app, Json{{"name", "p"}, {"policy", c.policy}});
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().app_error()) << c.name;
    EXPECT_EQ(r.error().app_error()->kind_name(), "config") << c.name;
    EXPECT_EQ(r.error().app_error()->message(), "configuration error: invalid policy: " + *c.error) << c.name;
    EXPECT_EQ(service_->service_requests().size(), before) << c.name;
  }
}

}  // namespace
