/*
 * Runs the personal-account client through sign-up, signed calls, approvals, history, sign-out and
 * key backups against a double of the service and of the sign-in provider. The fixture's tests
 * share one World, so a changed password, name, file or provider list stays for the tests that
 * follow. Tests that replace, remove or fail a setup take a folder, a store and a login of their
 * own and leave Alice's and Bob's alone. To show that something was refused locally, a test notes
 * the length of the service's request log, makes the call and looks at what was added. The helper
 * and blob tests need no service, only a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>

#include "client_fixtures.hpp"
#include <fmt/format.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_crypto/backup.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_testing/cheap_backup.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kyv_client::Client;
using kyv_client::ClientConfig;
using kyv_client::ClientError;
using kyv_client::Paths;
using kyv_client::PresenceGate;
using kyv_client_test::kAlice;
using kyv_testing::MemoryStore;
using kyv_testing::ScriptedPresence;
using kyv_testing::ServerRequest;
namespace personal = kyv_client::personal;
namespace pp = kyv_protocol::personal;
using Action = kyv_protocol::endpoints::Action;
using Kind = ClientError::Kind;

// credentials() puts this password into every set it builds. One test changes Alice's password at
// the service, so the e-mail code test resets it to this value before it signs in.
constexpr std::string_view kAlicePassword = "quiet-lantern-orbit-57";

// A store that refuses the second write it is asked for.
class SecondWriteFails final : public kyv_client::SecretStore {
 public:
  // The inner store is shared, so the test can look into it after the sign-up that used this
  // wrapper has failed.
  explicit SecondWriteFails(std::shared_ptr<MemoryStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<kyv_base::SecretBytes>, ClientError> get(std::string_view n) override {
    return inner_->get(n);
  }
  std::expected<void, ClientError> set(std::string_view n, kyv_base::ByteView s) override {
    // The count goes up before the comparison, so call 1 is stored, call 2 is refused without
    // reaching the inner store, and later calls are stored again.
    if (++sets_ == 2) return std::unexpected(ClientError::other("writing the keychain: refused"));
    return inner_->set(n, s);
  }
  // Deletes are passed on and not counted, so a caller can take back its first entry after the
  // refusal.
  std::expected<void, ClientError> delete_(std::string_view n) override { return inner_->delete_(n); }

 private:
  std::shared_ptr<MemoryStore> inner_;
  int sets_ = 0;
};

// One service with its provider for the whole suite: the double signs its records with the
// max key, which is slow, so they are made once. Alice signs up by e-mail code, Bob through
// the provider.
class Personal : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the environment is set before the
  // doubles exist, and ps, made from svc and idp, goes before them. Keep that order when adding a
  // member.
  struct World {
    // Holds for as long as the World does. Tests of a company setup put their own ScopedEnv with
    // no value over it.
    kyv_client_test::ScopedEnv dev{"KYV_DEV", "1"};
    kyv_testing::ServiceDouble svc;
    kyv_testing::OidcProvider idp;
    std::unique_ptr<kyv_testing::PersonalService> ps;
    kyv_testing::TempDir dir;
    kyv_client::config::ServiceTarget target;
    std::shared_ptr<MemoryStore> alice_store = std::make_shared<MemoryStore>();
    std::shared_ptr<MemoryStore> bob_store = std::make_shared<MemoryStore>();
    // Empty when the sign-up failed, with the reason in the matching error string. A test must
    // assert on these before it calls alice() or bob(), which dereference them unchecked.
    std::optional<personal::SignedUp> alice, bob;
    std::string alice_error, bob_error;
    World() {
      // The service is started before its URL is read into target, so the URL is that of the
      // running double.
      svc.start();
      ps = std::make_unique<kyv_testing::PersonalService>(svc, idp);
      target = {svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()), true};
    }
  };
  // A pointer, so that the doubles live from SetUpTestSuite to TearDownTestSuite and not through
  // static initialization and exit.
  static inline World* world = nullptr;

  // Alice signs up by e-mail code (pasted with white space around it), Bob through the
  // provider; every test starts from there.
  static void sign_up_both() {
    // The last argument supplies a name, which the sign-up by e-mail carries and a plain sign-in
    // leaves out.
    auto creds = credentials(kAlice, kyv_protocol::email_account::CodePurpose::SignUp, true);
    // Sign-up succeeds only if this white space is dropped on the way, so each test that asserts
    // Alice exists covers that too.
    creds.code = "  " + creds.code + "\n";
    auto a = personal::sign_up_email(paths_in("alice"), world->alice_store, options(), std::move(creds));
    // A failure is kept as text instead of asserted here, so each test that needs the account can
    // fail with the reason.
    if (a) world->alice.emplace(std::move(*a));
    else world->alice_error = a.error().message();
    auto b = personal::sign_up(paths_in("bob"), world->bob_store, options(), kyv_client::LoginMethod::dev("bob"));
    if (b) world->bob.emplace(std::move(*b));
    else world->bob_error = b.error().message();
  }


  static void SetUpTestSuite() {
    world = new World();
    // This cannot move into World's constructor: the helpers it calls go through the world
    // pointer, which is still null until the constructor has returned.
    sign_up_both();
  }
  static void TearDownTestSuite() {
    delete world;
    // The helpers read this pointer, so it must not go on pointing at the deleted World.
    world = nullptr;
  }

  // Each name gets its own folder under the shared temporary one. The same name gives the same
  // path again, which is how tests sign up a second time over an existing setup.
  static Paths paths_in(std::string_view name) {
    return Paths::for_config(world->dir.path / std::string(name) / "config.toml");
  }
  // Returns fresh options on each call with only the target filled in; tests then set issuer, keys
  // or replace on their own copy.
  static personal::SignUpOptions options() {
    personal::SignUpOptions o;
    o.target = world->target;
    return o;
  }
  static personal::EmailCredentials credentials(std::string_view email, kyv_protocol::email_account::CodePurpose purpose,
                                                bool named) {
    // This sends a real request to the double, so it shows in the request log. A test that counts
    // requests has to allow for it.
    auto code = personal::request_email_code(world->target, email, purpose);
    // The check does not stop the function: after a failure the credentials still come back,
    // without a challenge, and the caller's own step fails. The message is evaluated only on
    // failure, so error() is not touched when a code is there.
    EXPECT_TRUE(code) << code.error().message();
    personal::EmailCredentials c;
    c.email = std::string(email);
    c.password = kyv_base::SecretText(kAlicePassword);
    // The code is read from the double in place of a mailbox. With none there it is empty.
    c.code = world->ps->code_for(email).value_or("");
    if (named) c.name = std::pair<std::string, std::string>("Alice", "Archer");
    if (code) c.challenge = code->challenge;
    return c;
  }
  static const Client& alice() { return world->alice->client; }
  static const Client& bob() { return world->bob->client; }
  // The requests the service received since `from`.
  static std::vector<ServerRequest> since(std::size_t from) {
    // This is a copy of the log, so the two iterators below stay valid and belong to the same
    // vector.
    auto all = world->svc.service_requests();
    // The start is clamped to the log's length: with 5 requests logged, a start of 3 gives the
    // last two and a start of 9 gives an empty list, not an inverted range.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  static std::size_t seen() { return world->svc.service_requests().size(); }
  static Client with_gate(const Client& c, std::shared_ptr<ScriptedPresence> prompt) {
    // Works on a copy, so the suite's client keeps its own gate. Tests keep the prompt they passed
    // in and read from it what was asked and how often.
    return Client(c).with_presence(PresenceGate::new_(std::move(prompt), 15min));
  }
};

// Checks the state the other tests build on: the account as returned, the key the service holds,
// the keychain entries and the saved configuration must all name the same account and keys.
TEST_F(Personal, TwoAccountsSignUpByEmailCodeAndThroughTheProvider) {
  ASSERT_TRUE(world->alice) << world->alice_error;
  ASSERT_TRUE(world->bob) << world->bob_error;
  const Paths pa = paths_in("alice");
  const personal::AccountInfo& a = world->alice->info;
  EXPECT_TRUE(a.account.starts_with("u."));
  EXPECT_EQ(a.email, kAlice);
  EXPECT_EQ(a.provider, "Email");
  EXPECT_EQ(a.issuer, "kyv:email");
  EXPECT_EQ(world->ps->device_key_id(a.account), a.signing_key_id);
  // A sign-up makes exactly two entries. The tests that fail the second write or count what is
  // left rely on this number.
  EXPECT_EQ(world->alice_store->size(), 2u);
  auto saved = ClientConfig::load(pa.config_file);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->account);
  EXPECT_EQ(saved->org_id, a.account);
  EXPECT_EQ(saved->idp_issuer, "kyv:email");
  // The configuration holds no signing key, only a reference to its keychain entry, named by
  // account and key id with a slash between. Other tests look entries up by the same form.
  EXPECT_EQ(saved->account->signing_key, "keychain:" + a.account + "/" + a.signing_key_id);
  EXPECT_EQ(saved->account->kem_key, a.kem_key_id);
  struct stat st{};
  ASSERT_EQ(::stat(pa.config_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string json = a.to_json();
  // Comparing text fixes the order of the keys as well as their values. The text is checked in two
  // pieces because the creation time between them differs from run to run.
  EXPECT_TRUE(json.starts_with(R"({"account":")" + a.account + R"(","email":"alice@example.org","provider":"Email",)"
                               R"("issuer":"kyv:email","created_at":)"))
      << json;
  EXPECT_NE(json.find(R"(,"signing_key_id":")" + a.signing_key_id + R"(","kem_key_id":")"), std::string::npos);

  const personal::AccountInfo& b = world->bob->info;
  EXPECT_EQ(b.provider, kyv_testing::PersonalService::kProviderName);
  EXPECT_EQ(b.issuer, world->idp.issuer());
  // The provider double gives this address whatever the dev login is called; the backup test gets
  // the same one for another login.
  EXPECT_EQ(b.email, "user@example.org");
  EXPECT_NE(b.account, a.account);
  EXPECT_EQ(world->bob_store->size(), 2u);

  // A second sign-up over an existing configuration is refused before anything is asked.
  const std::size_t before = seen();
  // The login is one that works and the folder is Alice's, so the file already there is the only
  // ground for refusal. The options leave replace unset.
  auto again = personal::sign_up(pa, world->alice_store, options(), kyv_client::LoginMethod::dev("bob"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "configuration error: " + pa.config_file.string() + " exists; sign out first");
  EXPECT_EQ(seen(), before);
}

// Leaves its mark on the shared World: Alice gets another first name and password, and Bob one
// received file. A later test must not assume the values from sign-up.
TEST_F(Personal, SignedCallsAgainstTheService) {
  ASSERT_TRUE(world->alice && world->bob) << world->alice_error << world->bob_error;
  std::size_t from = seen();
  auto me = alice().account();
  ASSERT_TRUE(me) << me.error().message();
  // Compares the whole record, so what the service answers now must agree in each field with what
  // sign-up returned.
  EXPECT_EQ(*me, world->alice->info);
  auto name = alice().account_name();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(name->first_name, "Alice");
  // GETs carry no body and no Content-Type, and all five signed headers.
  for (const auto& r : since(from)) {
    // The log since the mark holds the two reads above. Each must meet the same rules, whatever
    // its path.
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.header("content-type"));
    EXPECT_EQ(r.header("kyv-account"), world->alice->info.account);
    EXPECT_EQ(r.header("kyv-key-id"), world->alice->info.signing_key_id);
    for (auto h : {"kyv-time", "kyv-nonce", "kyv-signature"}) EXPECT_TRUE(r.header(h)) << h;
  }

  auto set = alice().set_account_name("  Alicia ", "\tArcher");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->first_name, "Alicia");
  // The log length less one is the index of the newest request, so element 0 here is the name
  // change. The body shows the names already trimmed, so the client trims before it sends.
  EXPECT_EQ(since(seen() - 1)[0].body, R"({"first_name":"Alicia","last_name":"Archer"})");
  from = seen();
  // 65 letters is one over the limit of 64. The unchanged log length below shows that the client
  // refuses this itself.
  auto long_name = alice().set_account_name(std::string(65, 'a'), "Archer");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "names are 1 to 64 characters, without @, < or >");
  EXPECT_EQ(seen(), from);

  // A weak password fails before the prompt; a strong one is confirmed and reaches the service.
  auto prompt = std::make_shared<ScriptedPresence>();
  const Client gated = with_gate(alice(), prompt);
  auto weak = gated.change_password(kAlicePassword, "password1");
  ASSERT_FALSE(weak);
  EXPECT_TRUE(weak.error().message().starts_with("choose a stronger password: ")) << weak.error().message();
  // No prompt was shown, so the user is not asked to confirm a change that cannot go through.
  EXPECT_EQ(prompt->prompts(), 0u);
  ASSERT_TRUE(gated.change_password(kAlicePassword, "violet-harbor-tunnel-93"));
  EXPECT_EQ(prompt->reasons.back(), "change your password");
  EXPECT_TRUE(world->ps->has_password(world->alice->info.account, "violet-harbor-tunnel-93"));

  // A sent file's status and rules; Bob sees it among his received files.
  const personal::Id16 file = kyv_base::random_array<16>();
  world->ps->add_sent_file(world->alice->info.account, file, pp::FileRules{.require_approval = true},
                           {world->bob->info.account});
  // A file is named by its id in hex, of either case, or by its path.
  const std::string target = kyv_base::hex_encode(file);
  std::string upper = target;
  // toupper is undefined for a negative value other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto status = alice().file_status(target);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->rules.require_approval);
  pp::UpdateFileRequest update;
  update.require_approval = false;
  // The confirmed password change left the gate open. Without locking it the update would go
  // through unasked, and the last reason would still be the one for the password.
  gated.presence()->lock();
  auto updated = gated.update_file(upper, update);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_FALSE(updated->rules.require_approval);
  EXPECT_EQ(prompt->reasons.back(), "change who can open your file");
  auto theirs = bob().history();
  ASSERT_TRUE(theirs) << theirs.error().message();
  // Holds only while no earlier test has sent Bob a file on the shared service.
  ASSERT_EQ(theirs->received.size(), 1u);
  EXPECT_EQ(theirs->received[0].artifact_id, file);
  auto not_theirs = bob().file_status(target);
  ASSERT_FALSE(not_theirs);
  // Receiving a file does not entitle Bob to its status, which he asks for with the very id that
  // worked for Alice.
  EXPECT_EQ(not_theirs.error().kind(), Kind::Denied);

  // Keeping a copy: GET the state, POST the request, neither with a body.
  world->svc.allow_share_requests(file);
  auto share = bob().share_status(target);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(share->state, pp::ShareState::NotRequested);
  auto bob_prompt = std::make_shared<ScriptedPresence>();
  // The mark is taken after the status read, so the list checked below holds the POST alone.
  from = seen();
  auto asked = with_gate(bob(), bob_prompt).request_share(target);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->state, pp::ShareState::Pending);
  // Compares the full list, so a second prompt for the same request would fail here too.
  EXPECT_EQ(bob_prompt->reasons, std::vector<std::string>{"ask to keep a file"});
  const auto post = since(from);
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].method, "POST");
  EXPECT_TRUE(post[0].body.empty());
  EXPECT_FALSE(post[0].header("content-type"));
}

TEST_F(Personal, DecideIsAClosedChoiceOnA32DigitId) {
  ASSERT_TRUE(world->alice) << world->alice_error << world->bob_error;
  const personal::Id16 file = kyv_base::random_array<16>();
  world->svc.require_approval(file, std::string(kAlice));
  std::optional<personal::Id16> request;
  // The double makes up the request id, so it is found by the file it belongs to. The file id is
  // random, so approvals from other tests do not match.
  for (const auto& a : world->svc.approvals())
    if (a.artifact_id == file) request = a.request_id;
  ASSERT_TRUE(request);
  std::string upper = kyv_base::hex_encode(*request);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::size_t from = seen();
  // One case for each way to miss the form: 31 digits, 33 digits, and 32 characters of which the
  // last is not a hex digit.
  for (const std::string& bad : {upper.substr(1), upper + "0", std::string(31, 'a') + "g"}) {
    auto r = alice().decide(bad, Action::Decline);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "configuration error: IDs are 32 hex characters");
  }
  EXPECT_EQ(seen(), from);

  // Spaces and capitals are accepted here, but the target checked below has the id in lower case:
  // the client parses the id and writes it out anew instead of passing the text on.
  auto declined = alice().decide("  " + upper + " ", Action::Decline);
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_EQ(declined->artifact_id, file);
  const auto sent = since(from);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/me/requests/" + kyv_base::hex_encode(*request) + "/decline");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_FALSE(sent[0].header("content-type"));
  bool recorded = false;
  // Other tests may leave approvals on the shared service, so the loop looks for one declined
  // entry for this file and ignores the rest.
  for (const auto& a : world->svc.approvals()) recorded = recorded || (a.artifact_id == file && a.declined);
  EXPECT_TRUE(recorded);

  // Approving asks for presence first; this request is decided already, so the service's
  // own message comes back.
  auto prompt = std::make_shared<ScriptedPresence>();
  // The id is valid and the prompt confirms, so the refusal can only come from the service. A
  // check made locally first would show up as a missing prompt or request.
  auto twice = with_gate(alice(), prompt).approve(upper);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), Kind::Invalid);
  EXPECT_EQ(twice.error().message(), "already decided");
  EXPECT_EQ(prompt->reasons, std::vector<std::string>{"approve a request about your file"});
  // The log since the mark now holds the decline and this approval, so the last entry is the one
  // to look at.
  EXPECT_EQ(since(from).back().target, "/v1/me/requests/" + kyv_base::hex_encode(*request) + "/approve");
}

TEST_F(Personal, FailedAnswersConvertByTheirStatusAndBody) {
  ASSERT_TRUE(world->alice) << world->alice_error << world->bob_error;
  using kyv_testing::Reply;
  using kyv_testing::ServiceDouble;
  // An empty message means that only the kind is compared.
  struct Case {
    Reply reply;
    Kind kind;
    std::string message;
  };
  // The 404 case must show the client's own wording for the reason, never the text the service
  // sent along, while the 409 case passes the service's text on. Bodies that are not the service's
  // error record add nothing, so only the status is reported.
  const Case cases[] = {
      {ServiceDouble::error_body(404, "not_authorized", "hidden detail"), Kind::Denied,
       ClientError::denied(kyv_protocol::types::DenyReason::NotAuthorized).message()},
      {ServiceDouble::error_body(409, "invalid_request", "try again later"), Kind::Invalid, "try again later"},
      {Reply::text(502, "<html>bad gateway</html>"), Kind::Unavailable, "KYV service unavailable: HTTP 502"},
      {Reply::text(418, "teapot"), Kind::Other, "unexpected HTTP status 418"},
      {ServiceDouble::error_body(503, "unavailable"), Kind::Unavailable,
       "KYV service unavailable: service reported unavailable"},
      {Reply::json("{\"sent\":[]}"), Kind::Other, ""},  // 2xx that is not the record
  };
  for (const auto& c : cases) {
    world->svc.fail("/v1/me/history", c.reply);
    auto r = alice().history();
    // Cleared before the assertions: a failed ASSERT leaves the test at once, and the planted
    // reply would then answer for the tests that follow.
    world->svc.clear_failures();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // A company setup has no device.
  kyv_client_test::ScopedEnv no_dev("KYV_DEV", std::nullopt);
  // The variable stays unset to the end of the test, so nothing that needs the development service
  // may be added below.
  auto company = Client::with_config(paths_in("company"), kyv_client_test::company_config());
  ASSERT_TRUE(company) << company.error().message();
  auto no_device = company->history();
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().message(), "configuration error: this is a company setup, not a personal account");
}

// Alice's history as the service writes it (every key, absent values null): `sent` files to
// `recipients` people each, `received` files from Bob.
pp::History long_history(const std::string& alice, const std::string& bob, std::size_t sent, std::size_t recipients,
                         std::size_t received) {
  pp::History h;
  // Times go up by one second per file, so no two sent files share one.
  for (std::size_t i = 0; i < sent; ++i) {
    pp::FileStatus f{.artifact_id = kyv_base::random_array<16>(),
                     .sender = alice,
                     .sender_email = std::string(kAlice),
                     .created_at = 1'790'000'000 + std::int64_t(i),
                     .rules = {.require_approval = true, .one_time = true}};
    // The recipients all carry Bob's account and differ only in address. Requested and opened
    // times are 60 and 120 seconds after the file's creation, the same steps the received files
    // below use.
    for (std::size_t r = 0; r < recipients; ++r)
      f.recipients.push_back({.account = bob, .email = fmt::format("person{}@example.org", r), .state = pp::RecipientState::Opened,
                              .requested_at = f.created_at + 60, .opened_at = f.created_at + 120});
    h.sent.push_back(std::move(f));
  }
  // File i is created at 1,790,000,000 + i and opened 120 seconds later, so for i = 999 the times
  // are 1,790,000,999 and 1,790,001,119.
  for (std::size_t i = 0; i < received; ++i)
    h.received.push_back({.artifact_id = kyv_base::random_array<16>(),
                          .sender = bob,
                          .sender_email = "bob@example.org",
                          .created_at = 1'790'000'000 + std::int64_t(i),
                          .state = pp::RecipientState::Opened,
                          .requested_at = 1'790'000'060 + std::int64_t(i),
                          .opened_at = 1'790'000'120 + std::int64_t(i)});
  return h;
}

// Checks the limits on a history answer from both sides: many values within the size cap, then
// sizes just at and just over it.
TEST_F(Personal, LongHistoryIsReadAndOneOverItsCapIsTooLongToShow) {
  ASSERT_TRUE(world->alice && world->bob) << world->alice_error << world->bob_error;
  using kyv_protocol::client::kHistoryBodyLimit;
  using kyv_testing::Reply;
  // More values than any other answer may hold: 2,500 files sent to 15 people each and 1,000
  // received hold about 270,000.
  const pp::History h = long_history(world->alice->info.account, world->bob->info.account, 2'500, 15, 1'000);
  // fail() puts any reply in place of the service's own, here a good one. The history so never has
  // to exist on the double: 2,500 times 15 makes 37,500 recipient records alone.
  world->svc.fail("/v1/me/history", Reply::json(kyv_base::json::to_text(h)));
  auto read = alice().history();
  world->svc.clear_failures();
  ASSERT_TRUE(read) << read.error().message();
  // EXPECT_EQ would print both histories on a mismatch, so only the result of the comparison is
  // handed to the macro.
  EXPECT_TRUE(*read == h);

  // Longer than any other answer may be, up to its own cap exactly, it is read (this filler is
  // no history); one byte over, it is refused unread, its length announced or not. A failing
  // status keeps its own meaning.
  struct Over {
    const char* what;
    Reply reply;
    Kind kind;
    std::string message;
    bool whole;  // the message entire, or how it starts
  };
  // The message goes on with the request's URL, which depends on the running double, so the cases
  // using it compare only the beginning.
  const std::string unreadable = "invalid response: error decoding response body for url (";
  const std::string too_long = "Your history is too long to show here.";
  // The error tells how far the client got: a decoding error means the body was taken in and found
  // to be no history, the other message that it was given up for its length. At the cap and one
  // byte over it must therefore differ. The last argument of streamed() says whether the length is
  // announced.
  const Over over[] = {
      {"over the common cap", Reply::streamed(kyv_protocol::client::kDefaultBodyLimit + 1, 200, true), Kind::Other,
       unreadable, false},
      {"at its cap", Reply::streamed(kHistoryBodyLimit, 200, true), Kind::Other, unreadable, false},
      {"one byte over", Reply::streamed(kHistoryBodyLimit + 1, 200, true), Kind::Other, too_long, true},
      {"one byte over, unannounced", Reply::streamed(kHistoryBodyLimit + 1, 200, false), Kind::Other, too_long, true},
      {"a failing status", Reply::streamed(kHistoryBodyLimit + 1, 500, true), Kind::Unavailable,
       "KYV service unavailable: HTTP 500", false},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.what);
    world->svc.fail("/v1/me/history", c.reply);
    auto r = alice().history();
    // As in the test of failed answers, the reply is taken away before an ASSERT can leave the
    // loop.
    world->svc.clear_failures();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (c.whole)
      EXPECT_EQ(r.error().message(), c.message);
    else
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

// Signing up writes two keychain entries and then the configuration. Each part stops it at a later
// point, and what was written before that point must be gone.
TEST_F(Personal, SaveAccountLeavesNoEntryBehindWhenItFails) {
  // An answered id that is not a personal account id names no keychain entry.
  int n = 0;
  // The first lacks the u. prefix, the second has a capital letter, the third begins with a path
  // step. The id becomes part of an entry's name, so it has to be checked before the first write.
  for (const std::string bad : {"acme", "u.Upper", "../u.x"}) {
    const Paths p = paths_in("bad-id");
    auto store = std::make_shared<MemoryStore>();
    world->ps->answer_account_id(bad);
    // Each pass signs in as someone else (carol0, carol1, carol2), so no pass can fail because an
    // earlier one already made the account.
    auto r = personal::sign_up(p, store, options(), kyv_client::LoginMethod::dev(fmt::format("carol{}", n++)));
    ASSERT_FALSE(r) << bad;
    // Counts the writes tried, not the entries left: a write that was undone afterwards would
    // still fail this check.
    EXPECT_EQ(store->sets, 0) << bad;
    EXPECT_FALSE(std::filesystem::exists(p.config_file));
  }
  // The second keychain write fails: the first entry goes again.
  {
    const Paths p = paths_in("second-write");
    auto inner = std::make_shared<MemoryStore>();
    auto r = personal::sign_up(p, std::make_shared<SecondWriteFails>(inner), options(),
                               kyv_client::LoginMethod::dev("dave"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "writing the keychain: refused");
    // The first entry did reach this store through the wrapper, so an empty store means that it
    // was deleted again.
    EXPECT_EQ(inner->size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(p.config_file));
  }
  // The configuration cannot be written: both entries go.
  {
    // The unnamed stream is closed at the end of the statement, so a plain file stands where the
    // configuration's folder would have to be made.
    std::ofstream(world->dir.path / "blocker") << "a file where the folder would be";
    const Paths p = Paths::for_config(world->dir.path / "blocker" / "config.toml");
    auto store = std::make_shared<MemoryStore>();
    auto r = personal::sign_up(p, store, options(), kyv_client::LoginMethod::dev("erin"));
    ASSERT_FALSE(r);
    // Both writes must have happened. Without this line, a sign-up that failed before it reached
    // the keychain would pass the next check as well.
    EXPECT_EQ(store->sets, 2);
    EXPECT_EQ(store->size(), 0u);
  }
}

TEST_F(Personal, ReplacingAPersonalSetupRemovesTheOldEntriesOnlyOnceTheNewOneStands) {
  const Paths p = paths_in("frank");
  auto store = std::make_shared<MemoryStore>();
  // Frank has a store and folder of his own, because the replacement deletes keys that the shared
  // accounts could not do without.
  auto first = personal::sign_up(p, store, options(), kyv_client::LoginMethod::dev("frank"));
  ASSERT_TRUE(first) << first.error().message();
  // Without replace: refused, nothing touched. With replace and the keys reset: the new pair
  // stays, the old pair goes.
  auto o = options();
  o.keys = personal::KeyChoice::reset();
  o.replace = true;
  auto second = personal::sign_up(p, store, std::move(o), kyv_client::LoginMethod::dev("frank"));
  ASSERT_TRUE(second) << second.error().message();
  // The same login leads to the same account, so only the keys change. That makes the entry names
  // differ in the part after the slash, and old and new pair can stand side by side until the old
  // one is removed.
  EXPECT_EQ(second->info.account, first->info.account);
  EXPECT_NE(second->info.signing_key_id, first->info.signing_key_id);
  EXPECT_EQ(store->size(), 2u);
  EXPECT_TRUE(store->raw(second->info.account + "/" + second->info.signing_key_id));
  EXPECT_FALSE(store->raw(first->info.account + "/" + first->info.signing_key_id));
  // New keys without reset for an account that has keys: the service's refusal.
  auto third_options = options();
  third_options.replace = true;
  // Replace only permits writing over the local setup; it does not let new keys take the place of
  // those the service holds. The refusal must leave the pair from the second sign-up in place.
  auto third = personal::sign_up(p, store, std::move(third_options), kyv_client::LoginMethod::dev("frank"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), Kind::AccountExists);
  EXPECT_EQ(store->size(), 2u);
}

TEST_F(Personal, SignOutAsksFirstThenRemovesBothEntriesAndTheConfiguration) {
  const Paths p = paths_in("grace");
  auto store = std::make_shared<MemoryStore>();
  auto up = personal::sign_up(p, store, options(), kyv_client::LoginMethod::dev("grace"));
  ASSERT_TRUE(up) << up.error().message();
  auto prompt = std::make_shared<ScriptedPresence>();
  const Client gated = with_gate(up->client, prompt);
  // Only the first request for presence gets this answer. Once it is used up the prompt confirms,
  // which lets the second sign-out succeed.
  prompt->answers.push_back(std::unexpected(ClientError::not_confirmed()));
  auto refused = gated.sign_out();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotConfirmed);
  // Nothing may be removed before the answer is in, since the keys could not be brought back
  // without a backup.
  EXPECT_EQ(store->size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(p.config_file));

  ASSERT_TRUE(gated.sign_out());
  EXPECT_EQ(prompt->reasons, (std::vector<std::string>{"remove your keys from this computer",
                                                       "remove your keys from this computer"}));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(p.config_file));
  // Forced: an unlocked gate asks again; a missing file is no error.
  ASSERT_TRUE(gated.sign_out());
  // One prompt each for the refused, the successful and the repeated sign-out. The repeat finds
  // neither entries nor a configuration and still succeeds.
  EXPECT_EQ(prompt->prompts(), 3u);

  kyv_client_test::ScopedEnv no_dev("KYV_DEV", std::nullopt);
  auto company = Client::with_config(paths_in("company"), kyv_client_test::company_config());
  ASSERT_TRUE(company);
  // The new gate wraps the same prompt, so the count carries on from 3.
  auto c = with_gate(*company, prompt).sign_out();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "configuration error: this is a company setup, not a personal account");
  // The prompt comes before the check for a personal account, so this refused call is counted too.
  EXPECT_EQ(prompt->prompts(), 4u);
}

// The development service's long history: made-up files up to the counts asked, every one in
// the account's history, and the same history after the files travel as lines, or inside the
// snapshot as earlier saves kept them, and back.
TEST_F(Personal, AGeneratedHistoryComesBackFromEitherFormOfSave) {
  // The account is Ivy's own, since filling Bob's or Alice's history would upset the counts in
  // other tests.
  auto up = personal::sign_up_email(paths_in("ivy"), std::make_shared<MemoryStore>(), options(),
                                    credentials("ivy@example.org", kyv_protocol::email_account::CodePurpose::SignUp, true));
  ASSERT_TRUE(up) << up.error().message();
  auto& ps = *world->ps;
  ASSERT_TRUE(ps.fill_history(up->info.email, 30, 20));
  // The counts are totals to reach, not numbers to add. The repeat must leave 30 and 20, where
  // adding would make 60 and 40.
  ASSERT_TRUE(ps.fill_history(up->info.email, 30, 20));
  EXPECT_EQ(ps.fill_history("nobody@example.org", 1, 1).error(),
            "no account has the address nobody@example.org: sign up first");
  auto before = up->client.history();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->sent.size(), 30u);
  EXPECT_EQ(before->received.size(), 20u);
  EXPECT_TRUE(std::ranges::all_of(before->received, [](const auto& f) { return f.sender_email.has_value(); }));

  const std::string lines = ps.sent_lines();
  nlohmann::json earlier = ps.snapshot();
  earlier["sent"] = nlohmann::json::array();
  // Takes the text line by line: in "a\nb\n" the ends are found at 1 and 3, the starts are 0 and
  // 2, and the search from 4 finds nothing and stops. A last piece without a line break would be
  // left out, so each line must end with one.
  for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
    earlier["sent"].push_back(nlohmann::json::parse(lines.substr(at, end - at)));
  // The sent files are given once as lines beside the snapshot and once inside it with empty text.
  // The second restore runs on top of the first and must give the same history again.
  for (const auto& [saved, text] : {std::pair{ps.snapshot(), lines}, std::pair{earlier, std::string()}}) {
    ASSERT_TRUE(ps.restore(saved, text));
    auto after = up->client.history();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, *before);
  }
  // The good lines come first and the bad one last, so a restore that applied lines as it read
  // them would already have changed the state by the time it failed.
  auto bad = ps.restore(ps.snapshot(), lines + "{}\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("saved state: a sent file: ")) << bad.error();
  auto kept = up->client.history();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, *before);
}

TEST_F(Personal, ProvidersAndSignInChecks) {
  world->svc.set_personal_idps({{"Test ID", world->idp.issuer(), "kyv-desktop", "s3cret"}});
  auto list = personal::providers(world->target);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].issuer, world->idp.issuer());
  // The service was given a secret for this provider, but the list a client reads must not contain
  // it.
  EXPECT_FALSE((*list)[0].client_secret);
  world->svc.set_personal_idps({{"Test ID", world->idp.issuer(), "kyv-desktop", std::nullopt}});

  std::string upper = world->idp.issuer();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto o = options();
  // Only the case differs from the offered issuer, and that is enough to be refused: issuers are
  // compared exactly.
  o.issuer = upper;
  auto r = personal::sign_up(paths_in("helen"), std::make_shared<MemoryStore>(), std::move(o),
                             kyv_client::LoginMethod::dev("helen"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: the service doesn't offer this sign-in provider");

  auto http = kyv_protocol::client::ManagedClient::new_(false);
  ASSERT_TRUE(http);
  // The false stands for a service that is not a development one. Called directly, because the
  // World's target is one and would accept the dev login.
  auto dev = personal::authenticator(*http, pp::PersonalIdp{"x", "https://idp.example", "c", std::nullopt}, false,
                                     kyv_client::LoginMethod::dev("h"));
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "configuration error: dev sign-in is only available with a development service");

  // A weak new password is refused before anything is sent.
  const std::size_t from = seen();
  // The empty challenge and made-up code do not matter, because the new password is judged before
  // either is used.
  auto weak = personal::reset_password(world->target, kAlice, {}, "123456", "alice123");
  ASSERT_FALSE(weak);
  EXPECT_TRUE(weak.error().message().starts_with("choose a stronger password: "));
  EXPECT_EQ(seen(), from);
}

TEST_F(Personal, EmailCodesResetThePasswordAndSignIn) {
  ASSERT_TRUE(world->alice) << world->alice_error << world->bob_error;
  auto code = personal::request_email_code(world->target, kAlice, kyv_protocol::email_account::CodePurpose::ResetPassword);
  ASSERT_TRUE(code) << code.error().message();
  // Puts back the password that credentials() uses, whatever an earlier test changed it to. The
  // sign-in below depends on it.
  ASSERT_TRUE(personal::reset_password(world->target, kAlice, code->challenge, *world->ps->code_for(kAlice),
                                       std::string(kAlicePassword)));
  // Signing in (no name) with the same keys restored from nowhere would be new keys: the
  // service refuses them as keys of another device.
  auto creds = credentials(kAlice, kyv_protocol::email_account::CodePurpose::SignIn, false);
  auto o = options();
  auto store = std::make_shared<MemoryStore>();
  // The folder is new and the options ask for neither replace nor restore, so the existing
  // configuration plays no part and the refusal is about the account's keys.
  auto r = personal::sign_up_email(paths_in("alice-2"), store, std::move(o), std::move(creds));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::AccountExists);
  EXPECT_EQ(store->sets, 0);

  // Keys of a backup made for another address are refused before the service is asked.
  auto foreign = personal::DeviceKeys::generate();
  foreign.account = "u.someone";
  foreign.email = "someone@example.org";
  auto restore = options();
  restore.keys = personal::KeyChoice::restore(std::move(foreign));
  const std::size_t from = seen();
  auto refused = personal::sign_up_email(paths_in("alice-3"), store, std::move(restore),
                                         credentials(kAlice, kyv_protocol::email_account::CodePurpose::SignIn, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this backup belongs to someone@example.org, not to alice@example.org");
  // An empty log cannot be expected here: the credentials in the call above ask for a code after
  // the mark was taken. What must be missing is the request that would sign in with the keys.
  for (const auto& req : since(from)) EXPECT_NE(req.path, "/v1/accounts/email");
  EXPECT_EQ(store->sets, 0);
}

// A name is found by exact match. With a slash at the end the issuer is unknown and comes back as
// it was given.
TEST(PersonalHelpers, ProviderNamesAndIds) {
  EXPECT_EQ(personal::provider_name("https://accounts.google.com"), "Google");
  EXPECT_EQ(personal::provider_name("https://accounts.google.com/"), "https://accounts.google.com/");
  EXPECT_EQ(personal::provider_name("kyv:email"), "Email");
  EXPECT_EQ(personal::provider_name(""), "");
  auto id = personal::parse_hex_id(" 00112233445566778899AABBCCDDEEFF\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(kyv_base::hex_encode(*id), "00112233445566778899aabbccddeeff");
}

// An existing file is kept as it is, and the folder must end up with that one file, so a temporary
// left by either attempt would be counted.
TEST(PersonalHelpers, WritePrivateNeverReplacesAndLeavesNoTemporary) {
  kyv_testing::TempDir dir;
  const auto p = dir.path / "keys.bak";
  ASSERT_TRUE(personal::write_private(p, kyv_base::as_bytes("first")));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = personal::write_private(p, kyv_base::as_bytes("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::OutputExists);
  EXPECT_EQ(kyv_client_test::read_file(p), "first");
  EXPECT_EQ(dir.entries(), 1u);
  // A missing parent folder is reported and not created, with a kind that callers can tell from
  // the one for an existing file.
  auto missing = personal::write_private(dir.path / "no-such-folder" / "x", kyv_base::as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

// ---- Recovery backups

// Backup blobs of chosen bodies, sealed cheaply (the reader takes the blob's own cost).
using kyv_testing::cheap_backup;
using kyv_testing::kem_hex;
using kyv_testing::signing_hex;

// Seals each body properly, so the password always opens it and only the parsing of what is inside
// decides the result.
TEST(PersonalBackup, BodiesTheReaderRefusesOrTakes) {
  kyv_testing::TempDir dir;
  const auto keys = personal::DeviceKeys::generate();
  const std::string sig = signing_hex(keys.signing), kem = kem_hex(keys.kem);
  // Good hex of a real signing key, but from the keys of suite 1. The case that uses it must fail,
  // so being readable as a key is not enough.
  const std::string small_sig = signing_hex(kyv_testing::suite_keys(1).sender);
  // Leaves the closing brace off, so a case can add further fields before it closes the object.
  // Doubled braces are how fmt writes a single one.
  const auto fields = [&](std::string_view v, std::string_view s, std::string_view k) {
    return fmt::format(R"({{"v":{},"account":"u.a","email":"a@example.org","signing":"{}","kem":"{}")", v, s, k);
  };
  struct Case {
    std::string body;
    bool ok;
  };
  // Versions 1 and 2 are taken, and so is an array with the values in field order. Refused are an
  // extra, repeated or missing field, hex that is cut short, too long or not hex, a key of another
  // suite, an array one value short, and text that is not JSON.
  const Case cases[] = {
      {fields("1", sig, kem) + "}", true},
      {fields("2", sig, kem) + "}", true},
      {fmt::format(R"([1,"u.a","a@example.org","{}","{}"])", sig, kem), true},
      {fields("1", sig, kem) + R"(,"extra":1})", false},
      {fields("1", sig, kem) + R"(,"kem":")" + kem + "\"}", false},
      {fmt::format(R"({{"v":1,"account":"u.a","signing":"{}","kem":"{}"}})", sig, kem), false},
      {fields("1", sig.substr(1), kem) + "}", false},
      {fields("1", sig, kem.substr(0, 64)) + "}", false},
      {fields("1", sig, kem + "00") + "}", false},
      {fields("1", small_sig, kem) + "}", false},
      {fields("1", "zz" + sig.substr(2), kem) + "}", false},
      {fmt::format(R"([1,"u.a","a@example.org","{}"])", sig), false},
      {"not json", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto p = dir.path / fmt::format("b{}", n++);
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before it is read.
    std::ofstream(p, std::ios::binary) << cheap_backup(c.body, "a long recovery phrase");
    auto r = personal::read_backup(p, "a long recovery phrase");
    if (c.ok) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->account, "u.a");
      EXPECT_EQ(r->email, "a@example.org");
      // Comparing key ids shows that the secret halves came back as the pair they were, since each
      // id is taken from the public key of the restored one.
      EXPECT_EQ(r->signing.verifying_key().key_id(), keys.signing.verifying_key().key_id());
      EXPECT_EQ(r->kem.public_key().key_id(), keys.kem.public_key().key_id());
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), "this backup is damaged") << c.body;
    }
  }
  // Not a backup at all, and a wrong password: one message.
  const auto junk = dir.path / "junk";
  // Has the first seven letters of a backup but a space where a real one has a zero byte.
  std::ofstream(junk) << "KYVBAK1 but not really";
  // The file b0 was written by the loop from its first case, a body that is accepted. Keep a good
  // case in first place.
  const auto good = dir.path / "b0";
  for (const auto& [path, password] : {std::pair{junk, "a long recovery phrase"}, std::pair{good, "another phrase"}}) {
    auto r = personal::read_backup(path, password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wrong recovery password, or not an KYV backup");
  }
  auto missing = personal::read_backup(dir.path / "none", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

TEST_F(Personal, BackupRoundTripsAndRestoresOnlyItsOwnAccount) {
  ASSERT_TRUE(world->alice && world->bob) << world->alice_error << world->bob_error;
  kyv_testing::TempDir dir;
  const auto p = dir.path / "alice.kyvbak";
  auto prompt = std::make_shared<ScriptedPresence>();
  const Client gated = with_gate(alice(), prompt);

  // Nine characters, one under the minimum, and refused before the user is asked for presence.
  auto short_pw = gated.save_backup(p, "123456789");
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().message(), "configuration error: use a recovery password of at least 10 characters");
  EXPECT_EQ(prompt->prompts(), 0u);

  // Ten characters of two bytes each: long enough. The real cost, once.
  const std::string password = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  ASSERT_TRUE(gated.save_backup(p, password));
  EXPECT_EQ(prompt->reasons, std::vector<std::string>{"save a backup of your keys"});
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.entries(), 1u);
  const std::string blob = kyv_client_test::read_file(p);
  // The length is given because the eighth byte is zero: built from the literal alone, the string
  // would end after seven.
  EXPECT_TRUE(blob.starts_with(std::string("KYVBAK1\0", 8)));

  auto keys = personal::read_backup(p, password);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->account, world->alice->info.account);
  EXPECT_EQ(keys->email, kAlice);
  EXPECT_EQ(kyv_base::hex_encode(keys->signing.verifying_key().key_id()), world->alice->info.signing_key_id);
  EXPECT_EQ(kyv_base::hex_encode(keys->kem.public_key().key_id()), world->alice->info.kem_key_id);
  // Restoring Alice's keys for someone who signs in as another address fails before the
  // service is asked to take them, and before any entry or file is written.
  auto o = options();
  // The keys are moved into the options, so they must not be read after this line; the checks on
  // them stand above it.
  o.keys = personal::KeyChoice::restore(std::move(*keys));
  auto store = std::make_shared<MemoryStore>();
  const Paths elsewhere = paths_in("restore-elsewhere");
  auto restored = personal::sign_up(elsewhere, store, std::move(o), kyv_client::LoginMethod::dev("ivan"));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "this backup belongs to alice@example.org, not to user@example.org");
  EXPECT_EQ(store->sets, 0);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.config_file));

  // Saving over an existing file: refused, the file unchanged, no temporary left (the real
  // cost a second time: the refusal comes at placing).
  auto over = gated.save_backup(p, password);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::OutputExists);
  // The whole content is compared with the first blob, so a file that was cut short or partly
  // overwritten would be noticed as well.
  EXPECT_EQ(kyv_client_test::read_file(p), blob);
  EXPECT_EQ(dir.entries(), 1u);
}

}  // namespace
