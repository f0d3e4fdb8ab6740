// The company road through the application: organisation A checks its recipient and seals
// a file for B, B checks the file and opens it, against the service double, its key agent
// and each organisation's OpenID provider.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app_files.hpp"
#include "app_replies.hpp"
#include "kyv_app/files.hpp"
#include "kyv_app/org.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
using kyv_app::lib::Progress;
namespace cmd = kyv_app::cmd;
namespace fs = std::filesystem;
using kyv_app_test::error_of;
using kyv_app_test::keys_of;
using kyv_app_test::no_browser;

// The service, the two providers and the sender's key are built once for the suite; the home
// folder, the environment and the keystore are new for each test. A test may rely on both
// organisations being registered, but whatever it changes in the world stays for the tests after
// it, apart from injected failures, which TearDown removes.
class CompanyFiles : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so KYV_DEV is set before the providers and
  // the service are constructed, and the artifact registry, declared after the service it refers
  // to, is destroyed before it.
  struct World {
    kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
    kyv_testing::OidcProvider idp_a, idp_b;
    kyv_testing::ServiceDouble svc;
    // A pointer, because the registry is built in the constructor's body, after the service has
    // been started and given its token reader.
    std::unique_ptr<kyv_testing::ArtifactRegistry> artifacts;
    kyv_crypto::keys::SigningKey sender_key = kyv_testing::make_signing_key(5, 0x61);
    kyv_testing::TempDir dir;
    World() {
      svc.start();
      svc.set_token_reader(kyv_testing::read_provider_token);
      artifacts = std::make_unique<kyv_testing::ArtifactRegistry>(svc);
      const auto sender = sender_key.verifying_key();
      // Both organisations list this same encryption key. They differ in runs_key_agent, set for
      // org-b alone, which is why the recipient lookup in the first test answers can_receive true
      // for org-b and false for org-a.
      const auto& agent = kyv_testing::service_double_keys().agent_kem;
      svc.add_org({.org_id = "org-a",
                   .display_name = "Org A",
                   .domain = "a.test",
                   .idp_issuer = idp_a.issuer(),
                   .keys = {{.kind = sender.kind_code(), .public_key = sender.to_vec()},
                            {.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
      svc.add_org({.org_id = "org-b",
                   .display_name = "Org B",
                   .domain = "b.test",
                   .idp_issuer = idp_b.issuer(),
                   .runs_key_agent = true,
                   .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
      svc.set_agent_org("org-b");
    }
  };
  static inline World* world = nullptr;
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // Also runs after a failed ASSERT has left a test early, so a 404 or 503 set for org-a does not
  // reach the next test.
  void TearDown() override { world->svc.clear_failures(); }

  kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir home;
  // Declared after home, whose path it reads while the fixture is being constructed.
  kyv_testing::ScopedEnv home_env{"HOME", home.path.string()};
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();

  // An application configured for the organisation, its own folder under this test's home.
  std::unique_ptr<App> app_of(const std::string& org, const kyv_testing::OidcProvider& idp,
                              std::optional<fs::path> output_dir = std::nullopt) {
    auto c = kyv_testing::company_config(world->svc.service_url());
    c.dev = true;
    c.org_id = org;
    c.idp_issuer = idp.issuer();
    c.idp_client_id = idp.options().client_id;
    c.default_output_dir = std::move(output_dir);
    const fs::path config = home.path / org / "config.toml";
    fs::create_directories(config.parent_path());
    // The file must be in place before the application looks for it; without it client() below
    // would fail with not_configured.
    EXPECT_TRUE(c.save(config));
    auto app = App::with_target(config, {world->svc.service_url(), kyv_base::hex_encode(world->svc.registry_fingerprint()), true},
                                store);
    EXPECT_TRUE(app);
    EXPECT_TRUE((*app)->client());
    return std::move(*app);
  }

  // A sends `name` with these contents to B: the key in the keychain, signed in, registered.
  Json send_from_a(App& a, const std::string& name, const std::string& contents) {
    // The key is stored first because the request below names it by the reference this returns.
    // The sign-in succeeds although its opener fails, because a devUser is named.
    auto stored = kyv_client::keystore::store_key(*store, "org-a", world->sender_key);
    EXPECT_TRUE(stored);
    EXPECT_TRUE(cmd::login(a, no_browser(), {{"devUser", "alice"}}));
    std::ofstream(home.path / name, std::ios::binary) << contents;
    // Text fields are trimmed before use: " org-b " becomes org-b, "default\n" becomes default,
    // and a classification of blanks only counts as none. An unknown key such as colour is
    // ignored. The first test checks these values in the reply, the preferences and the opened
    // file's record.
    const Json req = {{"input", (home.path / name).string()},
                      {"output", (home.path / (name + ".kyv")).string()},
                      {"recipient", " org-b "},
                      {"policy", "default\n"},
                      {"classification", "   "},
                      {"description", "  for the board "},
                      {"signing_key", " " + stored->key_ref().to_string() + " "},
                      {"register", true},
                      {"colour", "ignored"}};
    auto sent = cmd::send(a, {{"req", req}});
    EXPECT_TRUE(sent) << error_of(sent);
    // A failure is reported here and answered with a null, so a caller that goes on to index the
    // reply has to check it first.
    return sent ? *sent : Json();
  }
};

// One file makes the whole journey, and each part uses what the one before left: status and open
// read the file A sealed, their artifact_id must match the one the send answered, and the last
// open fails because of the file the first one wrote.
TEST_F(CompanyFiles, SendThenStatusThenOpenOfAFileForAnotherOrganisation) {
  auto a = app_of("org-a", world->idp_a);
  // The recipient as the sender sees it; a blank-padded id is looked up trimmed.
  auto b_seen = cmd::recipient(*a, {{"org", "  org-b\t"}});
  ASSERT_TRUE(b_seen) << error_of(b_seen);
  EXPECT_EQ(b_seen->dump(), R"({"org_id":"org-b","display_name":"Org B","domain":"b.test","can_receive":true})");
  // An active encryption key without a key agent cannot receive.
  auto a_seen = cmd::recipient(*a, {{"org", "org-a"}});
  ASSERT_TRUE(a_seen) << error_of(a_seen);
  EXPECT_EQ((*a_seen)["can_receive"], false);
  // An organisation the registry does not know: the client's error, unchanged.
  EXPECT_EQ(error_of(cmd::recipient(*a, {{"org", "org-z"}})), "other: unexpected HTTP status 404");

  const std::string contents = "quarterly numbers\n";
  const Json sent = send_from_a(*a, "report.pdf", contents);
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"path", "artifact_id", "sender_org", "recipient_org", "service_id",
                                                    "policy", "expires_at", "signing_key_id", "registered",
                                                    "protection"}));
  const fs::path sealed = home.path / "report.pdf.kyv";
  EXPECT_EQ(sent.value("path", Json()), sealed.string());
  EXPECT_EQ(sent.value("recipient_org", Json()), "org-b");
  EXPECT_EQ(sent.value("policy", Json()), "default");
  EXPECT_EQ(sent.value("expires_at", Json()), nullptr);
  EXPECT_EQ(sent.value("registered", Json()), true);
  EXPECT_TRUE(a->produced(sealed));
  const auto prefs = a->prefs();
  EXPECT_EQ(prefs.recent_recipients, std::vector<std::string>{"org-b"});
  EXPECT_EQ(prefs.last_policy, "default");
  ASSERT_TRUE(prefs.signing_key);
  // rfind from position 0 can match only at the start, so 0 means the reference begins with this
  // organisation's prefix.
  EXPECT_EQ(prefs.signing_key->rfind("keychain:org-a/", 0), 0u);

  // B checks the file first: verified, addressed to B, nobody asked to sign in.
  kyv_testing::TempDir out;
  auto b = app_of("org-b", world->idp_b, out.path / "default");
  // Taken before the check and compared after it: an unchanged count shows that status asked the
  // provider for no token.
  const auto provider_hits = world->idp_b.hits("/token");
  auto status = cmd::status(*b, {{"path", sealed.string()}});
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_EQ(keys_of(*status),
            (std::vector<std::string>{"artifact_id", "sender_org", "sender_name", "recipient_org", "recipients", "my_org",
                                      "for_you", "expired", "created_at", "expires_at", "policy", "service_id",
                                      "protection", "post_quantum", "suite_id", "view_only"}));
  EXPECT_EQ((*status)["artifact_id"], sent.value("artifact_id", Json()));
  EXPECT_EQ((*status)["sender_name"], "Org A");
  EXPECT_EQ((*status)["recipients"], Json::array({"org-b"}));
  EXPECT_EQ((*status)["my_org"], "org-b");
  // True because my_org, org-b, is among the recipients; the next test asks the same as org-a and
  // gets false.
  EXPECT_EQ((*status)["for_you"], true);
  EXPECT_EQ((*status)["expired"], false);
  EXPECT_EQ((*status)["expires_at"], nullptr);
  EXPECT_EQ((*status)["post_quantum"], true);
  EXPECT_EQ((*status)["suite_id"], 4);
  EXPECT_EQ((*status)["protection"], sent.value("protection", Json()));
  EXPECT_EQ(world->idp_b.hits("/token"), provider_hits);

  // Then opens it: without "outputDir" into the configured folder, each step as it happens.
  std::vector<Progress> steps;
  // A null outputDir counts as absent, so the configured folder is used, and the blanks around bob
  // are trimmed.
  auto opened = cmd::open(*b, [&](const Progress& p) { steps.push_back(p); },
                          {{"path", sealed.string()}, {"outputDir", nullptr}, {"devUser", " bob "}}, no_browser());
  ASSERT_TRUE(opened) << error_of(opened);
  const std::vector<std::pair<std::string, int>> expected = {
      {"verifying", 1}, {"signature_valid", 2}, {"connecting", 3}, {"authenticating", 4},
      {"checking_authorization", 5}, {"access_approved", 6}, {"decrypting", 7}};
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].step, expected[i].first);
    EXPECT_EQ(steps[i].index, expected[i].second);
    // Only signature_valid, at i == 1, names the sender: before that step the claimed sender has
    // not been verified.
    EXPECT_EQ(steps[i].sender.has_value(), i == 1);
  }
  EXPECT_EQ(steps[1].to_json().dump(), R"({"step":"signature_valid","index":2,"sender":"org-a"})");
  EXPECT_EQ(steps[0].to_json().dump(), R"({"step":"verifying","index":1,"sender":null})");
  const fs::path written = out.path / "default" / "report.pdf";
  // The size is that of the opened contents, 18 bytes, not of the sealed file. The name is the
  // original one without .kyv, the blank classification comes back as null, and can_open is true
  // because pdf is a document type. Comparing dumps fixes the order of the fields too.
  EXPECT_EQ(opened->dump(), Json({{"path", written.string()},
                                  {"name", "report.pdf"},
                                  {"is_folder", false},
                                  {"size", contents.size()},
                                  {"sender_org", "org-a"},
                                  {"artifact_id", sent.value("artifact_id", Json())},
                                  {"classification", nullptr},
                                  {"description", "for the board"},
                                  {"can_open", true},
                                  {"sent_as", nullptr}})
                                .dump());
  EXPECT_EQ(kyv_app_test::read_file(written), contents);
  EXPECT_TRUE(b->openable(written));
  // A company open is not cancellable and remembers no name.
  b->cancel_open();
  EXPECT_FALSE(b->local_name(sent.value("artifact_id", "")));

  // The same file again into the same folder: refused with the path in the way.
  steps.clear();
  // The folder is given outright this time, yet it is the same one, so report.pdf from the first
  // open is in the way.
  auto again = cmd::open(*b, [&](const Progress& p) { steps.push_back(p); },
                         {{"path", sealed.string()}, {"outputDir", (out.path / "default").string()}, {"devUser", "bob"}},
                         no_browser());
  ASSERT_FALSE(again);
  const auto* e = again.error().app_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind_name(), "output_exists");
  EXPECT_EQ(e->path(), written);
  EXPECT_TRUE(e->to_json().is_object());
}

TEST_F(CompanyFiles, StatusRefusesWhatDoesNotVerify) {
  auto a = app_of("org-a", world->idp_a);
  const Json sent = send_from_a(*a, "plan.txt", std::string(5000, 'p'));
  // The next line reads path from a const reply, which is allowed only when the key exists.
  ASSERT_TRUE(sent.contains("path")) << sent.dump();
  const fs::path sealed = sent["path"].get<std::string>();
  auto b = app_of("org-b", world->idp_b);

  // One byte changed near the end, inside the encrypted content.
  std::string bytes = kyv_app_test::read_file(sealed);
  const fs::path flipped = home.path / "flipped.kyv";
  // Flips the lowest bit of the byte at half the file's length; the length and the other bytes
  // stay as they were.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  std::ofstream(flipped, std::ios::binary) << bytes;
  EXPECT_EQ(error_of(cmd::status(*b, {{"path", flipped.string()}})).rfind("rejected: artifact rejected: ", 0), 0u);

  // A sender the registry does not know, and a registry that cannot be reached.
  world->svc.fail("/v1/registry/orgs/org-a", kyv_testing::ServiceDouble::error_body(404, "not_found"));
  // A 404 for the sender is a verdict on the file, so it is rejected; the 503 below says nothing
  // about the sender and must stay unavailable.
  EXPECT_EQ(error_of(cmd::status(*b, {{"path", sealed.string()}})),
            "rejected: artifact rejected: sender org-a is not a verified organization");
  world->svc.fail("/v1/registry/orgs/org-a", kyv_testing::Reply::text(503, "down"));
  EXPECT_EQ(error_of(cmd::status(*b, {{"path", sealed.string()}})).rfind("unavailable: ", 0), 0u);
  // The checks below need the registry to know org-a again: the last one verifies a file that
  // org-a sent.
  world->svc.clear_failures();

  EXPECT_EQ(error_of(cmd::status(*b, {{"path", (home.path / "missing.kyv").string()}})).rfind("io: ", 0), 0u);
  // The plain input of the send can be read but is no sealed file, so it is rejected and not an io
  // error.
  EXPECT_EQ(error_of(cmd::status(*b, {{"path", (home.path / "plan.txt").string()}})).rfind("rejected: ", 0), 0u);
  EXPECT_EQ(error_of(cmd::status(*b, Json::object())),
            "arg: invalid args `path` for command `status`: command status missing required key path");
  // Addressed to another organisation: answered, not refused.
  auto for_a = cmd::status(*a, {{"path", sealed.string()}});
  ASSERT_TRUE(for_a) << error_of(for_a);
  EXPECT_EQ((*for_a)["for_you"], false);
  EXPECT_EQ((*for_a)["my_org"], "org-a");
}

// Each request here fails, and the recent recipients noted at the start must still be the same at
// the end, since only a send that succeeds may add one.
TEST_F(CompanyFiles, SendRefusalsChangeNothing) {
  auto a = app_of("org-a", world->idp_a);
  const auto prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  const auto before = a->prefs();
  std::ofstream(home.path / "x.txt") << "x";
  Json req = {{"input", (home.path / "x.txt").string()}, {"recipient", "org-b"}, {"policy", "default"},
              {"signing_key", "keychain:org-a/123"}};
  // A malformed keychain reference is the configuration's error, before anything is asked.
  EXPECT_EQ(error_of(cmd::send(*a, {{"req", req}})),
            "config: configuration error: invalid key reference \"keychain:org-a/123\"");
  {
    kyv_testing::ScopedEnv not_dev{"KYV_DEV", std::nullopt};
    const fs::path config = home.path / "gated" / "config.toml";
    fs::create_directories(config.parent_path());
    ASSERT_TRUE(kyv_testing::company_config().save(config));
    auto made = App::with_target(config, {"https://svc.example", std::string(64, 'a'), false}, store);
    ASSERT_TRUE(made);
    auto gated = App::with_presence(std::move(*made), prompt);
    ASSERT_TRUE(gated->client());
    // Without a gate on the client, the count of zero prompts below would prove nothing.
    ASSERT_TRUE((*gated->client())->presence());
    EXPECT_EQ(error_of(cmd::send(*gated, {{"req", req}})).rfind("config: ", 0), 0u);
    EXPECT_EQ(prompt->prompts(), 0u);
  }
  // Forms the bridge refuses.
  Json no_policy = req;
  no_policy.erase("policy");
  EXPECT_EQ(error_of(cmd::send(*a, {{"req", no_policy}})).rfind("arg: invalid args `req` for command `send`: ", 0), 0u);
  EXPECT_NE(error_of(cmd::send(*a, {{"req", no_policy}})).find("missing field `policy`"), std::string::npos);
  EXPECT_EQ(error_of(cmd::send(*a, {{"req", Json::array({"in", nullptr, "org-b"})}})).rfind("arg: ", 0), 0u);
  // The array form reads the same values.
  auto as_array = kyv_app::lib::SendRequest::read_json(
      Json::array({"in", nullptr, "org-b", "p", 5, nullptr, "d", "keychain:org-a/" + std::string(32, 'a')}));
  // Values go by position: 5 is the fifth item, expires_at, and d the seventh, description. The
  // flag for registering is left out and reads as false.
  ASSERT_TRUE(as_array) << as_array.error().message();
  EXPECT_EQ(as_array->expires_at, 5);
  EXPECT_EQ(as_array->description, "d");
  EXPECT_FALSE(as_array->register_);
  EXPECT_EQ(a->prefs().recent_recipients, before.recent_recipients);

  // Without a configuration every command says so.
  auto bare = App::with_target(home.path / "none" / "config.toml",
                               {world->svc.service_url(), kyv_base::hex_encode(world->svc.registry_fingerprint()), true},
                               store);
  ASSERT_TRUE(bare);
  // x.kyv does not exist, so the missing configuration has to be answered before the path is
  // looked at; otherwise an io error would come first.
  for (const auto& r : {cmd::send(**bare, {{"req", req}}), cmd::recipient(**bare, {{"org", "org-b"}}),
                        cmd::status(**bare, {{"path", "x.kyv"}}),
                        cmd::open(**bare, nullptr, {{"path", "x.kyv"}}, no_browser())})
    EXPECT_EQ(error_of(r), "not_configured: KYV is not set up yet");
}

TEST(OpenResultJson, NullsAndAPathThatIsNotText) {
  kyv_app::lib::OpenResult r;
  r.path = "/out/a";
  r.name = "a";
  r.is_folder = true;
  r.sender_org = "org-a";
  r.artifact_id = std::string(32, '0');
  auto j = r.to_json();
  ASSERT_TRUE(j);
  // A result with its optional fields unset: they appear as null and are not left out, and size
  // and can_open show their defaults.
  EXPECT_EQ(j->dump(), R"({"path":"/out/a","name":"a","is_folder":true,"size":0,"sender_org":"org-a",)"
                       R"("artifact_id":"00000000000000000000000000000000","classification":null,)"
                       R"("description":null,"can_open":false,"sent_as":null})");
  r.sent_as = ".profile";
  r.name = "_profile";
  ASSERT_TRUE(r.to_json());
  EXPECT_EQ(r.to_json()->value("sent_as", ""), ".profile");
  // 0xFF occurs in no UTF-8 text. The whole conversion fails, since a path with a replaced byte
  // would name another file.
  r.path = std::string("/out/\xff");
  ASSERT_FALSE(r.to_json());
  EXPECT_EQ(r.to_json().error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
