/*
 * Drives the personal-account commands of the app against one service double that the whole suite
 * shares: sign-up, sign-in, restore, backup, password and name changes, history, opening files and
 * sharing. Each fixture test makes its own app in its own directory with a fresh secret store,
 * then calls commands and looks at three places: the JSON or error text returned, the requests the
 * service received, and what was left on disk or in the store. Since the service outlives each
 * test, request counts are compared as differences from a snapshot. Accounts and app names differ
 * between tests for the same reason. The last few tests check plain formatting functions and need
 * no service.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_files.hpp"
#include "app_replies.hpp"
#include "history_tree.hpp"
#include "kyv_app/files.hpp"
#include "kyv_app/personal.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/cheap_backup.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/history_records.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
namespace cmd = kyv_app::cmd;
namespace cp = kyv_client::personal;
using Purpose = kyv_protocol::email_account::CodePurpose;
using kyv_app_test::error_of;

constexpr std::string_view kAlice = "alice@example.org";
constexpr std::string_view kCarol = "carol@example.org";
constexpr std::string_view kPassword = "quiet-lantern-orbit-57";

// One service for the suite: its records are signed with the max key, which is slow.
class PersonalApp : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so KYV_DEV is set before the service double
  // exists. The order also governs teardown: `ps`, which was made from `svc` and `idp`, is
  // destroyed before either of them.
  struct World {
    kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
    kyv_testing::ServiceDouble svc;
    kyv_testing::OidcProvider idp;
    std::unique_ptr<kyv_testing::PersonalService> ps;
    kyv_testing::TempDir dir;
    kyv_client::config::ServiceTarget target;
    // The service has to be started before its URL is read into `target`, and the account service
    // is attached to it in between.
    World() {
      svc.start();
      ps = std::make_unique<kyv_testing::PersonalService>(svc, idp);
      target = {svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()), true};
    }
  };
  // Accounts, directories and recorded requests stay here from one test to the next. A new test
  // therefore needs an app name and an address that no other test has signed up with.
  static inline World* world = nullptr;
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
  // GoogleTest builds a new fixture object for each test, so the store begins empty. That is what
  // lets tests demand `sets == 0` or `size() == 0` outright, while service requests need a
  // snapshot.
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();

  // The name becomes a directory under the suite's shared temporary one, holding this app's
  // config.toml. Reusing a name would let an earlier test's configuration make the new app look
  // signed in already.
  std::unique_ptr<App> make(std::string_view name) {
    auto app = App::with_target(world->dir.path / std::string(name) / "config.toml", world->target, store);
    EXPECT_TRUE(app);
    return app ? std::move(*app) : nullptr;
  }
  // Taken before and after a command, equal values mean that nothing was sent. A single value says
  // little, because earlier tests' requests are still counted in it.
  static std::size_t seen() { return world->svc.service_requests().size(); }
  // The requests since `from` that ask the service to change something.
  static std::size_t posted_since(std::size_t from) {
    const auto all = world->svc.service_requests();
    std::size_t n = 0;
    // The comparison adds 1 for a request that is not a GET and 0 for a GET, so GET, POST, GET
    // after `from` gives 1. A `from` equal to the number of requests gives 0.
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].method != "GET";
    return n;
  }
  // Fresh code and challenge for the address.
  static std::pair<std::string, std::string> code_for(std::string_view email, Purpose purpose) {
    // This goes to the service through the client library, not through an app command, and so adds
    // to the request log. Tests that compare counts take their snapshot after calling it.
    auto r = cp::request_email_code(world->target, email, purpose);
    // GoogleTest evaluates the streamed message only when the check fails, so `error()` is not
    // touched on a result that holds a value.
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    // The pair is code first, challenge second, the order `form` reads it in. The code is fetched
    // from the service double, which stands in for reading the e-mail, while the challenge comes
    // from the reply.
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
    // Allows a second sign-up over the same configuration, which the tabbed history test uses to
    // let another account take over the app.
    o.replace = true;
    auto up = cp::sign_up_email(app.paths(), store, std::move(o), std::move(c));
    ASSERT_TRUE(up) << up.error().message();
    // The sign-up was given only the paths and the store, not the app object, so the app has to
    // read its configuration again before its commands see the account.
    app.reload();
  }
};

TEST_F(PersonalApp, ResetChecksTheChallengeAndThePasswordBeforeAnyRequest) {
  auto app = make("reset");
  const auto before = seen();
  // Both the challenge and the password are unacceptable here, and the answer speaks of the code,
  // so the challenge is checked before the password is rated.
  const Json bad_challenge = {{"email", kAlice}, {"challenge", "abc"}, {"code", "1"}, {"newPassword", "x"}};
  EXPECT_EQ(error_of(cmd::reset_password(*app, bad_challenge)), "invalid: ask for a new code");
  // 32 upper-case hex digits pass as a challenge, which lets this case get as far as the password.
  const Json weak = {{"email", kAlice}, {"challenge", std::string(32, 'A')}, {"code", "1"}, {"newPassword", "alice123"}};
  // `rfind(prefix, 0) == 0` asks whether the text starts with the prefix. The advice that follows
  // the colon depends on the password rating and is deliberately not pinned down; the other tests
  // use the same form.
  EXPECT_EQ(error_of(cmd::reset_password(*app, weak)).rfind("invalid: choose a stronger password: ", 0), 0u);
  EXPECT_EQ(seen(), before);
  // The malformed challenge is still present, yet the error names `newPassword`: argument types
  // are settled before any value is judged.
  const Json not_text = {{"email", kAlice}, {"challenge", "abc"}, {"code", "1"}, {"newPassword", 7}};
  EXPECT_EQ(error_of(cmd::reset_password(*app, not_text)).rfind("arg: invalid args `newPassword`", 0), 0u);
}

TEST_F(PersonalApp, ResetSendsAddressAndCodeTrimmedAndThePasswordAsTyped) {
  auto app = make("reset2");
  sign_up(*app, kAlice);
  auto [code, challenge] = code_for(kAlice, Purpose::ResetPassword);
  // The blanks at both ends belong to the password. If the command trimmed it as it trims the
  // other fields, `has_password` would not find the typed text below.
  const std::string typed = " " + std::string(kPassword) + "-new ";
  const Json args = {{"email", "  alice@example.org\n"},
                     {"challenge", " " + challenge + " "},
                     {"code", "\t" + code + " "},
                     {"newPassword", typed}};
  auto r = cmd::reset_password(*app, args);
  ASSERT_TRUE(r) << error_of(r);
  // A command with nothing to report answers JSON null, not an empty object.
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(world->ps->has_password(*world->ps->account_of(kAlice), typed));
}

TEST_F(PersonalApp, PasswordChangeAndNamesOnASignedInDevice) {
  auto app = make("change");
  const Json change = {{"current", kPassword}, {"new", "a-much-longer-river-stone-91"}};
  // Without an account both commands stop at the configuration, even though the arguments for the
  // password change are well formed.
  EXPECT_EQ(error_of(cmd::change_password(*app, change)), "not_configured: KYV is not set up yet");
  EXPECT_EQ(error_of(cmd::account_name(*app, Json::object())), "not_configured: KYV is not set up yet");
  sign_up(*app, kCarol);

  // Rated against the configured address, whatever the interface passes.
  const auto before = seen();
  // The new password is the account's own address, and no address is among the arguments. It can
  // be rated as weak for that reason only if the command takes the address from the configuration.
  const Json weak = {{"current", kPassword}, {"new", "carol@example.org"}};
  EXPECT_EQ(error_of(cmd::change_password(*app, weak)).rfind("invalid: choose a stronger password: ", 0), 0u);
  EXPECT_EQ(seen(), before);
  auto changed = cmd::change_password(*app, change);
  ASSERT_TRUE(changed) << error_of(changed);
  EXPECT_TRUE(world->ps->has_password(*world->ps->account_of(kCarol), "a-much-longer-river-stone-91"));

  auto none = cmd::account_name(*app, Json::object());
  ASSERT_TRUE(none) << error_of(none);
  // The names are the ones the `sign_up` helper gives to each account, whatever its address.
  EXPECT_EQ(none->dump(), R"({"first_name":"Alice","last_name":"Archer"})");
  // Missing names are written as null with their keys kept, so the interface can rely on both keys
  // being there.
  EXPECT_EQ(kyv_app::personal::name_json({}).dump(), R"({"first_name":null,"last_name":null})");
  // Three blanks are refused just as the empty string is, which fits names being trimmed before
  // they are measured. A double quote and a backslash are refused as well, with the same message
  // as @, < and >.
  for (const char* bad : {"", "   ", "a@b", "<x>", "q\"t", "b\\s"}) {
    EXPECT_EQ(error_of(cmd::set_account_name(*app, {{"first", bad}, {"last", "Archer"}})),
              "invalid: names are 1 to 64 characters, without @, < or >")
        << bad;
  }
  // 65 characters is one more than the longest last name allowed.
  EXPECT_FALSE(cmd::set_account_name(*app, {{"first", "Alice"}, {"last", std::string(65, 'a')}}));
  // Blanks and line breaks around a name are removed, and the answer holds the names as they were
  // stored. Reading them back below has to give the same object.
  auto set = cmd::set_account_name(*app, {{"first", "  Carol "}, {"last", "Cole\n"}});
  ASSERT_TRUE(set) << error_of(set);
  EXPECT_EQ(set->dump(), R"({"first_name":"Carol","last_name":"Cole"})");
  EXPECT_EQ(*cmd::account_name(*app, Json::object()), *set);
}

// The e-mail form the interface sends for a new account.
Json form(std::string_view email, const std::pair<std::string, std::string>& sent, bool named = true) {
  Json f = {{"email", email}, {"password", kPassword}};
  f["first_name"] = named ? Json("Erin") : Json(nullptr);
  f["last_name"] = named ? Json("Eddy") : Json(nullptr);
  f["challenge"] = sent.second;
  f["code"] = sent.first;
  return f;
}

TEST_F(PersonalApp, EmailCodesAndTheFormChecksBeforeAnyRequest) {
  auto app = make("codes");
  // The purpose is matched letter for letter, so a capital S is enough to make it unknown.
  EXPECT_EQ(error_of(cmd::request_email_code(*app, {{"email", kAlice}, {"purpose", "Sign_up"}})),
            "invalid: unknown code purpose");
  auto sent = cmd::request_email_code(*app, {{"email", " dora@example.org "}, {"purpose", "sign_up"}});
  ASSERT_TRUE(sent) << error_of(sent);
  EXPECT_EQ(sent->begin().key(), "challenge");
  const std::string challenge = (*sent)["challenge"];
  // Decoding and encoding again gives the same text only if the challenge is already 32 lower-case
  // hex digits.
  EXPECT_EQ(challenge, kyv_base::hex_encode(*cp::parse_hex_id(challenge)));
  EXPECT_TRUE((*sent)["expires_at"].is_number_integer());
  // The address was sent with blanks around it, and the code is found under the trimmed one.
  EXPECT_TRUE(world->ps->code_for("dora@example.org"));

  // Taken after the one call above that does reach the service, so that everything from here on
  // must leave the count alone.
  const auto before = seen();
  // The code is made up but has the right shape. None of the forms below gets far enough for the
  // service to judge it.
  const std::pair<std::string, std::string> code{"123456", std::string(32, 'a')};
  struct Case {
    Json form;
    std::string error;
  };
  // One name without the other is refused. Both missing is a different matter: the sign-in form
  // further down leaves out both and is accepted.
  Json one_name = form("dora@example.org", code);
  one_name["last_name"] = nullptr;
  Json short_challenge = form("dora@example.org", code);
  // One digit short of the 32 that a challenge has.
  short_challenge["challenge"] = std::string(31, 'a');
  Json bad_name = form("dora@example.org", code);
  bad_name["first_name"] = "<b>";
  Json weak = form("dora@example.org", code);
  // The password repeats the form's own address, so the rating has to take the address from the
  // form; no account is configured yet.
  weak["password"] = "dora@example.org";
  // The first four forms have the right structure and fail on a value, each with its own message.
  // The last two fail on structure, an array that is too short and a number for a password, and
  // are reported as argument errors.
  const Case cases[] = {
      {one_name, "invalid: enter your first and last name"},
      {short_challenge, "invalid: ask for a new code"},
      {bad_name, "invalid: enter your first and last name (without @, < or >)"},
      {weak, "invalid: choose a stronger password: "},
      {Json::array({"a@b", kPassword, nullptr}), "arg: invalid args `form`"},
      {Json{{"email", "a@b"}, {"password", 1}}, "arg: invalid args `form`"},
  };
  for (const auto& c : cases) {
    const Json args = {{"form", c.form}, {"reset", false}, {"replace", false}};
    EXPECT_EQ(error_of(cmd::email_sign_up(*app, args)).rfind(c.error, 0), 0u) << c.form.dump();
  }
  EXPECT_EQ(seen(), before);
  EXPECT_FALSE(std::filesystem::exists(app->paths().config_file));
}

TEST_F(PersonalApp, EmailSignUpWritesTheAccountAndReplacingAsksEveryTime) {
  auto prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  // The app is handed over and comes back as one whose confirmations are answered by the script in
  // `prompt`.
  auto app = App::with_presence(make("erin"), prompt);
  // The form as an array of its six values.
  const auto f = form("  erin@example.org ", code_for("erin@example.org", Purpose::SignUp));
  // The form is also accepted as a plain array. `items()` runs in the order in which `form`
  // inserted its keys, so the values land in their proper positions.
  Json as_array = Json::array();
  for (const auto& [k, v] : f.items()) as_array.push_back(v);
  auto up = cmd::email_sign_up(*app, {{"form", as_array}, {"reset", false}, {"replace", false}});
  ASSERT_TRUE(up) << error_of(up);
  EXPECT_EQ((*up)["email"], "erin@example.org");
  EXPECT_EQ((*up)["provider"], "Email");
  EXPECT_EQ((*up)["account"], world->ps->account_of("erin@example.org"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : up->items()) keys.push_back(k);
  // The order of the keys is part of the answer, so they are compared as a list and not as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "email", "provider", "issuer", "created_at", "signing_key_id",
                                            "kem_key_id", "kem_public"}));
  // No reload is needed here, unlike in the `sign_up` helper: the command itself leaves the app
  // with the new account in place.
  auto client = app->client();
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->config().org_id, (*up)["account"]);
  // A first sign-up replaces nothing and so asks for no confirmation.
  EXPECT_EQ(prompt->prompts(), 0u);

  // Over an existing configuration: refused without replace, before any request.
  const auto again = form("erin@example.org", code_for("erin@example.org", Purpose::SignIn), false);
  const auto before = seen();
  const auto refused = error_of(cmd::email_sign_up(*app, {{"form", again}, {"reset", true}, {"replace", false}}));
  EXPECT_EQ(refused, "config: configuration error: " + app->paths().config_file.string() + " exists; sign out first");
  EXPECT_EQ(seen(), before);
  // With replace the prompt is forced even right after a confirmation; a refusal stops it.
  prompt->answers.push_back({});
  prompt->answers.push_back(std::unexpected(kyv_client::ClientError::cancelled()));
  auto replaced = cmd::email_sign_up(*app, {{"form", again}, {"reset", true}, {"replace", true}});
  ASSERT_TRUE(replaced) << error_of(replaced);
  // Signing in again with `reset` gives the device a new signing key, so the two ids must differ.
  EXPECT_NE((*replaced)["signing_key_id"], (*up)["signing_key_id"]);
  const auto last = seen();
  EXPECT_EQ(error_of(cmd::email_sign_up(*app, {{"form", again}, {"reset", true}, {"replace", true}})).rfind("cancelled", 0),
            0u);
  EXPECT_EQ(seen(), last);
  // One prompt for each of the two calls with `replace`. The call that was refused for lack of it
  // did not ask.
  EXPECT_EQ(prompt->prompts(), 2u);

  auto acc = cmd::account(*app, Json::object());
  ASSERT_TRUE(acc) << error_of(acc);
  // The cancelled attempt left no trace: the account still has the key from the replacement that
  // was confirmed.
  EXPECT_EQ((*acc)["signing_key_id"], (*replaced)["signing_key_id"]);
  kyv_testing::ScriptedHandle handle;
  kyv_testing::RecordingViews views;
  ASSERT_TRUE(cmd::sign_out(*app, handle, views, Json::object()));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(app->paths().config_file));
}

TEST_F(PersonalApp, EmailRestoreOpensTheBackupFirstAndChecksItsOwnerBeforeRegistering) {
  auto app = make("restore");
  kyv_testing::ScriptedHandle handle;
  // The code is made up here as well, since no step of this test may get as far as using it.
  const auto f = form("fay@example.org", {"123456", std::string(32, 'a')}, false);
  const Json args = {{"form", f}, {"recoveryPassword", "a long recovery phrase"}, {"replace", false}};
  // Cancelled: null, nothing else.
  auto none = cmd::email_restore(*app, handle, args);
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ(*none, Json(nullptr));
  ASSERT_EQ(handle.dialogs.size(), 1u);
  EXPECT_EQ(handle.dialogs[0], kyv_app::personal::backup_dialog());
  EXPECT_EQ(handle.dialogs[0].title, "Choose your KYV backup");

  const auto keys = cp::DeviceKeys::generate();
  const auto backup = world->dir.path / "other.kyvbackup";
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before a command reads it. In the format string the doubled braces stand for single ones. The
  // keys are freshly generated, so that the contents are those of a usable backup and only the
  // owner, gus, is wrong for fay.
  std::ofstream(backup, std::ios::binary) << kyv_testing::cheap_backup(
      fmt::format(R"({{"v":1,"account":"u.0123456789abcdef0123456789abcdef","email":"gus@example.org",)"
                  R"("signing":"{}","kem":"{}"}})",
                  kyv_testing::signing_hex(keys.signing), kyv_testing::kem_hex(keys.kem)),
      "a long recovery phrase");
  const auto before = seen();
  // A scripted answer serves one dialog, so the path is pushed again before the next call.
  handle.answers.push_back(std::optional(backup));
  Json wrong = args;
  wrong["recoveryPassword"] = "another phrase";
  wrong["form"]["challenge"] = "not even hex";  // the backup is opened before the form is read
  EXPECT_EQ(error_of(cmd::email_restore(*app, handle, wrong)),
            "invalid: wrong recovery password, or not an KYV backup");
  handle.answers.push_back(std::optional(backup));
  EXPECT_EQ(error_of(cmd::email_restore(*app, handle, args)),
            "invalid: this backup belongs to gus@example.org, not to fay@example.org");
  // The check is for requests that change something, not for silence: the restore may read from
  // the service before it compares the addresses.
  EXPECT_EQ(posted_since(before), 0u);
  // No secret was ever written, which says more than an empty store: one that was written and then
  // removed would also leave the store empty.
  EXPECT_EQ(store->sets, 0);
  EXPECT_FALSE(std::filesystem::exists(app->paths().config_file));
}

// Given to commands that sign in with `devUser`, which must work without a browser. `ADD_FAILURE`
// marks the test as failed but does not leave the lambda, so it can still return a value of the
// required type.
kyv_client::login::UrlOpener forbidden_browser() {
  return [](const std::string&) -> std::optional<std::string> {
    ADD_FAILURE() << "a browser was opened";
    return std::nullopt;
  };
}

TEST_F(PersonalApp, ProviderSignUpThenAccountThenSignOutLeavesNothingBehind) {
  auto app = make("henry");
  // Asking which providers are on offer works before any account is set up.
  auto offered = cmd::providers(*app, Json::object());
  ASSERT_TRUE(offered) << error_of(offered);
  EXPECT_EQ((*offered)["service_url"], world->target.service_url);
  EXPECT_EQ((*offered)["dev"], true);
  ASSERT_EQ((*offered)["providers"].size(), 1u);
  const auto& idp = (*offered)["providers"][0];
  // Comparing the dumps pins down that an entry has exactly a name and an issuer, in this order.
  // The issuer is copied from the entry itself, so its value is not tested here.
  EXPECT_EQ(idp.dump(), Json({{"name", kyv_testing::PersonalService::kProviderName},
                              {"issuer", idp.value("issuer", Json())}}).dump());

  const std::string issuer = idp.value("issuer", "");
  // Issuers are compared as exact text, and one extra slash makes it a provider that is not on
  // offer. The refusal comes without a browser being opened.
  auto not_offered = cmd::sign_up(*app, {{"issuer", issuer + "/"}, {"reset", false}, {"devUser", "henry"},
                                         {"replace", false}}, forbidden_browser());
  EXPECT_EQ(error_of(not_offered), "config: configuration error: the service doesn't offer this sign-in provider");
  // With a null issuer the command falls back on what the service offers, which is a single
  // provider here.
  auto up = cmd::sign_up(*app, {{"issuer", nullptr}, {"reset", false}, {"devUser", " henry "}, {"replace", false}},
                         forbidden_browser());
  ASSERT_TRUE(up) << error_of(up);
  EXPECT_EQ((*up)["provider"], kyv_testing::PersonalService::kProviderName);
  // Sign-up leaves two entries in the store; the same check after signing out expects none.
  EXPECT_EQ(store->size(), 2u);

  auto acc = cmd::account(*app, Json::object());
  ASSERT_TRUE(acc) << error_of(acc);
  EXPECT_EQ((*acc)["account"], (*up)["account"]);
  EXPECT_EQ((*acc)["signing_key_id"], (*up)["signing_key_id"]);

  // Requests: none yet; a malformed id is refused before any request; a decision goes to
  // the request's own path.
  auto pending = cmd::requests(*app, Json::object());
  ASSERT_TRUE(pending) << error_of(pending);
  EXPECT_EQ(*pending, Json::array());
  const auto before = seen();
  // The same id format is demanded on this device before the service is asked, so a typing error
  // costs no request.
  EXPECT_EQ(error_of(cmd::approve(*app, {{"requestId", "xyz"}})),
            "config: configuration error: IDs are 32 hex characters");
  EXPECT_EQ(seen(), before);
  // Upper case with blanks around it. The path recorded below shows the id trimmed and in lower
  // case.
  const std::string id(32, 'A');
  // There is no such request, as the empty list above shows, so the decision fails. What matters
  // is that exactly one POST went out and where it went.
  EXPECT_FALSE(cmd::decline(*app, {{"requestId", " " + id + " "}}));
  ASSERT_EQ(seen(), before + 1);
  EXPECT_EQ(world->svc.service_requests().back().target, "/v1/me/requests/" + std::string(32, 'a') + "/decline");
  EXPECT_EQ(world->svc.service_requests().back().method, "POST");

  kyv_testing::ScriptedHandle handle;
  // A backup: nothing without a chosen path or with a short password; then one real-cost
  // save, a new private file that counts as produced.
  EXPECT_EQ(*cmd::save_backup(*app, handle, {{"password", "a long recovery phrase"}}), Json(nullptr));
  ASSERT_EQ(handle.dialogs.size(), 1u);
  EXPECT_EQ(handle.dialogs[0], kyv_app::personal::save_backup_dialog(app->state().email));
  EXPECT_EQ(handle.dialogs[0].file_name, kyv_app::personal::backup_file_name((*up)["email"].get<std::string>()));
  const auto backup = world->dir.path / "henry.kyvbackup";
  handle.answers.push_back(std::optional(backup));
  // Nine characters, one short of the minimum. The chosen file must not be created, not even
  // empty.
  EXPECT_EQ(error_of(cmd::save_backup(*app, handle, {{"password", "123456789"}})),
            "config: configuration error: use a recovery password of at least 10 characters");
  EXPECT_FALSE(std::filesystem::exists(backup));
  handle.answers.push_back(std::optional(backup));
  // Ten times é, exactly the smallest number of characters allowed; each takes two bytes in UTF-8.
  auto saved = cmd::save_backup(*app, handle, {{"password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}});
  ASSERT_TRUE(saved) << error_of(saved);
  EXPECT_EQ(*saved, backup.string());
  struct stat st{};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The backup holds the account's keys, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(app->produced(backup));

  // Signing out has to close the windows that show files and leave the main one, and must also end
  // the two views opened here.
  handle.windows = {"main", "view-1", "view-2"};
  kyv_testing::RecordingViews views;
  views.open();
  views.open();
  auto out = cmd::sign_out(*app, handle, views, Json::object());
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(*out, Json(nullptr));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(app->paths().config_file));
  EXPECT_EQ(handle.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(views.open_views().empty());
  EXPECT_EQ(error_of(cmd::account(*app, Json::object())), "not_configured: KYV is not set up yet");
}

TEST_F(PersonalApp, RestoreWithAWrongPasswordAsksNoOne) {
  auto app = make("ida");
  kyv_testing::ScriptedHandle handle;
  const Json args = {{"password", "another phrase"}, {"devUser", "ida"}, {"replace", false}};
  auto none = cmd::restore(*app, handle, args, forbidden_browser());
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ(*none, Json(nullptr));
  const auto backup = world->dir.path / "ida.kyvbackup";
  // The content is not a usable account, but that never comes to light: the password is wrong, so
  // the backup cannot be opened.
  std::ofstream(backup, std::ios::binary) << kyv_testing::cheap_backup("{}", "a long recovery phrase");
  handle.answers.push_back(std::optional(backup));
  const auto before = seen();
  EXPECT_EQ(error_of(cmd::restore(*app, handle, args, forbidden_browser())),
            "invalid: wrong recovery password, or not an KYV backup");
  // The whole count stays the same, reads included. The recovery password is tried before sign-in
  // begins, so the user is not sent through a login for a backup that will not open.
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(store->sets, 0);
}

TEST_F(PersonalApp, ARestoredBackupOfAnotherAddressIsRefusedBeforeRegistering) {
  auto app = make("jack");
  // Keeps a KYV_CONFIG from the surrounding environment out of this test.
  kyv_testing::ScopedEnv no_config{"KYV_CONFIG", std::nullopt};
  kyv_testing::ScriptedHandle handle;
  const auto keys = cp::DeviceKeys::generate();
  const auto backup = world->dir.path / "gus.kyvbackup";
  // The address has a capital G, and the error below repeats it the way the backup spells it.
  std::ofstream(backup, std::ios::binary) << kyv_testing::cheap_backup(
      fmt::format(R"({{"v":1,"account":"u.0123456789abcdef0123456789abcdef","email":"Gus@example.org",)"
                  R"("signing":"{}","kem":"{}"}})",
                  kyv_testing::signing_hex(keys.signing), kyv_testing::kem_hex(keys.kem)),
      "a long recovery phrase");
  handle.answers.push_back(std::optional(backup));
  const auto before = seen();
  // The provider signs everyone in as user@example.org.
  EXPECT_EQ(error_of(cmd::restore(*app, handle, {{"password", "a long recovery phrase"}, {"devUser", "jack"},
                                                 {"replace", false}},
                                  forbidden_browser())),
            "invalid: this backup belongs to Gus@example.org, not to user@example.org");
  // The address to compare with is known only after signing in, so reads are allowed here, unlike
  // in the test of the wrong password. Nothing may have been registered by then.
  EXPECT_EQ(posted_since(before), 0u);
  EXPECT_EQ(store->sets, 0);
  EXPECT_FALSE(std::filesystem::exists(app->paths().config_file));
}

TEST_F(PersonalApp, ASuspendedAccountExitsWithCodeOne) {
  auto app = make("kay");
  sign_up(*app, "kay@example.org");
  // The service answers 403 with the code `not_authorized` and the suspension text. The app has to
  // report this as its own kind, `suspended`, and keep the text.
  world->svc.fail("/v1/me", kyv_testing::ServiceDouble::error_body(403, "not_authorized",
                                                                   kyv_client::error::suspension_text()));
  auto r = cmd::account(*app, Json::object());
  // The service is shared by the suite, so the failure is removed before any check that could end
  // the test early. Otherwise later tests would still get the 403.
  world->svc.clear_failures();
  ASSERT_FALSE(r);
  const auto* e = r.error().app_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind_name(), "suspended");
  EXPECT_EQ(e->exit_code(), 1);
  EXPECT_EQ(e->message(), kyv_client::error::suspension_text());
  EXPECT_EQ(e->to_json()["exit_code"], 1);
}

namespace pp = kyv_protocol::personal;

// Fills the whole id with one byte: 0x01 becomes "01" sixteen times in hex. One byte is then
// enough to recognise a file in the results.
pp::Id id_of(std::uint8_t b) {
  pp::Id i{};
  i.fill(b);
  return i;
}

// Texts that need escaping, that are not ASCII or not UTF-8, every value absent and present,
// files with a name remembered here and without.
pp::History awkward_history(App& app) {
  // Holds quotes, backslashes, the short escapes, other control characters, text beyond ASCII and
  // the two Unicode line separators. DEL, the slash and the separators are here because a JSON
  // writer could treat them differently without being wrong, which a comparison of bytes would
  // reveal.
  const std::string awkward = "\"quoted\" back\\slash /\b\f\n\r\t\x01\x1f\x7f Zoë 名前 🎉 \u2028\u2029";
  pp::History h;
  // The values that can be absent are filled in here, and the times include both ends of the
  // 64-bit range. The entry with id 0x02 is its opposite and leaves the optional ones at their
  // defaults.
  h.sent.push_back({.artifact_id = id_of(0x01),
                    .sender = awkward,
                    .sender_email = "ann+\"x\"@exämple.org",
                    .created_at = std::numeric_limits<std::int64_t>::min(),
                    .signed_expires_at = std::numeric_limits<std::int64_t>::max(),
                    .rules = {.require_approval = true, .one_time = true, .expires_at = -1, .view_only = true,
                              .allow_share_requests = true},
                    .signed_view_only = true,
                    .revoked_at = 0,
                    .recipients = {{.account = "u.1", .email = awkward, .state = pp::RecipientState::Declined,
                                    .requested_at = 5, .opened_at = std::nullopt},
                                   {.account = "u.2", .email = std::nullopt, .state = pp::RecipientState::Opened,
                                    .requested_at = std::nullopt, .opened_at = 7}}});
  h.sent.push_back({.artifact_id = id_of(0x02), .sender = "", .created_at = 0});
  // Three kinds of broken UTF-8: a byte that is never valid, the first byte of a pair followed by
  // "(" and not by its second half, and an encoded surrogate.
  h.sent.push_back({.artifact_id = id_of(0x03), .sender = "broken \xff\xc3( \xed\xa0\x80 end", .created_at = 1});
  h.received.push_back({.artifact_id = id_of(0xa1),
                        .sender = "u.3",
                        .sender_email = awkward,
                        .created_at = 9,
                        .state = pp::RecipientState::Requested,
                        .requested_at = 10,
                        .opened_at = 11,
                        .view_only = true});
  h.received.push_back({.artifact_id = id_of(0xa2), .sender = "u.4", .created_at = 12});
  // Names are kept by the hex form of the id, and a sent file finds its name in the same way as a
  // received one. Files 0x02, 0x03 and 0xa2 get none, so their `file_name` is null.
  app.remember_received(kyv_base::hex_encode(id_of(0x01)), "plan \"v2\"\n\\ Übersicht 📄.pdf");
  app.remember_received(kyv_base::hex_encode(id_of(0xa1)), "scan\x02.pdf");
  return h;
}

TEST_F(PersonalApp, HistoryTextIsTheTreeAnswerByteForByte) {
  auto app = make("mona");
  const pp::History h = awkward_history(*app);
  // Both lists, neither, and each one alone: the cases in which commas and empty brackets could go
  // wrong in text that is written piece by piece.
  const pp::History cases[] = {h, {}, {.sent = h.sent, .received = {}}, {.sent = {}, .received = h.received}};
  for (const auto& c : cases) {
    const std::string text = kyv_app::personal::history_text(*app, c).text;
    // The expected text comes from a helper that builds the same answer as a JSON tree, so the
    // direct writer must agree with it on order, escapes and numbers alike.
    EXPECT_EQ(text, kyv_app_test::history_tree_text(*app, c));
  }
  // The fixture is as varied as it claims: both kinds of name, escapes, the replaced bytes.
  const std::string text = kyv_app::personal::history_text(*app, h).text;
  // EF BF BD is the replacement character U+FFFD. The "(" right after it shows that only the
  // broken byte was replaced and the valid one behind it survived.
  for (std::string_view part : {R"("file_name":null)", R"("file_name":"plan \"v2\"\n\\ Übersicht 📄.pdf")",
                                R"(\b\f\n\r\t\u0001\u001f)", "\xef\xbf\xbd(", "\u2028"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST_F(PersonalApp, HistoryAndSentFilesCarryTheNamesThisComputerRemembers) {
  auto app = make("lena");
  EXPECT_EQ(error_of(cmd::history(*app, Json::object())), "not_configured: KYV is not set up yet");
  sign_up(*app, "lena@example.org");
  auto empty = cmd::history(*app, Json::object());
  ASSERT_TRUE(empty) << error_of(empty);
  EXPECT_EQ(empty->text, R"({"sent":[],"received":[]})");

  const std::string account = (*app->client())->config().org_id;
  // Both ids start as zeros and differ in the first byte, so `named` reads "ab" followed by 30
  // zeros.
  kyv_protocol::personal::Id named{}, unnamed{};
  named[0] = 0xAB;
  unnamed[0] = 0xCD;
  world->ps->add_sent_file(account, named, {}, {});
  world->ps->add_sent_file(account, unnamed, {}, {});
  const std::string id = kyv_base::hex_encode(named);
  // Only one of the two files gets a name on this computer; the service is not told about it.
  app->remember_received(id, "plan.pdf");

  auto answer = cmd::history(*app, Json::object());
  ASSERT_TRUE(answer) << error_of(answer);
  const Json h = Json::parse(answer->text);
  ASSERT_EQ(h["sent"].size(), 2u);
  for (const auto& f : h["sent"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : f.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"artifact_id", "sender", "sender_email", "created_at",
                                              "signed_expires_at", "rules", "signed_view_only", "revoked_at",
                                              "recipients", "file_name"}));
    // The file without a remembered name has the key with null, not a missing key. `value` with a
    // default keeps a missing key from throwing.
    EXPECT_EQ(f.value("file_name", Json()), f.value("artifact_id", Json()) == id ? Json("plan.pdf") : Json(nullptr));
  }
  EXPECT_EQ(h["received"], Json::array());

  // An id in upper case with blanks around it asks for the lower-case one.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto f = cmd::file(*app, {{"artifactId", " " + upper + "\n"}});
  ASSERT_TRUE(f) << error_of(f);
  EXPECT_EQ(world->svc.service_requests().back().target, "/v1/me/files/" + id);
  EXPECT_EQ((*f)["artifact_id"], id);
  EXPECT_EQ((*f)["file_name"], "plan.pdf");

  // Refused before anything is sent: a path for an id, a key "update" does not know.
  const auto before = seen();
  EXPECT_EQ(error_of(cmd::file(*app, {{"artifactId", "plan.kyv"}})), "other: invalid file ID");
  EXPECT_EQ(error_of(cmd::update_file(*app, {{"artifactId", "plan.kyv"}, {"update", {{"revoke", true}}}})),
            "other: invalid file ID");
  EXPECT_EQ(error_of(cmd::update_file(*app, {{"artifactId", id}, {"update", {{"colour", 1}}}})).rfind(
                "arg: invalid args `update` for command `update_file`: ", 0),
            0u);
  EXPECT_EQ(seen(), before);

  // Only the rule given, then "revoke"; an empty list of recipients is not sent.
  auto changed = cmd::update_file(*app, {{"artifactId", id}, {"update", {{"view_only", false}}}});
  ASSERT_TRUE(changed) << error_of(changed);
  const auto patch = world->svc.service_requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.body, R"({"view_only":false,"revoke":false})");
  EXPECT_EQ(patch.header("content-type"), "application/json");
  EXPECT_EQ((*changed)["file_name"], "plan.pdf");
  auto none = cmd::update_file(*app, {{"artifactId", id}, {"update", {{"revoke_recipients", Json::array()}}}});
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_EQ(world->svc.service_requests().back().body, R"({"revoke":false})");

  // The same values as an array in the table's order, each one optional; a longer one is refused.
  const std::pair<Json, std::string> arrays[] = {
      {Json::array({nullptr, nullptr, nullptr, false}), R"({"view_only":false,"revoke":false})"},
      {Json::array({true, nullptr, 5, nullptr, nullptr, false, {"acct-1"}}),
       R"({"require_approval":true,"expires_at":5,"revoke":false,"revoke_recipients":["acct-1"]})"},
      {Json::array(), R"({"revoke":false})"},
  };
  for (const auto& [update, body] : arrays) {
    auto r = cmd::update_file(*app, {{"artifactId", id}, {"update", update}});
    ASSERT_TRUE(r) << update.dump() << " " << error_of(r);
    EXPECT_EQ(world->svc.service_requests().back().body, body) << update.dump();
  }
  const auto sent = seen();
  // Eight positions, where the additional one is just null. The length alone is enough for
  // refusal, and nothing is sent.
  EXPECT_EQ(error_of(cmd::update_file(
                *app, {{"artifactId", id}, {"update", Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                                                   Json::array(), nullptr})}})),
            "arg: invalid args `update` for command `update_file`: invalid length 8, expected an array of at most 7 "
            "values");
  EXPECT_EQ(seen(), sent);
}

namespace kp = kyv_app::personal;

// A window's text with its rows' own text cut out of it.
struct WindowParts {
  std::string head;
  std::string rows;
};
// Cuts at the first `"rows":[` and drops the closing `]}`. In `{"rows":[1]}` the marker is found
// at 1 and is 8 long, so the rows start at 9 and run for 12 - 9 - 2 = 1 character, "1". Text of
// another shape comes back whole as the head, so a failed comparison shows all of it.
WindowParts parts_of(const std::string& text) {
  constexpr std::string_view kRows = R"("rows":[)";
  const std::size_t rows = text.find(kRows);
  if (rows == std::string::npos || !text.ends_with("]}")) return {text, ""};
  const std::size_t at = rows + kRows.size();
  return {text.substr(0, at), text.substr(at, text.size() - at - 2)};
}

TEST_F(PersonalApp, HistoryWindowRowsAreTheWholeViewsEntriesByteForByte) {
  auto app = make("nora");
  const pp::History h = awkward_history(*app);
  const std::string whole = kp::history_text(*app, h).text;
  // This cannot match inside a file name or address, because a quote within a JSON string is
  // written with a backslash before it.
  const std::size_t received_at = whole.find(R"(],"received":[)");
  ASSERT_NE(received_at, std::string::npos);
  // The numbers are lengths: `{"sent":[` has 9 characters and `],"received":[` has 14. The second
  // list also leaves out the final `]}`, and 14 + 2 gives the 16.
  const std::string want[] = {whole.substr(9, received_at - 9),
                              whole.substr(received_at + 14, whole.size() - received_at - 16)};
  const kp::KeptHistory kept(h);
  for (const auto tab : {kp::HistoryTab::Sent, kp::HistoryTab::Received}) {
    const bool sent = tab == kp::HistoryTab::Sent;
    const std::size_t n = sent ? h.sent.size() : h.received.size();
    // One file a window, end to end, is the whole view's list.
    std::string rows;
    for (std::size_t i = 0; i < n; ++i) {
      // The 7 is an arbitrary view number that has to come back in the head unchanged.
      const auto window = parts_of(kp::window_text(*app, kept, 7, {.tab = tab, .from = i, .count = 1}).text);
      EXPECT_EQ(window.head, fmt::format(R"({{"view":7,"tab":"{}","total":{},"count":{},"from":{},"rows":[)",
                                         sent ? "sent" : "received", n, n, i));
      // A window of one row contains no separator, so the commas between rows are put back here
      // before comparing with the whole list.
      if (i) rows += ',';
      rows += window.rows;
    }
    EXPECT_EQ(rows, want[sent ? 0 : 1]);
    // A window with no range given holds the whole fixture, which has three sent and two received
    // files.
    EXPECT_EQ(parts_of(kp::window_text(*app, kept, 7, {.tab = tab}).text).rows, rows);
  }
}

TEST_F(PersonalApp, HistoryWindowsFromTheFirstRowToPastTheEnd) {
  auto app = make("olga");
  pp::History h;
  // More than two full windows of 500 for sent files, and more than one for received ones, so the
  // limit on a window's size shows in both lists.
  for (std::size_t i = 0; i < 1200; ++i) h.sent.push_back(kyv_testing::history::sent_file(i, 1 + i % 3));
  for (std::size_t i = 0; i < 700; ++i) h.received.push_back(kyv_testing::history::received_file(i));
  const kp::KeptHistory kept(h);
  using T = kp::HistoryTab;
  constexpr auto kFar = std::numeric_limits<std::uint64_t>::max();
  // A window stops at the end of the list: from 1150 of 1200 there are 50 rows, whatever the
  // count. A count of 10,000 is cut to 500 rows. In the last case `from + count` would wrap around
  // 64 bits to a value just below `kFar`, so the range has to be worked out without trusting that
  // sum; the result is no rows.
  const struct {
    T tab;
    std::uint64_t from, count;
    std::size_t rows;
  } cases[] = {
      {T::Sent, 0, 100, 100},    {T::Sent, 550, 100, 100},   {T::Sent, 1150, 100, 50},  {T::Sent, 1200, 100, 0},
      {T::Sent, 5000, 100, 0},   {T::Sent, 0, 10'000, 500},  {T::Sent, 10, 0, 0},       {T::Received, 0, 100, 100},
      {T::Received, 650, 500, 50}, {T::Received, 700, 1, 0}, {T::Received, kFar, kFar, 0},
  };
  for (const auto& c : cases) {
    const std::string where = fmt::format("tab {} from {} count {}", int(c.tab), c.from, c.count);
    const Json w = Json::parse(kp::window_text(*app, kept, 3, {.tab = c.tab, .from = c.from, .count = c.count}).text);
    const std::size_t total = c.tab == T::Sent ? h.sent.size() : h.received.size();
    EXPECT_EQ(w["total"], total) << where;
    EXPECT_EQ(w["count"], total) << where;
    // The start is echoed as asked, even when it lies past the end, and is not pulled back to the
    // last row.
    EXPECT_EQ(w["from"], c.from) << where;
    ASSERT_EQ(w["rows"].size(), c.rows) << where;
    for (std::size_t k = 0; k < c.rows; ++k) {
      const auto& id = c.tab == T::Sent ? h.sent[c.from + k].artifact_id : h.received[c.from + k].artifact_id;
      EXPECT_EQ(w["rows"][k]["artifact_id"], kyv_base::hex_encode(id)) << where << " row " << k;
    }
  }
}

// The filter looks through what each row shows: its title (the remembered name, else the
// start of its id), then its addresses and accounts; never across two files.
TEST_F(PersonalApp, HistoryFilterMatchesTitlesAddressesAndAccountsInAnyCase) {
  auto app = make("petra");
  pp::History h;
  // Shares the account u.aaa with the third file, so one filter can match two files that are not
  // neighbours.
  h.sent.push_back({.artifact_id = id_of(0x01), .sender = "u.me", .created_at = 1,
                    .recipients = {{.account = "u.aaa", .email = "Bob@Example.org"}}});
  // Has neither a remembered name nor an address. Its title is built from its id, which the
  // filters "file 0202" and "…" look for.
  h.sent.push_back({.artifact_id = id_of(0x02), .sender = "u.me", .created_at = 2,
                    .recipients = {{.account = "u.bbb", .email = std::nullopt}}});
  h.sent.push_back({.artifact_id = id_of(0x03), .sender = "u.me", .created_at = 3,
                    .recipients = {{.account = "u.ccc", .email = "carol@example.org"},
                                   {.account = "u.aaa", .email = "dave@example.org"}}});
  h.received.push_back(
      {.artifact_id = id_of(0xa1), .sender = "u.zzz", .sender_email = "Zed@example.org", .created_at = 4});
  h.received.push_back({.artifact_id = id_of(0xa2), .sender = "u.yyy", .sender_email = std::nullopt, .created_at = 5});
  // The Ä here and the Ü below check that case is ignored beyond ASCII, in both directions.
  app->remember_received(kyv_base::hex_encode(id_of(0x01)), "Quarterly Report.pdf");
  app->remember_received(kyv_base::hex_encode(id_of(0x03)), "Ärger.pdf");
  app->remember_received(kyv_base::hex_encode(id_of(0xa1)), "ÜBERSICHT.xlsx");
  const kp::KeptHistory kept(h);
  using T = kp::HistoryTab;
  // "pdf\ncarol" matches because a file's title and its addresses are searched as one text with
  // line breaks between them. "aaafile" must not match: the first file ends in u.aaa and the next
  // title starts with "file", so the two would meet if files were not kept apart. "u.me" finds
  // nothing because the sender of a sent file is not searched. Blanks around a filter are dropped,
  // the no-break space included, and a filter of blanks alone shows everything.
  const struct {
    T tab;
    const char* filter;
    std::vector<std::uint8_t> ids;  // the first byte of each matching file's id, in order
  } cases[] = {
      {T::Sent, "quarterly", {0x01}},
      {T::Sent, " \t QUARTERLY report\u00a0", {0x01}},
      {T::Sent, "ärger", {0x03}},
      {T::Sent, "ÄRGER.PDF", {0x03}},
      {T::Sent, "file 0202", {0x02}},
      {T::Sent, "…", {0x02}},
      {T::Sent, "bob@example", {0x01}},
      {T::Sent, "example.org", {0x01, 0x03}},
      {T::Sent, "u.aaa", {0x01, 0x03}},
      {T::Sent, "pdf\ncarol", {0x03}},
      {T::Sent, "aaafile", {}},
      {T::Sent, "u.me", {}},
      {T::Sent, "nothing like it", {}},
      {T::Sent, "", {0x01, 0x02, 0x03}},
      {T::Sent, "  \n ", {0x01, 0x02, 0x03}},
      {T::Received, "übersicht", {0xa1}},
      {T::Received, "zed@", {0xa1}},
      {T::Received, "U.YYY", {0xa2}},
      {T::Received, "file a2a2a2a2", {0xa2}},
      {T::Received, "u.", {0xa1, 0xa2}},
      {T::Received, "", {0xa1, 0xa2}},
  };
  for (const auto& c : cases) {
    const Json w = Json::parse(kp::window_text(*app, kept, 1, {.tab = c.tab, .filter = c.filter}).text);
    // `total` ignores the filter and `count` follows it, so the interface can show both, such as 1
    // of 3.
    EXPECT_EQ(w["total"], c.tab == T::Sent ? 3 : 2) << c.filter;
    EXPECT_EQ(w["count"], c.ids.size()) << c.filter;
    std::vector<std::uint8_t> got;
    for (const auto& row : w["rows"]) got.push_back(kyv_base::hex_decode(row["artifact_id"].get<std::string>())->at(0));
    EXPECT_EQ(got, c.ids) << c.filter;
  }
  // A window of the matching files, not of all of them.
  const Json second = Json::parse(
      kp::window_text(*app, kept, 1, {.tab = T::Sent, .from = 1, .count = 5, .filter = "U.AAA"}).text);
  EXPECT_EQ(second["count"], 2);
  ASSERT_EQ(second["rows"].size(), 1u);
  EXPECT_EQ(second["rows"][0]["file_name"], "Ärger.pdf");
}

TEST_F(PersonalApp, HistoryWindowArgumentsAreCheckedBeforeAnythingIsAsked) {
  // Not set up: a call that gets past its arguments says so.
  auto app = make("pia");
  // Serves as the sign that the arguments were accepted: the next thing the command needs is an
  // account, and there is none.
  const std::string unset = "not_configured: KYV is not set up yet";
  const std::string bad_count = "invalid: count must be a whole number, 0 or more";
  // Numbers are judged by value, not by how they are written: 1e3 is a whole number and passes,
  // 1.5 does not, and "10" as text is refused. A count far above the window limit is no error, and
  // a null filter is the same as none.
  const std::pair<Json, std::string> history_cases[] = {
      {{{"tab", "drafts"}}, "invalid: unknown History tab"},
      {{{"tab", "Sent"}, {"count", 5}}, "invalid: unknown History tab"},
      {{{"tab", "sent"}, {"count", -1}}, bad_count},
      {{{"tab", "sent"}, {"count", 1.5}}, bad_count},
      {{{"tab", "sent"}, {"count", "10"}}, bad_count},
      {{{"tab", 3}}, "arg: invalid args `tab` for command `history`: "},
      {{{"tab", "sent"}, {"filter", 3}}, "arg: invalid args `filter` for command `history`: "},
      {{{"tab", "sent"}, {"count", 1e3}, {"filter", nullptr}}, unset},
      {{{"tab", "received"}, {"count", 1'000'000}}, unset},
      {Json::object(), unset},
  };
  for (const auto& [args, error] : history_cases)
    EXPECT_EQ(error_of(cmd::history(*app, args)).rfind(error, 0), 0u) << args.dump();
  const std::string changed = "other: History has changed since it was shown. Open History again to see it.";
  // Here accepted arguments end in the "changed" message, not in "not set up": the rows come from
  // a read kept earlier, and none has been kept. With no arguments at all, `view` is the one
  // reported as missing.
  const std::pair<Json, std::string> rows_cases[] = {
      {Json::object(),
       "arg: invalid args `view` for command `history_rows`: command history_rows missing required key view"},
      {{{"view", "1"}, {"tab", "sent"}}, "arg: invalid args `view` for command `history_rows`: "},
      {{{"view", 1}},
       "arg: invalid args `tab` for command `history_rows`: command history_rows missing required key tab"},
      {{{"view", 1}, {"tab", "all"}}, "invalid: unknown History tab"},
      {{{"view", 1}, {"tab", "sent"}, {"from", -5}}, "invalid: from must be a whole number, 0 or more"},
      {{{"view", 1}, {"tab", "sent"}, {"count", 2.5}}, bad_count},
      {{{"view", 1}, {"tab", "sent"}, {"from", 0}, {"count", 10}, {"filter", "x"}}, changed},
  };
  for (const auto& [args, error] : rows_cases)
    EXPECT_EQ(error_of(cmd::history_rows(*app, args)).rfind(error, 0), 0u) << args.dump();
}

// Each tabbed call reads the service again and its read replaces the one kept before; the
// windows of the kept read ask nothing, and no other account ever sees it.
TEST_F(PersonalApp, TabbedHistoryReadsAfreshAndKeepsOneReadForItsAccount) {
  auto app = make("quinn");
  sign_up(*app, "quinn@example.org");
  ASSERT_TRUE(world->ps->fill_history("quinn@example.org", 1200, 700));
  // Counts the history requests of the whole suite, so it is used as a difference from `before`.
  const auto reads = [] {
    const auto all = world->svc.service_requests();
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.target == "/v1/me/history"; });
  };
  const auto answer = [](const kyv_app::TextReply& r) {
    EXPECT_TRUE(r) << error_of(r);
    return r ? Json::parse(r->text) : Json();
  };
  // Whether the rows are those files of the whole view; said without printing either list.
  const auto same_rows = [](const Json& rows, const Json& list, std::size_t from, std::size_t n) {
    if (rows.size() != n) return ::testing::AssertionFailure() << rows.size() << " rows";
    for (std::size_t k = 0; k < n; ++k)
      if (rows[k] != list[from + k]) return ::testing::AssertionFailure() << "row " << k << ": " << rows[k].dump();
    return ::testing::AssertionSuccess();
  };
  // Read without a tab, this is the reference for the windows below. `before` is taken after it,
  // so this read is not counted.
  const Json whole = answer(cmd::history(*app, Json::object()));
  ASSERT_EQ(whole["sent"].size(), 1200u);
  ASSERT_EQ(whole["received"].size(), 700u);

  const auto before = reads();
  const Json first = answer(cmd::history(*app, {{"tab", "sent"}}));
  EXPECT_EQ(reads(), before + 1);
  EXPECT_EQ(kyv_app_test::keys_of(first), (std::vector<std::string>{"view", "tab", "total", "count", "from", "rows"}));
  EXPECT_GT(first["view"], 0);
  EXPECT_EQ(first["tab"], "sent");
  EXPECT_EQ(first["total"], 1200);
  EXPECT_EQ(first["count"], 1200);
  EXPECT_EQ(first["from"], 0);
  // Without a count the window has 100 rows.
  EXPECT_TRUE(same_rows(first["rows"], whole["sent"], 0, 100));

  const Json second = answer(cmd::history(*app, {{"tab", "received"}, {"count", 10'000}}));
  EXPECT_EQ(reads(), before + 2);
  EXPECT_GT(second["view"], first["view"]);
  // 10,000 rows were asked for and 500 came, the limit for one window.
  EXPECT_TRUE(same_rows(second["rows"], whole["received"], 0, 500));

  // A file sent since shows in the next read.
  world->ps->add_sent_file((*app->client())->config().org_id, id_of(0x5e), {}, {});
  // A count of 0 still reads the service and keeps the result, so it gives a view number and the
  // totals without any rows. The filter of blanks counts as none.
  const Json third = answer(cmd::history(*app, {{"tab", "sent"}, {"count", 0}, {"filter", "  "}}));
  EXPECT_EQ(reads(), before + 3);
  EXPECT_EQ(third["total"], 1201);
  EXPECT_EQ(third["rows"], Json::array());
  const auto view = third["view"].get<std::uint64_t>();

  // The view was opened on the sent tab, yet it also answers for the received one: a kept read
  // holds both lists.
  const Json middle =
      answer(cmd::history_rows(*app, {{"view", view}, {"tab", "received"}, {"from", 350}, {"count", 100}}));
  EXPECT_EQ(middle["view"], view);
  EXPECT_EQ(middle["from"], 350);
  EXPECT_TRUE(same_rows(middle["rows"], whole["received"], 350, 100));
  // Starting exactly at the end is answered with an empty list, not with an error.
  const Json past = answer(cmd::history_rows(*app, {{"view", view}, {"tab", "sent"}, {"from", 1201}}));
  EXPECT_EQ(past["count"], 1201);
  EXPECT_EQ(past["rows"], Json::array());
  EXPECT_EQ(reads(), before + 3);

  const std::string changed = "other: History has changed since it was shown. Open History again to see it.";
  // Each read took the place of the one before, so the older view numbers are refused even though
  // the same account is still signed in.
  for (const Json& earlier : {first["view"], second["view"]})
    EXPECT_EQ(error_of(cmd::history_rows(*app, {{"view", earlier}, {"tab", "sent"}})), changed);

  // Another account takes the setup over: the read is dropped, not only refused.
  std::weak_ptr<const kp::KeptHistory> kept = app->kept_history(view);
  ASSERT_FALSE(kept.expired());
  sign_up(*app, "rosa@example.org");
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(error_of(cmd::history_rows(*app, {{"view", view}, {"tab", "sent"}})), changed);

  // Signing out drops it too, and a read finished for the account that signed out is not kept.
  const Json rosa = answer(cmd::history(*app, {{"tab", "sent"}}));
  EXPECT_EQ(rosa["total"], 0);
  kept = app->kept_history(rosa["view"]);
  ASSERT_FALSE(kept.expired());
  // Held across the sign-out to play the part of a history read that began before it and finishes
  // afterwards.
  const auto signed_in = *app->client();
  kyv_testing::ScriptedHandle handle;
  kyv_testing::RecordingViews views;
  ASSERT_TRUE(cmd::sign_out(*app, handle, views, Json::object()));
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(error_of(cmd::history_rows(*app, {{"view", rosa["view"]}, {"tab", "sent"}})), changed);
  // The late read still gets a new, higher number, but nothing is stored under it. Otherwise the
  // history of an account that has signed out would stay in memory.
  const auto late = app->keep_history(*signed_in, std::make_shared<const kp::KeptHistory>(pp::History{}));
  EXPECT_GT(late, rosa["view"].get<std::uint64_t>());
  EXPECT_EQ(app->kept_history(late), nullptr);
}

// What the application does around the personal open: the release itself is the client's.
TEST_F(PersonalApp, PersonalOpenRemembersTheNameAndCanBeCancelledWhileItWaits) {
  auto app = make("mia");
  sign_up(*app, "mia@example.org");
  using SK = kyv_client::Step::Kind;
  // Reports the steps up to waiting for approval, then polls the flag at most 1000 times, 5 ms
  // apart. If a cancellation is lost, the test fails after about five seconds and does not hang.
  const auto waits = [&](const kyv_client::Client::Progress& p, const std::atomic<bool>& cancel) {
    p(kyv_client::Step::of(SK::Verifying));
    p(kyv_client::Step::of(SK::SignatureValid, "Bob <bob@example.org>"));
    p(kyv_client::Step::of(SK::Connecting));
    p(kyv_client::Step::of(SK::CheckingAuthorization));
    p(kyv_client::Step::of(SK::AwaitingApproval, "bob@example.org"));
    for (int i = 0; i < 1000 && !cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cancel.load();
  };
  std::vector<kyv_app::lib::Progress> steps;
  const kyv_app::lib::ProgressSink sink = [&](const kyv_app::lib::Progress& p) { steps.push_back(p); };

  // Waiting for the sender; the user cancels from another thread.
  const kyv_app::lib::PersonalOpen cancelled = [&](const kyv_client::Client&, const std::filesystem::path&,
                                                    kyv_client::Output, const kyv_client::Client::Progress& p,
                                                    const std::atomic<bool>& cancel)
      -> std::expected<kyv_client::OpenOutcome, kyv_client::ClientError> {
    // The short pause lets the open reach its waiting loop first, so that the cancellation arrives
    // in the middle of the wait.
    std::thread user([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(cmd::cancel_open(*app, Json::object()));
    });
    const bool seen_cancel = waits(p, cancel);
    // The thread uses variables of this test by reference and has to end before they do;
    // destroying a `std::thread` that was not joined would end the program.
    user.join();
    if (seen_cancel) return std::unexpected(kyv_client::ClientError::cancelled());
    return std::unexpected(kyv_client::ClientError::other("never cancelled"));
  };
  auto r = kyv_app::lib::open_with(*app, "in.kyv", std::nullopt, kyv_client::LoginMethod::dev("x"), sink, cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "cancelled");
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[4].to_json().dump(), R"({"step":"awaiting_approval","index":5,"sender":"bob@example.org"})");
  // Checking the authorization and waiting for approval share index 5. The two steps reported
  // after approval further down are 6 and 7.
  EXPECT_EQ(steps[3].index, 5);
  // A cancelled open leaves no remembered name, not even an empty names file.
  EXPECT_FALSE(std::filesystem::exists(app->names_path()));

  // A second open started while one waits takes the flag: cancelling reaches only the newer.
  kyv_testing::TempDir out;
  const auto id = std::string(30, '0') + "ef";
  const kyv_app::lib::PersonalOpen writes = [&](const kyv_client::Client&, const std::filesystem::path&,
                                                 kyv_client::Output output, const kyv_client::Client::Progress& p,
                                                 const std::atomic<bool>& cancel)
      -> std::expected<kyv_client::OpenOutcome, kyv_client::ClientError> {
    // The second open runs inside the first one on the same thread, so the first is certain to be
    // still in progress and no timing is involved.
    const kyv_app::lib::PersonalOpen newer = [&](const kyv_client::Client&, const std::filesystem::path&,
                                                  kyv_client::Output, const kyv_client::Client::Progress&,
                                                  const std::atomic<bool>& newer_cancel)
        -> std::expected<kyv_client::OpenOutcome, kyv_client::ClientError> {
      app->cancel_open();
      if (!newer_cancel.load()) return std::unexpected(kyv_client::ClientError::other("newer not cancelled"));
      return std::unexpected(kyv_client::ClientError::cancelled());
    };
    auto inner = kyv_app::lib::open_with(*app, "other.kyv", std::nullopt, kyv_client::LoginMethod::dev("x"),
                                         nullptr, newer);
    // `cancel` is the flag of the older open. It must still be false after the newer one was
    // cancelled.
    if (inner || inner.error().kind_name() != "cancelled" || cancel.load())
      return std::unexpected(kyv_client::ClientError::other("the older open was touched"));
    p(kyv_client::Step::of(SK::AccessApproved));
    p(kyv_client::Step::of(SK::Decrypting));
    // The output is a directory because the call below passes one; `std::get` would throw on any
    // other kind.
    const auto dir = std::get<kyv_client::Output::Dir>(output.value).dir;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "scan.pdf") << "pdf";
    kyv_client::OpenOutcome o{.manifest = kyv_core::manifest::Manifest::single_file("scan.pdf", 3),
                              .sender = "u.bob",
                              .artifact_id = id,
                              .path = dir / "scan.pdf"};
    o.manifest.classification = "internal";
    return o;
  };
  steps.clear();
  auto opened = kyv_app::lib::open_with(*app, "in.kyv", out.path, kyv_client::LoginMethod::dev("x"), sink, writes);
  ASSERT_TRUE(opened) << opened.error().message();
  // The dump fixes the order of the keys and shows that values without content are written as
  // null. The size 3 is the length of the text "pdf" written above.
  EXPECT_EQ(opened->to_json()->dump(),
            Json({{"path", (out.path / "scan.pdf").string()}, {"name", "scan.pdf"}, {"is_folder", false},
                  {"size", 3}, {"sender_org", "u.bob"}, {"artifact_id", id}, {"classification", "internal"},
                  {"description", nullptr}, {"can_open", true}, {"sent_as", nullptr}})
                .dump());
  // Only the two steps of the older open arrive, since the newer one was given no sink.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].index, 6);
  EXPECT_EQ(steps[1].index, 7);
  EXPECT_TRUE(app->produced(out.path / "scan.pdf"));
  EXPECT_EQ(app->local_name(id), "scan.pdf");
  // The name has to be in the file as well as in memory, or it would be forgotten at the next
  // start.
  EXPECT_NE(kyv_app_test::read_file(app->names_path()).find("scan.pdf"), std::string::npos);
}

// After a start that found an open cut short once its release was asked, the one-time file's
// refusal says so instead of pointing at a copy that was never finished. The start tells once.
TEST_F(PersonalApp, AOneTimeOpenCutShortIsToldApartFromOneThatFinished) {
  auto app = make("nina");
  sign_up(*app, "nina@example.org");
  const std::string cut = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(app->state_dir() / "work");
  // Puts down by hand the record that an interrupted open leaves behind; `recover` picks it up as
  // a fresh start would. It names the artifact and states that the release had been asked for,
  // which are the two facts the later refusal depends on.
  std::ofstream(app->state_dir() / "work" / "job-Killed.job")
      << "kyv-work 1\nkind open\nname big.kyv\nartifact " << cut << "\nasked 1\n";
  app->recover();
  EXPECT_EQ(cmd::take_stopped(*app, Json::object())->dump(), R"([{"job":"open","name":"big.kyv","asked":true}])");
  // Taking the list empties it, so the interface shows the message once.
  EXPECT_EQ(cmd::take_stopped(*app, Json::object())->dump(), "[]");

  // The returned lambda outlives this call, so it holds its own copy of the id.
  const auto refused_as_opened = [](std::string id) {
    return [id](const kyv_client::Client&, const std::filesystem::path&, kyv_client::Output,
                const kyv_client::Client::Progress&,
                const std::atomic<bool>&) -> std::expected<kyv_client::OpenOutcome, kyv_client::ClientError> {
      // As the release does once the file is read.
      if (auto noted = kyv_client::work::Job::artifact(id); !noted) return std::unexpected(noted.error());
      return std::unexpected(kyv_client::ClientError::denied(kyv_client::error::DenyReason::AlreadyOpened));
    };
  };
  // Both opens get the same refusal, and only the id differs. The one recorded as cut short
  // becomes `unfinished_open`; the other keeps the plain reason.
  for (const auto& [id, reason] : {std::pair{cut, "unfinished_open"}, std::pair{std::string(32, 'e'), "already_opened"}}) {
    auto r = kyv_app::lib::open_with(*app, "big.kyv", std::nullopt, kyv_client::LoginMethod::dev("x"), nullptr,
                                     refused_as_opened(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json()["deny_reason"], reason);
  }
}

// An absent address is written as null, a negative expiry passes through unchanged, and the
// untouched artifact id appears as 32 zeros.
TEST(RequestView, FlatWithNullsWritten) {
  kyv_protocol::personal::ApprovalRequest r;
  r.kind = kyv_protocol::personal::RequestKind::Share;
  r.request_id[0] = 0xAB;
  r.requester = "u.x";
  r.requested_at = 5;
  r.expires_at = -1;
  EXPECT_EQ(kyv_app::personal::request_json(r).dump(),
            R"({"kind":"share","request_id":"ab000000000000000000000000000000",)"
            R"("artifact_id":"00000000000000000000000000000000","requester":"u.x","requester_email":null,)"
            R"("requested_at":5,"expires_at":-1})");
}

TEST(BackupName, AddressDotsAndAtSignsBecomeHyphens) {
  // Only the dots and the at sign are replaced; the plus stays. Without an address a fixed name is
  // used.
  EXPECT_EQ(kyv_app::personal::backup_file_name("a.b+c@ex.org"), "kyv-a-b+c-ex-org.kyvbackup");
  EXPECT_EQ(kyv_app::personal::backup_file_name(std::nullopt), "kyv-account.kyvbackup");
}

// The rating needs neither an app nor an account. The empty password lies below the minimum of 12
// characters and the one of 129 just above the maximum of 128, and each gets its own advice.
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
  // The inputs must be text; a number among them makes the call fail and is not converted.
  EXPECT_FALSE(cmd::password_strength({{"password", "x"}, {"inputs", {1}}}));
}

}  // namespace

namespace {

TEST_F(PersonalApp, KeepingACopyIsAskedForAndReadAtTheService) {
  auto app = make("share");
  // The same id in both spellings. The app is called with either, while the service and the
  // answers use the lower-case one.
  constexpr std::string_view kUpper = "00112233445566778899AABBCCDDEEFF";
  constexpr std::string_view kLower = "00112233445566778899aabbccddeeff";
  auto unset = app->share_status(kUpper);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().kind_name(), "not_configured");
  sign_up(*app, "dora@example.org");
  world->svc.allow_share_requests(*cp::parse_hex_id(kLower));

  const auto from = seen();
  // Generic, since it is used on the results of two different calls. An error turns into readable
  // text, so a failed comparison shows what went wrong.
  const auto text = [](const auto& r) {
    return r ? kyv_base::json::to_text(*r) : std::string(r.error().kind_name()) + ": " + r.error().message();
  };
  const std::string fresh = R"({"artifact_id":"00112233445566778899aabbccddeeff","state":"not_requested","expires_at":null})";
  const std::string pending = R"({"artifact_id":"00112233445566778899aabbccddeeff","state":"pending","expires_at":null})";
  EXPECT_EQ(text(app->share_status(kUpper)), fresh);
  EXPECT_EQ(text(app->request_share(kUpper)), pending);
  EXPECT_EQ(text(app->share_status(kLower)), pending);
  const auto sent = world->svc.service_requests();
  // Three calls, three requests: the second status is read from the service again and not
  // remembered from the answer to the request.
  ASSERT_EQ(sent.size(), from + 3);
  const std::string path = "/v1/personal/share/" + std::string(kLower);
  const std::pair<const char*, const char*> want[] = {{"GET", ""}, {"POST", ""}, {"GET", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[from + i].method, want[i].first);
    EXPECT_EQ(sent[from + i].path, path);
    EXPECT_EQ(sent[from + i].body, want[i].second);  // the request carries no body
  }
}

}  // namespace
