/*
 * Runs the app's commands for setting up an organization, registering a new one, and signing in
 * and out. The service, onboarding and OpenID doubles live for the whole suite, while the
 * temporary directory, the store and the scripted prompt are new for each test. Calls go either
 * through kyv_app::cmd, which takes and answers JSON, or straight to kyv_app::org, whose errors
 * are read without app_error(). Since the service double keeps its state between tests, the
 * registering tests use different organization ids, and request logs are compared with a count
 * taken just before the step under test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app_files.hpp"
#include "app_replies.hpp"
#include "kyv_app/org.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/session.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/onboarding_double.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app_test::no_browser;
using kyv_app_test::read_file;

namespace json = kyv_base::json;
using kyv_app::App;
using kyv_app::Json;
using kyv_app::org::SetupForm;
using kyv_client::ClientConfig;
using kyv_testing::ScopedEnv;

// Only a to f change, which is enough for hex: "0a9f" becomes "0A9F". It lets form() hand over the
// registry key in a different case from fingerprint().
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(SetupFormTest, ReadsAnObjectOrAnArrayOfFourToSix) {
  auto obj = json::read_text<SetupForm>(
      R"({"service_url":"s","registry_key":"k","org_id":"o","idp_client_id":"c","colour":1})");
  ASSERT_TRUE(obj) << obj.error().message();
  // Both optional keys were left out: dev falls back to false and the directory to no value. The
  // unknown colour key is ignored, and is gone when the form is written back.
  EXPECT_FALSE(obj->dev);
  EXPECT_FALSE(obj->default_output_dir);
  // The text is compared whole, so key order counts, and an absent directory is written as null
  // rather than left out.
  EXPECT_EQ(json::to_text(*obj),
            R"({"service_url":"s","registry_key":"k","org_id":"o","idp_client_id":"c","dev":false,)"
            R"("default_output_dir":null})");
  // In the array form position decides the meaning: the fifth value is dev and the sixth the
  // output directory.
  auto six = json::read_text<SetupForm>(R"(["s","k","o","c",true,"/out"])");
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->dev);
  EXPECT_EQ(six->default_output_dir, std::filesystem::path("/out"));
  // In turn: one value too few, one too many, a required key missing, and dev given as null. The
  // last shows that a null dev is not the same as leaving the key out, although null is accepted
  // for the directory.
  for (const char* bad : {R"(["s","k","o"])", R"(["s","k","o","c",false,null,1])",
                          R"({"service_url":"s","registry_key":"k","org_id":"o"})",
                          R"({"service_url":"s","registry_key":"k","org_id":"o","idp_client_id":"c","dev":null})"})
    EXPECT_FALSE(json::read_text<SetupForm>(bad)) << bad;

  // The bridge refuses a bad form before anything runs.
  auto r = kyv_app::cmd::setup_verify(Json::parse(R"({"form":["s"]})"));
  ASSERT_FALSE(r);
  // An argument error is a different kind from the app errors checked elsewhere, which come from a
  // command that did run.
  EXPECT_TRUE(r.error().arg_error());

  // Trimming covers tabs, newlines and the no-break space U+00A0 as well as plain spaces. The
  // output directory is left as given, because spaces can be a real part of a path.
  const SetupForm spaced{" https://svc\n", "\tAB ", "\u00a0acme ", " kyv ", true, std::filesystem::path(" /o ")};
  const auto req = spaced.request();
  EXPECT_EQ(req.service_url, "https://svc");
  EXPECT_EQ(req.registry_key, "AB");
  EXPECT_EQ(req.org_id, "acme");
  EXPECT_EQ(req.idp_client_id, "kyv");
  EXPECT_EQ(req.default_output_dir, std::filesystem::path(" /o "));
  EXPECT_TRUE(req.dev);
}

// A service that knows acme (its provider the OpenID double), onboarding, and an App on a
// configuration path of its own.
class OrgCommands : public ::testing::Test {
 protected:
  // The order matters: the onboarding double is built on the service, and the acme record needs
  // the provider's issuer, so both must exist first.
  static void SetUpTestSuite() {
    service_ = new kyv_testing::ServiceDouble();
    service_->start();
    onboarding_ = new kyv_testing::OnboardingDouble(*service_);
    idp_ = new kyv_testing::OidcProvider();
    service_->add_org({"acme", "Acme", "acme.example", idp_->issuer(), false, {}});
  }
  // The onboarding double was given a reference to the service, so it goes before the service
  // does.
  static void TearDownTestSuite() {
    delete idp_;
    delete onboarding_;
    delete service_;
  }
  // The provider outlives each test, so a token reply set by one test would otherwise answer the
  // logins of the next.
  void TearDown() override { idp_->set_token_reply(std::nullopt); }

  // Each call builds a new App on the same configuration path and store, so a second call within a
  // test acts as a restart. The prompt is shared with the fixture, which scripts its answers and
  // counts its questions.
  std::unique_ptr<App> make() {
    auto app = App::with_target(config, {service_->service_url(), fingerprint(), true}, store);
    EXPECT_TRUE(app);
    return App::with_presence(std::move(*app), prompt);
  }
  static std::string fingerprint() { return kyv_base::hex_encode(service_->registry_fingerprint()); }
  // The text values carry stray whitespace and the key is in upper case, so a test that saves this
  // form also proves the clean-up: "acme " must end up as "acme".
  static SetupForm form() {
    return {.service_url = " " + service_->service_url() + "\n",
            .registry_key = " " + upper(fingerprint()),
            .org_id = "acme ",
            .idp_client_id = "\tkyv-desktop",
            .dev = true,
            .default_output_dir = std::nullopt};
  }
  // The domain has outer spaces and mixed case on purpose; the registration test checks where it
  // is normalized and where it is kept as typed.
  static Json onboard_req(const std::string& org_id) {
    return Json{{"service_url", service_->service_url()}, {"registry_key", fingerprint()},
                {"org_id", org_id},                     {"display_name", "New Co"},
                {"domain", " NewCo.Example "},          {"idp_issuer", idp_->issuer()},
                {"idp_client_id", "kyv-desktop"},       {"dev", true}};
  }
  // The log grows over the whole suite, so the number is useful as a starting index and not as an
  // absolute count.
  static std::size_t requests() { return service_->service_requests().size(); }

  static kyv_testing::ServiceDouble* service_;
  static kyv_testing::OnboardingDouble* onboarding_;
  static kyv_testing::OidcProvider* idp_;
  // Development mode has to be on because the service double is reached over plain http. Members
  // are initialized in declaration order, so this is in place before the others, and dir must stay
  // above the paths built from it.
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
  // The fixture names the kyv directory but does not create it, which lets a test tell whether a
  // command wrote anything there.
  std::filesystem::path config = dir.path / "kyv" / "config.toml";
  std::filesystem::path session = dir.path / "kyv" / "session.json";
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  std::shared_ptr<kyv_testing::ScriptedPresence> prompt = std::make_shared<kyv_testing::ScriptedPresence>();
};
kyv_testing::ServiceDouble* OrgCommands::service_ = nullptr;
kyv_testing::OnboardingDouble* OrgCommands::onboarding_ = nullptr;
kyv_testing::OidcProvider* OrgCommands::idp_ = nullptr;

TEST_F(OrgCommands, VerifyWritesNothingAndSaveReplacesOnlyWhenAskedAfterAPrompt) {
  auto app = make();
  const Json args{{"form", json::to_text(form())}};
  // Verifying takes no App, so it has no configuration path to write to; its answer combines the
  // form with what the service says about the organization.
  auto preview = kyv_app::cmd::setup_verify(Json{{"form", Json::parse(json::to_text(form()))}});
  ASSERT_TRUE(preview) << preview.error().to_json().dump();
  EXPECT_EQ(preview->dump(), R"({"service_id":"svc.test","service_url":")" + service_->service_url() +
                                 R"(","org_id":"acme","org_display_name":"Acme","idp_issuer":")" + idp_->issuer() +
                                 R"(","can_receive":false})");
  // Checking the parent directory is stricter than checking the file: not even an empty directory
  // may be left behind.
  EXPECT_FALSE(std::filesystem::exists(config.parent_path()));

  const Json save{{"form", Json::parse(json::to_text(form()))}, {"replace", false}};
  ASSERT_TRUE(kyv_app::cmd::setup_save(*app, save));
  EXPECT_EQ(prompt->prompts(), 0u);  // a first setup replaces nothing
  auto written = ClientConfig::load(config);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->service_url, service_->service_url());
  EXPECT_EQ(written->org_id, "acme");
  EXPECT_EQ(written->idp_client_id, "kyv-desktop");
  // The form held this key in upper case with a leading space, so equality here shows that the
  // saved key is trimmed and lower case.
  EXPECT_EQ(written->registry_key, fingerprint());
  // The running App must use the new setup at once, without a reload or a restart.
  EXPECT_EQ((*app->client())->config(), *written);

  const std::string before = read_file(config);
  // The same request as the first save, but now a file exists and replace is false, so it is
  // refused.
  auto refused = kyv_app::cmd::setup_save(*app, save);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().app_error());
  EXPECT_EQ(refused.error().app_error()->kind_name(), "config");
  EXPECT_EQ(refused.error().app_error()->message(),
            "configuration error: " + config.string() + " exists (use --force to replace it)");
  EXPECT_EQ(read_file(config), before);

  // Replacing asks every time, and a refusal leaves the file.
  prompt->answers.push_back(std::unexpected(kyv_client::ClientError::not_confirmed()));
  Json replace = save;
  replace["replace"] = true;
  auto declined = kyv_app::cmd::setup_save(*app, replace);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().app_error()->kind_name(), "not_confirmed");
  EXPECT_EQ(read_file(config), before);
  // The single scripted answer was used up by the declined attempt. With none queued the prompt
  // agrees, so both of these saves go through.
  ASSERT_TRUE(kyv_app::cmd::setup_save(*app, replace));
  ASSERT_TRUE(kyv_app::cmd::setup_save(*app, replace));
  // One declined and two accepted replacements make three. The save refused for lack of replace
  // must not have asked, or this would be four.
  EXPECT_EQ(prompt->prompts(), 3u);
  EXPECT_EQ(prompt->reasons.back(), "replace this computer's setup");
}

TEST_F(OrgCommands, ReadConfigFileAnswersTheSixValuesAndDropsDevOutsideDevelopment) {
  auto c = kyv_testing::company_config(service_->service_url());
  c.dev = true;
  // The secret and the account are in the file but must not reach the answer. The exact comparison
  // below fails if either one is added to it.
  c.idp_client_secret = "s3cret";
  c.account = kyv_client::config::AccountConfig{"a@example.org", "keychain:u.a1/" + std::string(32, '0'), std::string(32, '0')};
  c.org_id = "u.a1";
  c.default_output_dir = "/srv/out";
  std::filesystem::create_directories(config.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the command reads it.
  std::ofstream(config) << *c.to_toml();
  auto dev_form = kyv_app::cmd::read_config_file(Json{{"path", config.string()}});
  ASSERT_TRUE(dev_form) << dev_form.error().to_json().dump();
  EXPECT_EQ(dev_form->dump(), R"({"service_url":")" + service_->service_url() + R"(","registry_key":")" +
                                  c.registry_key +
                                  R"(","org_id":"u.a1","idp_client_id":"kyv-desktop","dev":true,)"
                                  R"("default_output_dir":"/srv/out"})");

  // Outside development the flag is dropped; the plain-http address then fails as it would.
  ScopedEnv plain("KYV_DEV", std::nullopt);
  auto refused = kyv_app::org::read_config_file(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "config");
  // The flag is dropped silently, so the message must not send the user to a variable they never
  // set.
  EXPECT_EQ(refused.error().message().find("KYV_DEV"), std::string::npos) << refused.error().message();
  // c.dev is still true and is written to the file again, so the false in the answer comes from
  // the reader and not from the file.
  c.service_url = "https://svc.example";
  std::ofstream(config) << *c.to_toml();
  auto https_form = kyv_app::org::read_config_file(config);
  ASSERT_TRUE(https_form) << https_form.error().message();
  EXPECT_FALSE(https_form->dev);
  EXPECT_EQ(https_form->service_url, "https://svc.example");

  auto missing = kyv_app::org::read_config_file(dir.path / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind_name(), "config");
}

TEST_F(OrgCommands, OnboardingRegistersCompletesAndCancels) {
  auto app = make();
  // Completing needs a registration stored in the preferences, and a new App has none.
  auto none = kyv_app::org::onboard_complete(*app, "alice", false, no_browser());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no organization registration in progress");

  auto pending = kyv_app::cmd::onboard_register(*app, Json{{"req", onboard_req("appco")}});
  ASSERT_TRUE(pending) << pending.error().to_json().dump();
  // The record name is built from the trimmed, lower-case domain: " NewCo.Example " gives
  // "newco.example" after the prefix.
  EXPECT_EQ((*pending)["txt_name"], "_kyv-challenge.newco.example");
  EXPECT_EQ((*pending)["request"]["domain"], " NewCo.Example ");  // kept as sent
  ASSERT_TRUE(app->prefs().pending_org);
  EXPECT_EQ(app->prefs().pending_org->request.org_id, "appco");
  // Kept across a restart.
  EXPECT_EQ(make()->prefs().pending_org, app->prefs().pending_org);

  // Not yet published: the service's text, and the registration stays.
  auto early = kyv_app::cmd::onboard_complete(*app, no_browser(), Json{{"devUser", " alice "}, {"replace", false}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().app_error()->kind_name(), "invalid");
  EXPECT_TRUE(app->prefs().pending_org);

  // From here the double treats the challenge record as published, so the same call that just
  // failed can succeed.
  onboarding_->set_published("appco");
  auto done = kyv_app::cmd::onboard_complete(*app, no_browser(), Json{{"devUser", " alice "}, {"replace", false}});
  ASSERT_TRUE(done) << done.error().to_json().dump();
  EXPECT_EQ((*done)["org_id"], "appco");
  EXPECT_FALSE(app->prefs().pending_org);
  // Clearing the registration in memory is not enough: if it stayed in the file, it would come
  // back at the next start.
  EXPECT_EQ(kyv_app::Prefs::load(dir.path / "kyv" / "desktop.json").pending_org, std::nullopt);
  EXPECT_EQ(app->state().org_id, "appco");
  EXPECT_EQ(onboarding_->registration("appco")->admins, std::vector<std::string>{"alice"});
  // There was no login call, so an answer here shows that completing also signs the user in.
  auto who = kyv_app::cmd::whoami(*app, Json::object());
  ASSERT_TRUE(who) << who.error().to_json().dump();
  EXPECT_EQ((*who)["sub"], "alice");
  EXPECT_EQ((*who)["org_id"], "appco");

  // A registration can be started while another organization is already set up, which gives the
  // cancel below something to leave alone.
  ASSERT_TRUE(kyv_app::org::onboard_register(*app, *json::read_text<kyv_client::onboard::OnboardRequest>(
                                                       onboard_req("cancelco").dump())));
  EXPECT_TRUE(app->prefs().pending_org);
  const std::string cfg = read_file(config);
  EXPECT_EQ(kyv_app::cmd::onboard_cancel(*app, Json::object()), Json(nullptr));
  EXPECT_FALSE(app->prefs().pending_org);
  // Cancelling drops the pending registration and leaves the appco configuration byte for byte as
  // it was.
  EXPECT_EQ(read_file(config), cfg);
}

TEST_F(OrgCommands, RegistrationThatCannotBeSavedIsAnswered) {
  auto app = make();
  // A directory where the preferences file belongs makes the write fail for any user, which
  // removing permissions would not do for root.
  std::filesystem::create_directories(dir.path / "kyv" / "desktop.json");
  auto r = kyv_app::cmd::onboard_register(*app, Json{{"req", onboard_req("lostco")}});
  ASSERT_FALSE(r);
  const auto* e = r.error().app_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind_name(), "io");
  EXPECT_EQ(e->message(), "your organization is registered, but this computer could not save it: Is a directory. "
                          "Finish the registration before you quit Velmora: it can't be finished after a restart");
  // The service was told before the save was tried, so the registration exists there even though
  // the command answers with an error.
  EXPECT_TRUE(onboarding_->registration("lostco"));
  ASSERT_TRUE(app->prefs().pending_org);  // so it can still be finished in this run
  EXPECT_EQ(app->prefs().pending_org->request.org_id, "lostco");
}

TEST_F(OrgCommands, TokenForAnotherNonceFailsBeforeTheVerifyRequest) {
  auto app = make();
  ASSERT_TRUE(kyv_app::cmd::onboard_register(*app, Json{{"req", onboard_req("nonceapp")}}));
  onboarding_->set_published("nonceapp");
  // The provider now answers with a token minted for a nonce that this login did not choose.
  idp_->set_token_reply(kyv_testing::Reply::json(
      nlohmann::json{{"id_token", idp_->mint({.sub = "mallory", .nonce = "not yours"})}}.dump()));
  const auto before = requests();
  auto r = kyv_app::org::onboard_complete(*app, "mallory", false, no_browser());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "login");
  const auto sent = service_->service_requests();
  // Only entries added since the count was taken are looked at. The token must be refused on this
  // side, before it is sent on to the service.
  for (std::size_t i = before; i < sent.size(); ++i) EXPECT_NE(sent[i].path, "/v1/orgs/nonceapp/verify");
  EXPECT_TRUE(onboarding_->registration("nonceapp")->admins.empty());
  EXPECT_FALSE(std::filesystem::exists(config));
  // The failed attempt costs nothing: no administrator is recorded, no configuration is written,
  // and the registration can still be completed.
  EXPECT_TRUE(app->prefs().pending_org);
}

TEST_F(OrgCommands, SignInWhoAmIAndSignOut) {
  auto app = make();
  // A braced list is evaluated from left to right, so all three commands have run before the first
  // check. Without a setup each must give the same error.
  for (auto r : {kyv_app::cmd::login(*app, no_browser(), Json{{"devUser", "bob"}}),
                 kyv_app::cmd::whoami(*app, Json::object()), kyv_app::cmd::logout(*app, Json::object())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().app_error()->kind_name(), "not_configured");
  }
  ASSERT_TRUE(kyv_app::org::setup_save(*app, form(), false));

  // Nobody signed in: null, and nobody is asked.
  const auto idp_before = idp_->server().requests().size();
  EXPECT_EQ(kyv_app::cmd::whoami(*app, Json::object()), Json(nullptr));
  // With no session there is no token to check, so the provider must not be contacted.
  EXPECT_EQ(idp_->server().requests().size(), idp_before);

  auto who = kyv_app::cmd::login(*app, no_browser(), Json{{"devUser", "  bob "}});
  ASSERT_TRUE(who) << who.error().to_json().dump();
  EXPECT_EQ((*who)["sub"], "bob");
  EXPECT_EQ((*who)["org_id"], "acme");
  std::vector<std::string> keys;
  for (const auto& [k, v] : who->items()) keys.push_back(k);
  // The expected keys are not in alphabetical order, so this also holds the command to the order
  // in which it writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "org_id", "issuer", "email", "groups", "acr", "expires_at"}));
  auto again = kyv_app::cmd::whoami(*app, Json::object());
  ASSERT_TRUE(again) << again.error().to_json().dump();
  EXPECT_EQ(*again, *who);

  // A provider that cannot be asked says nothing about the token: an error, and the session stays.
  idp_->set_jwks_reply(kyv_testing::Reply::text(503, "down", "text/plain"));
  auto down = kyv_app::cmd::whoami(*app, Json::object());
  // The override is removed before the assertions, because a failed ASSERT leaves the test at once
  // and TearDown resets only the token reply.
  idp_->set_jwks_reply(std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().app_error()->kind_name(), "unavailable");
  EXPECT_TRUE(std::filesystem::exists(session));
  ASSERT_TRUE(kyv_app::cmd::whoami(*app, Json::object()));

  // A blank dev user means the browser, whose opener fails here.
  auto browser = kyv_app::cmd::login(*app, no_browser(), Json{{"devUser", "   "}});
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().app_error()->kind_name(), "login");
  // A login that fails must not discard the session that was already there.
  EXPECT_TRUE(std::filesystem::exists(session));

  EXPECT_EQ(kyv_app::cmd::logout(*app, Json::object()), Json(true));
  // The result tells whether there was a session to end: true the first time, false when nobody is
  // signed in.
  EXPECT_EQ(kyv_app::cmd::logout(*app, Json::object()), Json(false));
  EXPECT_EQ(kyv_app::cmd::whoami(*app, Json::object()), Json(nullptr));
}

}  // namespace
