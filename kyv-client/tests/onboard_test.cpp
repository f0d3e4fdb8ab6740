/*
 * Tests how a new organisation is brought onto the service, from the JSON records to the files
 * left on disk. The record tests read and write requests and pending registrations without a
 * network. The others share a service double, an onboarding double and an identity provider, and
 * go through register_, which yields a TXT record to publish, then complete, which needs that
 * record published before it logs in and writes the configuration and session. Because the doubles
 * outlive a single test, request logs are compared by counts taken beforehand and the tests
 * register different organisation ids.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/onboard.hpp"
#include "kyv_client/session.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/onboarding_double.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace onboard = kyv_client::onboard;
namespace json = kyv_base::json;
using kyv_client::ClientConfig;
using kyv_client::ClientError;
using kyv_client::LoginMethod;
using kyv_client::Paths;
using kyv_client_test::read_file;
using kyv_client_test::ScopedEnv;
using onboard::OnboardRequest;
using onboard::PendingOrg;
using Kind = ClientError::Kind;

json::Result<OnboardRequest> parse_request(std::string_view text) { return json::read_text<OnboardRequest>(text); }

// The seven required values in field order, without brackets, so that a case can append optional
// values or wrap them as an array.
constexpr std::string_view kSevenTexts = R"("https://svc","fp","acme","Acme","acme.example","https://idp","kyv")";

TEST(OnboardRecords, RequestReadsAsObjectOrArray) {
  // Left open on purpose: the closing brace and idp_client_id are missing, so a case can omit the
  // field, repeat it or add others after it.
  const std::string head =
      R"({"service_url":"https://svc","registry_key":"fp","org_id":"acme","display_name":"Acme","domain":"acme.example","idp_issuer":"https://idp")";
  auto full = parse_request(head + R"(,"idp_client_id":"kyv","colour":"blue"})");
  ASSERT_TRUE(full) << full.error().message();  // a key not listed is ignored
  EXPECT_FALSE(full->dev);
  EXPECT_EQ(full->group_claim, std::nullopt);
  // The writer puts out all eleven fields in declared order, with absent ones as null, and the
  // unknown "colour" is gone.
  EXPECT_EQ(json::to_text(*full),
            R"({"service_url":"https://svc","registry_key":"fp","org_id":"acme","display_name":"Acme",)"
            R"("domain":"acme.example","idp_issuer":"https://idp","idp_client_id":"kyv","group_claim":null,)"
            R"("key_agent_url":null,"dev":false,"default_output_dir":null})");
  // What the writer wrote reads back the same.
  EXPECT_EQ(parse_request(json::to_text(*full)), full);

  // In an array the position alone picks the field: after the seven come group_claim,
  // key_agent_url, dev and default_output_dir. The spaces in " groups " must survive reading.
  auto arr = parse_request(std::string("[") + std::string(kSevenTexts) + R"(," groups ",null,true,"/tmp/out"])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->idp_client_id, "kyv");
  EXPECT_EQ(arr->group_claim, " groups ");
  EXPECT_EQ(arr->key_agent_url, std::nullopt);
  EXPECT_TRUE(arr->dev);
  EXPECT_EQ(arr->default_output_dir, std::filesystem::path("/tmp/out"));
  // Seven values are the shortest array accepted; the four optional fields then take their
  // defaults.
  auto seven = parse_request(std::string("[") + std::string(kSevenTexts) + "]");
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->dev);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Six and twelve values sit just outside the accepted seven to eleven. A null is refused for
  // dev, although the optional fields accept it, because dev is a plain boolean.
  const Case bad[] = {
      {"no client id", head + "}", "missing field `idp_client_id`"},
      {"client id twice", head + R"(,"idp_client_id":"a","idp_client_id":"b"})", "duplicate field `idp_client_id`"},
      {"six values", R"(["https://svc","fp","acme","Acme","acme.example","https://idp"])", "invalid length 6"},
      {"twelve values", std::string("[") + std::string(kSevenTexts) + R"(,null,null,false,null,null])",
       "invalid length 12"},
      {"dev null", head + R"(,"idp_client_id":"kyv","dev":null})", "expected a boolean"},
      {"group claim a number", head + R"(,"idp_client_id":"kyv","group_claim":3})", "group_claim"},
      {"domain null", std::string("[") + R"("https://svc","fp","acme","Acme",null,"https://idp","kyv"])", "domain"},
  };
  for (const auto& c : bad) {
    auto r = parse_request(c.text);
    ASSERT_FALSE(r) << c.name;
    // Message and path are searched together, since a wrong type may be described in one and the
    // field named in the other.
    EXPECT_NE((r.error().message() + " " + r.error().path()).find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(OnboardRecords, PendingRegistrationKeepsItsFields) {
  PendingOrg p{.request = *parse_request(std::string("[") + std::string(kSevenTexts) + "]"),
               .txt_name = "_kyv.acme.example",
               .txt_value = "v=1",
               .registered_at = 1'765'000'123};
  const std::string text = json::to_text(p);
  // The request is nested as an object, whichever form it was read from: here it came from an
  // array.
  EXPECT_TRUE(text.starts_with(R"({"request":{"service_url":"https://svc",)")) << text;
  EXPECT_TRUE(text.ends_with(R"(},"txt_name":"_kyv.acme.example","txt_value":"v=1","registered_at":1765000123})"))
      << text;
  EXPECT_EQ(json::read_text<PendingOrg>(text), p);
  // The nested request may be an array as well, so the one thing wrong with this text is the
  // absent txt_value.
  auto without = json::read_text<PendingOrg>(R"({"request":[)" + std::string(kSevenTexts) +
                                             R"(],"txt_name":"n","registered_at":1})");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "missing field `txt_value`");
}

TEST(OnboardRecords, ConfigurationTrimsTheTextsAndFallsBackToGroups) {
  const auto vk = kyv_testing::service_double_keys().registry.verifying_key();
  // The padding goes beyond ASCII: U+00A0 before the org id and U+3000 in the group claim must
  // count as white space too.
  OnboardRequest q{.service_url = " https://svc.example\t",
                   .registry_key = "ignored here",
                   .org_id = "\u00a0acme ",
                   .display_name = "Acme",
                   .domain = "acme.example",
                   .idp_issuer = " https://idp.example ",
                   .idp_client_id = " kyv ",
                   .group_claim = " \u3000",
                   .key_agent_url = "https://agent.example",
                   .dev = true,
                   .default_output_dir = "/tmp/opened"};
  // group_claim is left at the default of ClientConfig, which the blank claim in the request has
  // to match.
  ClientConfig want;
  want.service_url = "https://svc.example";
  // Both key fields come from the key handed to config(), not from the text typed in the request.
  want.registry_key = kyv_base::hex_encode(vk.fingerprint());
  want.registry_public = kyv_base::hex_encode(vk.to_vec());
  want.org_id = "acme";
  want.idp_issuer = "https://idp.example";
  want.idp_client_id = "kyv";
  want.dev = true;
  want.default_output_dir = "/tmp/opened";
  EXPECT_EQ(q.config(vk), want);
  // Trimming decides whether the claim is blank, but a claim that isn't blank is kept with its
  // spaces.
  q.group_claim = " roles ";
  EXPECT_EQ(q.config(vk).group_claim, " roles ");
  q.group_claim.reset();
  EXPECT_EQ(q.config(vk).group_claim, "groups");
}

// A service with onboarding and the new organisation's identity provider.
class Onboarding : public ::testing::Test {
 protected:
  // The doubles are built once for the whole suite. The service is started first, as the
  // onboarding double is built on it.
  static void SetUpTestSuite() {
    service_ = new kyv_testing::ServiceDouble();
    service_->start();
    onboarding_ = new kyv_testing::OnboardingDouble(*service_);
    idp_ = new kyv_testing::OidcProvider();
  }
  // Deleted in reverse order of creation, so the service outlives the onboarding double that was
  // given a reference to it.
  static void TearDownTestSuite() {
    delete idp_;
    delete onboarding_;
    delete service_;
  }
  // The provider is shared, so a token reply set by one test would otherwise be served to the next
  // one.
  void TearDown() override { idp_->set_token_reply(std::nullopt); }

  // Typed the way a person might, with stray spaces and capitals, so that tests can tell what is
  // cleaned up before sending from what is kept as typed.
  static OnboardRequest request(std::string org_id) {
    return {.service_url = " " + service_->service_url() + " ",
            .registry_key = kyv_base::hex_encode(service_->registry_fingerprint()),
            .org_id = std::move(org_id),
            .display_name = "  New Co ",
            .domain = " NewCo.Example ",
            .idp_issuer = idp_->issuer() + " ",
            .idp_client_id = idp_->options().client_id,
            .group_claim = std::nullopt,
            .key_agent_url = std::nullopt,
            .dev = true,
            .default_output_dir = std::nullopt};
  }
  // The log keeps growing across tests, so before must be a count taken earlier from requests(); a
  // larger number would put the start past the end.
  static std::vector<kyv_testing::ServerRequest> sent_since(std::size_t before) {
    auto all = service_->service_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  static std::size_t requests() { return service_->service_requests().size(); }
  // The "kyv" folder does not exist in the fresh temporary directory; a test that puts a
  // configuration there first must create it.
  Paths paths() const { return Paths::for_config(dir.path / "kyv" / "config.toml"); }

  static kyv_testing::ServiceDouble* service_;
  static kyv_testing::OnboardingDouble* onboarding_;
  static kyv_testing::OidcProvider* idp_;
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
};
kyv_testing::ServiceDouble* Onboarding::service_ = nullptr;
kyv_testing::OnboardingDouble* Onboarding::onboarding_ = nullptr;
kyv_testing::OidcProvider* Onboarding::idp_ = nullptr;

TEST_F(Onboarding, RegisterAnswersTheTxtRecord) {
  const auto typed = request("newco");
  const auto before = requests();
  // Read before the call, so registered_at can't be earlier; the five seconds allow for a slow
  // run.
  const auto t0 = static_cast<std::int64_t>(kyv_client::now());
  auto pending = onboard::register_(typed);
  ASSERT_TRUE(pending) << pending.error().message();
  auto reg = onboarding_->registration("newco");
  ASSERT_TRUE(reg);
  EXPECT_EQ(pending->txt_name, reg->txt_name);
  // The domain typed as " NewCo.Example " has been trimmed and put in lower case before it becomes
  // part of the record's name.
  EXPECT_EQ(pending->txt_name, "_kyv-challenge.newco.example");
  EXPECT_EQ(pending->txt_value, reg->txt_value);
  EXPECT_EQ(pending->request, typed);  // kept exactly as typed
  EXPECT_GE(pending->registered_at, t0);
  EXPECT_LE(pending->registered_at, t0 + 5);

  const auto sent = sent_since(before);
  // The order matters: the service and its registry record are read before anything is posted, so
  // a service that fails those steps is not sent the registration.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v1/service");
  EXPECT_EQ(sent[1].path, "/v1/service/record");
  EXPECT_EQ(sent[2].method + " " + sent[2].path, "POST /v1/orgs");
  // Registration comes before any login, so there is no token to send.
  EXPECT_FALSE(sent[2].header("authorization"));
  // The texts are trimmed here although the pending record keeps them as typed, and an absent
  // group claim goes out as "groups", not as null.
  EXPECT_EQ(sent[2].body, R"({"org_id":"newco","display_name":"New Co","domain":"newco.example","idp_issuer":")" +
                              idp_->issuer() +
                              R"(","idp_client_id":"kyv-desktop","group_claim":"groups","key_agent_url":null})");
}

TEST_F(Onboarding, KeyAgentAddressIsCheckedButSentAsTyped) {
  auto blank = request("agentco");
  // Spaces alone are not taken as "no key agent": the address is present, so it is checked and
  // refused.
  blank.key_agent_url = "   ";
  const auto before = requests();
  auto refused = onboard::register_(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configuration error: key agent URL must be https");
  auto plain = request("agentco");
  // With dev off, a plain http address is refused.
  plain.dev = false;
  plain.key_agent_url = "http://agent.example";
  EXPECT_EQ(onboard::register_(plain).error().message(), "configuration error: key agent URL must be https");
  // Both refusals came from the local check, before even the first read of the service.
  EXPECT_EQ(requests(), before);

  auto spaced = request("agentco");
  // The spaces don't fail the check, yet they are still there in what the service registers.
  spaced.key_agent_url = " " + service_->agent_url() + " ";
  spaced.group_claim = " roles ";
  ASSERT_TRUE(onboard::register_(spaced));
  auto reg = onboarding_->registration("agentco");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->key_agent_url, spaced.key_agent_url);
  EXPECT_EQ(reg->group_claim, " roles ");
}

TEST_F(Onboarding, CompleteWaitsForTheTxtRecordThenWritesConfigurationAndSession) {
  auto typed = request("flowco");
  typed.group_claim = " teams ";
  auto pending = onboard::register_(typed);
  ASSERT_TRUE(pending) << pending.error().message();
  const Paths p = paths();

  // The TXT record is not published yet, so this must fail and leave neither file behind nor an
  // admin at the service.
  auto early = onboard::complete(p, *pending, LoginMethod::dev("alice"), false);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), Kind::Invalid);
  EXPECT_EQ(early.error().message(),
            "the DNS TXT record _kyv-challenge.newco.example with the expected value was not found");
  EXPECT_FALSE(std::filesystem::exists(p.config_file));
  EXPECT_FALSE(std::filesystem::exists(p.session_file));
  EXPECT_TRUE(onboarding_->registration("flowco")->admins.empty());

  // The same pending registration is used again: an attempt made too early does not spend it, and
  // there is no need to register anew.
  onboarding_->set_published("flowco");
  auto preview = onboard::complete(p, *pending, LoginMethod::dev("alice"), false);
  ASSERT_TRUE(preview) << preview.error().message();
  // The preview's text leaves out the configuration, which the preview also carries as a member.
  EXPECT_EQ(json::to_text(*preview), R"({"service_id":"svc.test","service_url":")" + service_->service_url() +
                                         R"(","org_id":"flowco","org_display_name":"New Co","idp_issuer":")" +
                                         idp_->issuer() + R"(","can_receive":false})");
  // The person who completes the onboarding becomes the organisation's first admin.
  EXPECT_EQ(onboarding_->registration("flowco")->admins, std::vector<std::string>{"alice"});

  auto written = ClientConfig::load(p.config_file);
  ASSERT_TRUE(written) << written.error().message();
  // The file must read back equal to what the caller was given, so the two can be used
  // interchangeably.
  EXPECT_EQ(*written, preview->config);
  EXPECT_EQ(written->idp_issuer, idp_->issuer());  // from the registry record
  EXPECT_EQ(written->group_claim, " teams ");      // from the request
  EXPECT_EQ(written->idp_client_secret, std::nullopt);
  EXPECT_EQ(written->account, std::nullopt);
  struct stat st{};
  ASSERT_EQ(::stat(p.session_file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may read and write,
  // nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading the session back through whoami shows that it fits the configuration written beside
  // it.
  auto who = kyv_client::account::whoami(*written, p.session_file);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->sub, "alice");
  EXPECT_EQ(who->org_id, "flowco");
}

TEST_F(Onboarding, ExistingConfigurationIsRefusedBeforeAnythingIsAsked) {
  auto pending = onboard::register_(request("keepco"));
  ASSERT_TRUE(pending) << pending.error().message();
  const Paths p = paths();
  std::filesystem::create_directories(p.config_file.parent_path());
  std::ofstream(p.config_file) << "old";
  // Counted after register_, which sends requests of its own; from here on neither the service nor
  // the provider may see one.
  const auto before = requests();
  const auto idp_before = idp_->server().requests().size();
  // The last argument says whether an existing configuration may be replaced. With false the file
  // stops the call before any login starts.
  auto r = onboard::complete(p, *pending, LoginMethod::dev("alice"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: " + p.config_file.string() + " exists (replace it to continue)");
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(idp_->server().requests().size(), idp_before);
  EXPECT_EQ(read_file(p.config_file), "old");
}

TEST_F(Onboarding, TokenForAnotherNonceNeverReachesTheService) {
  auto pending = onboard::register_(request("nonceco"));
  ASSERT_TRUE(pending) << pending.error().message();
  onboarding_->set_published("nonceco");
  // The token is minted by the provider itself and its subject matches the login, so the nonce is
  // what sets it apart from a good one.
  idp_->set_token_reply(kyv_testing::Reply::json(
      nlohmann::json{{"id_token", idp_->mint({.sub = "mallory", .nonce = "someone else's"})}}.dump()));
  const auto before = requests();
  auto r = onboard::complete(paths(), *pending, LoginMethod::dev("mallory"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Login);
  EXPECT_TRUE(r.error().message().starts_with("login failed: the IdP returned an invalid token: ")) << r.error().message();
  // Other requests may be made before the login; what must not appear is the call that would hand
  // the token over.
  for (const auto& s : sent_since(before)) EXPECT_NE(s.path, "/v1/orgs/nonceco/verify");
  EXPECT_TRUE(onboarding_->registration("nonceco")->admins.empty());
  EXPECT_FALSE(std::filesystem::exists(paths().config_file));
}

TEST_F(Onboarding, FailedSessionPutsThePreviousConfigurationBack) {
  auto pending = onboard::register_(request("backco"));
  ASSERT_TRUE(pending) << pending.error().message();
  onboarding_->set_published("backco");
  Paths p = paths();
  std::filesystem::create_directories(p.config_file.parent_path());
  std::ofstream(p.config_file) << "previous = true\n";
  // The session's folder is a file, so the session cannot be written.
  std::ofstream(dir.path / "blocked") << "";
  // Just the session's path is moved. The configuration can still be written, so the failure comes
  // after the old one has been replaced.
  p.session_file = dir.path / "blocked" / "session.json";
  auto r = onboard::complete(p, *pending, LoginMethod::dev("alice"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io) << r.error().message();
  EXPECT_EQ(read_file(p.config_file), "previous = true\n");

  // With nothing there before, nothing is left behind.
  std::filesystem::remove(p.config_file);
  auto again = onboard::register_(request("backco2"));
  ASSERT_TRUE(again);
  onboarding_->set_published("backco2");
  // The session path is still blocked, and replace can be false because the configuration was
  // removed above.
  ASSERT_FALSE(onboard::complete(p, *again, LoginMethod::dev("alice"), false));
  EXPECT_FALSE(std::filesystem::exists(p.config_file));

  // A configuration that cannot be put back is told with the failure, not passed over.
  std::ofstream(p.config_file) << "previous = true\n";
  auto third = onboard::register_(request("backco3"));
  ASSERT_TRUE(third);
  onboarding_->set_published("backco3");
  // Used as a scope guard: the deleter ignores its pointer and clears the probe, also when an
  // ASSERT leaves the test early. &p merely serves as a non-null value, without which unique_ptr
  // would not call the deleter.
  const std::unique_ptr<void, void (*)(void*)> unprobed(&p, [](void*) { kyv_client::temp::set_probe(nullptr); });
  int writes = 0;  // the new configuration's, then the old one's
  const auto folder = p.config_file.parent_path();
  // The probe answers an errno to make a step fail, or 0 to let it go on. The count comes after
  // the step and folder tests, so files elsewhere don't move it. The new configuration's sync
  // makes writes 1 and passes; putting the old one back makes it 2 and gets EIO.
  kyv_client::temp::set_probe([&](kyv_client::temp::Step step, const std::filesystem::path& at) {
    return step == kyv_client::temp::Step::SyncFile && at.parent_path() == folder && ++writes == 2 ? EIO : 0;
  });
  auto unput = onboard::complete(p, *third, LoginMethod::dev("alice"), true);
  ASSERT_FALSE(unput);
  // Shows that the put-back was really tried, and that no further write to the folder followed.
  EXPECT_EQ(writes, 2);
  const auto& text = unput.error().message();
  EXPECT_NE(text.find(fmt::format("; the old configuration could not be put back in {}: ", p.config_file.string())),
            std::string::npos)
      << text;
  // The cause of the failed put-back closes the message, after the session's own failure and the
  // path of the configuration.
  EXPECT_TRUE(text.ends_with(kyv_client::IoError::from_errno(EIO).message())) << text;
}

}  // namespace
