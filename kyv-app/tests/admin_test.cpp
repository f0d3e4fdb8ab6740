/*
 * Runs the administrator commands against an App in a temporary folder, with doubles for the
 * service, the keychain, the dialogs and the presence prompt. Tests compare the reply with what
 * was left behind: requests received, files, preferences and keychain entries. The two fixtures
 * each start one service per suite and build a new App per test. AdminCommands plays the
 * organisation through AdminDouble, while AuditTrail answers a single route from a shared Trail.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_files.hpp"
#include "app_replies.hpp"
#include "kyv_app/admin.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/session.hpp"
#include "kyv_core/keyfile.hpp"
#include "kyv_protocol/text.hpp"
#include "kyv_testing/admin_double.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
using kyv_app_test::keys_of;
using kyv_app_test::mode_of;
using kyv_app_test::read_file;
using kyv_testing::ScopedEnv;
namespace cmd = kyv_app::cmd;
namespace keyfile = kyv_core::keyfile;

// "kind: message" of a failed command, or "ok".
template <class R>
std::string outcome_of(const R& r) {
  // An error is either the application's own, shown with its kind, or a refused argument, shown as
  // "args: ". One string comparison therefore also tells which layer said no.
  if (r) return "ok";
  if (const auto* e = r.error().app_error()) return std::string(e->kind_name()) + ": " + e->message();
  return "args: " + r.error().to_json().template get<std::string>();
}

// Counts the entries directly in the folder; a subfolder counts as one and its contents are not
// counted.
std::size_t files_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// The expiry is an hour ahead so that the session stays valid while a test runs. ASSERT_TRUE needs
// a void function and leaves only this helper, so a caller carries on after a failure.
void save_session(const std::filesystem::path& file, std::string token) {
  ASSERT_TRUE(kyv_client::session::save(file, {.id_token = std::move(token),
                                               .issuer = "https://idp.example",
                                               .sub = "alice",
                                               .exp = kyv_protocol::unix_now() + 3600}));
}

// An App configured for acme and signed in as its administrator alice.
class AdminCommands : public ::testing::Test {
 protected:
  // The service is shared by all tests of the suite, so tests measure its request log from a count
  // taken just before the call they check.
  static void SetUpTestSuite() {
    service_ = new kyv_testing::ServiceDouble();
    service_->start();
  }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    // Made before the session file because it issues the token stored there. The config and the
    // session are both in place before the App is opened on them.
    admin_ = std::make_unique<kyv_testing::AdminDouble>(
        *service_,
        kyv_testing::OrgEntry{.org_id = "acme", .display_name = "Acme", .domain = "acme.example",
                              .idp_issuer = "https://idp.example", .runs_key_agent = true, .keys = {}},
        std::vector<std::string>{"alice"});
    auto c = kyv_testing::company_config(service_->service_url());
    c.dev = true;
    std::ofstream(dir.path / "config.toml") << *c.to_toml();
    save_session(dir.path / "session.json", admin_->token_for("alice"));
    auto made = App::with_target(dir.path / "config.toml", {service_->service_url(), "", true}, store);
    ASSERT_TRUE(made);
    app = std::move(*made);
    ASSERT_TRUE(app->client());
  }
  // Lists the requests from index `before` on as "METHOD path", so that one comparison shows both
  // what was sent and that nothing else was.
  std::vector<std::string> paths_since(std::size_t before) const {
    std::vector<std::string> out;
    auto all = service_->service_requests();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }

  static kyv_testing::ServiceDouble* service_;
  // Members are built in this order and destroyed in reverse: the variable is set before the App
  // exists, and the App goes before the store, the double and the folder it works with.
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
  std::unique_ptr<kyv_testing::AdminDouble> admin_;
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  kyv_testing::ScriptedHandle handle;
  std::unique_ptr<App> app;
};
kyv_testing::ServiceDouble* AdminCommands::service_ = nullptr;

TEST_F(AdminCommands, PoliciesAreStoredUnderTheTrimmedNameAndDeletedByTheNameAsGiven) {
  EXPECT_EQ(kyv_app::cmd::policies(*app, Json::object()), Json::object());
  const Json policy = Json::parse(R"({"allow_groups":["staff"],"max_age_secs":600})");
  // The spaces around the name are there to be trimmed; the double must then hold it as "a team".
  auto stored = kyv_app::cmd::set_policy(*app, Json{{"name", "  a team "}, {"policy", policy}});
  ASSERT_TRUE(stored) << stored.error().to_json().dump();
  // The reply spells out all six fields: lists that were not given come back empty, and single
  // values as null.
  EXPECT_EQ(stored->dump(), R"({"allow_users":[],"allow_groups":["staff"],"require_acr":[],"max_age_secs":600,)"
                            R"("not_before":null,"not_after":null})");
  EXPECT_TRUE(admin_->policies().contains("a team"));
  auto listed = kyv_app::cmd::policies(*app, Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["a team"], *stored);

  const auto before = service_->service_requests().size();
  // The service may not know it; only the path matters here.
  (void)kyv_app::cmd::delete_policy(*app, Json{{"name", " a/b "}});
  // Deleting does not trim. Both spaces become %20 and the slash becomes %2F, so that the name
  // stays one path segment and cannot address another resource.
  EXPECT_EQ(paths_since(before), std::vector<std::string>{"DELETE /v1/admin/orgs/acme/policies/%20a%2Fb%20"});
  ASSERT_TRUE(kyv_app::cmd::delete_policy(*app, Json{{"name", "a team"}}));
  EXPECT_TRUE(admin_->policies().empty());

  // An unknown key in the policy is the bridge's refusal.
  auto bad = kyv_app::cmd::set_policy(*app, Json{{"name", "x"}, {"policy", {{"allow_users", {"u"}}, {"x", 1}}}});
  // Refused while the arguments were being read, hence arg_error and not an application error.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().arg_error());
}

TEST_F(AdminCommands, OverviewReportsTheKeyAgentWithoutFailing) {
  auto o = kyv_app::cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(o) << o.error().to_json().dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o->items()) keys.push_back(k);
  // Compared as a list, so the order counts as well. Json keeps the order of insertion; a sorted
  // object would put "agent" before "org".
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
  // The address is still given for an agent that did not answer, next to the error, so that the
  // overview shows what was tried.
  EXPECT_EQ((*o)["agent"]["url"], "http://127.0.0.1:1");
  EXPECT_EQ((*o)["agent"]["reachable"], false);
  EXPECT_TRUE((*o)["agent"]["error"].is_string());
  EXPECT_TRUE((*o)["agent"]["key_ids"].empty());
  ASSERT_TRUE(kyv_app::cmd::update_org(*app, Json{{"form", {{"remove_key_agent", true}}}}));
  o = kyv_app::cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(o);
  // No agent at all is null, which differs from one that is configured but not reachable.
  EXPECT_EQ((*o)["agent"], nullptr);

  // Points the preference at a key the store does not hold. The overview must still succeed, with
  // no key and a text that names the problem.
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
  // Neither refusal above reached the service, so both checks are made on this side.
  EXPECT_EQ(service_->service_requests().size(), before);
  // The form may also come as an array of its three fields in order. Four values are one too many
  // and count as a bad argument.
  auto four = kyv_app::cmd::update_org(*app, Json{{"form", {nullptr, nullptr, false, 1}}});
  ASSERT_FALSE(four);
  EXPECT_TRUE(four.error().arg_error());

  // Two of the three values are enough. The blank name is sent as null and the absent third field
  // as false, as the body below shows.
  ASSERT_TRUE(kyv_app::cmd::update_org(*app, Json{{"form", {" ", nullptr}}}));
  EXPECT_EQ(service_->service_requests().back().body,
            R"({"display_name":null,"key_agent_url":null,"remove_key_agent":false})");
  // The spaces around the ID are trimmed before it is sent, so the list holds "bob" and the
  // removal below finds it.
  ASSERT_TRUE(kyv_app::cmd::add_admin(*app, Json{{"subject", " bob "}}));
  EXPECT_EQ(admin_->admins(), (std::vector<std::string>{"alice", "bob"}));
  ASSERT_TRUE(kyv_app::cmd::remove_admin(*app, Json{{"subject", "bob"}}));
  EXPECT_EQ(admin_->admins(), std::vector<std::string>{"alice"});

  // 32 letters A are a well-formed hex ID. It must come back trimmed and in lower case.
  const std::string id(32, 'A');
  auto revoked = kyv_app::cmd::revoke(*app, Json{{"target", " " + id + " "}});
  ASSERT_TRUE(revoked) << revoked.error().to_json().dump();
  EXPECT_EQ(*revoked, std::string(32, 'a'));
}

TEST_F(AdminCommands, PolicyChecksRunInOrderBeforeAnythingIsSent) {
  // One below the limit, so that a single group makes 1024 entries and still passes, and one
  // require_acr value more makes 1025 and fails. The limit is on the three lists together.
  const std::vector<std::string> many(1023, "u");
  struct Case {
    const char* name;
    Json policy;
    std::optional<std::string> error;
  };
  // The last case breaks three rules at once, no users or groups, a negative age and a reversed
  // window, and must report the first. That pins the order of the checks and not just their
  // presence.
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
    // These policies parse as records and break a rule afterwards, so the error is the
    // application's and not one about arguments.
    ASSERT_TRUE(r.error().app_error()) << c.name;
    EXPECT_EQ(r.error().app_error()->kind_name(), "config") << c.name;
    EXPECT_EQ(r.error().app_error()->message(), "configuration error: invalid policy: " + *c.error) << c.name;
    // The count is taken anew for each case, because the accepted cases in between do send a
    // request.
    EXPECT_EQ(service_->service_requests().size(), before) << c.name;
  }
}

// ---- The audit trail

TEST(AuditCsv, CellsNeutraliseFormulaStartersAndDoubleQuotes) {
  // Each cell is quoted and inner quotes are doubled. An apostrophe goes in front when the text,
  // after leading spaces, starts with = + - @ or a tab or carriage return. So "a=1" stays as it
  // is, and "'=1" gets no second apostrophe. The no-break space and line break before "+1" count
  // as leading space too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"q("")q"},
      {"plain, with a comma\nand a line", "\"plain, with a comma\nand a line\""},
      {R"q(=HYPERLINK("x"))q", R"q("'=HYPERLINK(""x"")")q"},
      {"+1", R"q("'+1")q"},
      {"-5", R"q("'-5")q"},
      {"@SUM(A1)", R"q("'@SUM(A1)")q"},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      // Spreadsheets skip leading spaces before they look for a formula.
      {" =1+1", R"q("' =1+1")q"},
      {"\u00a0\n+1", "\"'\u00a0\n+1\""},
      {"  \t1", "\"'  \t1\""},
      {"a=1", R"q("a=1")q"},
      {"'=1", R"q("'=1")q"},
      {"\u2212" "1", "\"\u2212" "1\""},  // a minus sign that is not the hyphen-minus
      {" ", R"q(" ")q"},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(kyv_app::admin::csv_cell(text), cell) << text;
}

TEST(AuditCsv, TimesAreUtcOnTheProlepticCalendar) {
  // Times before 1970 need division that rounds down. For -86401, truncation gives day -1 and a
  // remainder of -1; rounding down gives day -2 and second 86399, which is 1969-12-30T23:59:59.
  // The other cases cover a leap day in a century year, year 0 and a five-digit year.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},           {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},      {-86401, "1969-12-30T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},   {1700000000, "2023-11-14T22:13:20Z"},
      {-62135596800, "0001-01-01T00:00:00Z"}, {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(kyv_app::admin::time_utc(t), text) << t;
  // The extremes neither overflow nor go wrong by a day.
  EXPECT_TRUE(kyv_app::admin::time_utc(std::numeric_limits<std::int64_t>::max()).ends_with("T15:30:07Z"));
  // The largest value ends 55807 seconds into its day, which is 15:30:07. The smallest is minus
  // that value less one, so it ends 86400 - 55807 - 1 = 30592 seconds in, which is 08:29:52.
  EXPECT_TRUE(kyv_app::admin::time_utc(std::numeric_limits<std::int64_t>::min()).ends_with("T08:29:52Z"));
}

// The optional fields stay unset here; a sample that needs a subject, transaction or reason adds
// it afterwards.
kyv_protocol::admin::AuditEntry audit_entry(std::int64_t seq, std::int64_t at, std::string event, std::string hash) {
  kyv_protocol::admin::AuditEntry e;
  e.seq = seq;
  e.at = at;
  e.event = std::move(event);
  e.hash = std::move(hash);
  return e;
}

// The records hold what the CSV has to treat with care: texts that start like a formula, inner
// quotes, a negative number and time, and fields without a value.
std::vector<kyv_protocol::admin::AuditEntry> sample_entries() {
  auto a = audit_entry(2, 0, "key_put", "ab");
  a.subject = "+alice";
  a.txn = "t1";
  a.reason = R"(=cmd|"x")";
  auto b = audit_entry(-1, -1, "login", "cd");
  b.subject = " =1+1";
  return {a, b};
}

// The expected file for sample_entries. The header is not quoted but the cells are. Numbers follow
// the same rule as texts, so -1 becomes "'-1", and an absent field is an empty quoted cell.
constexpr std::string_view kSampleCsv =
    "seq,time_utc,event,subject,artifact_id,txn,reason,hash,chain_valid\n"
    R"("2","1970-01-01T00:00:00Z","key_put","'+alice","","t1","'=cmd|""x""","ab","true")"
    "\n"
    R"("'-1","1969-12-31T23:59:59Z","login","' =1+1","","","","cd","true")"
    "\n";

// The service's audit trail, played by one route: `total` records numbered total..1, newest
// first, or the `custom` records as one page.
struct Trail {
  // Held by page() while it answers a request and by the tests while they change the fields.
  std::mutex mu;
  std::int64_t total = 0;
  std::vector<kyv_protocol::admin::AuditEntry> custom;
  // When set, the chain is reported as broken only on a page without records, so a test can put
  // the bad news on the last page alone.
  bool broken_when_empty = false;
};

class AuditTrail : public ::testing::Test {
 protected:
  static constexpr std::string_view kPath = "/v1/admin/orgs/acme/audit";
  static void SetUpTestSuite() {
    service_ = new kyv_testing::ServiceDouble();
    service_->start();
    // Registered once per suite. The handler captures nothing and reads the static trail_, so it
    // outlives the fixture object of a single test.
    service_->on("GET", std::string(kPath), [](const kyv_testing::ServerRequest& r) { return page(r); });
  }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    auto c = kyv_testing::company_config(service_->service_url());
    c.dev = true;
    std::ofstream(dir.path / "config.toml") << *c.to_toml();
    save_session(dir.path / "session.json", "token");
    auto made = App::with_target(dir.path / "config.toml", {service_->service_url(), "", true},
                                 std::make_shared<kyv_testing::MemoryStore>());
    ASSERT_TRUE(made);
    app = std::move(*made);
    // trail_ is static and keeps the values of the previous test, so each test starts by clearing
    // it.
    std::lock_guard lock(trail_.mu);
    trail_.total = 0;
    trail_.custom.clear();
    trail_.broken_when_empty = false;
  }
  // Done here so that a test which stops at a failed ASSERT does not leave its refusal in force
  // for the next one.
  void TearDown() override { service_->clear_failures(); }

  // Answers one page, newest first. With total 1000, "limit=1000" gives 1000 down to 1, and
  // "limit=1000&before_seq=1" starts at 0 and gives an empty page.
  static kyv_testing::Reply page(const kyv_testing::ServerRequest& req) {
    std::lock_guard lock(trail_.mu);
    std::size_t limit = 0;
    std::optional<std::int64_t> before;
    for (const auto& [k, v] : kyv_protocol::text::form_decode(req.query)) {
      if (k == "limit") limit = std::stoul(v);
      if (k == "before_seq") before = std::stoll(v);
    }
    kyv_protocol::admin::AuditPage p;
    // Custom records are returned whole, whatever limit or before_seq the request names.
    if (!trail_.custom.empty()) {
      p.entries = trail_.custom;
    } else {
      // before_seq is exclusive, hence the minus one; the minimum keeps a value above the total
      // from inventing records.
      for (auto seq = before ? std::min(*before - 1, trail_.total) : trail_.total; seq >= 1 && p.entries.size() < limit;
           --seq)
        p.entries.push_back(audit_entry(seq, 1700000000 + seq, "e", "h"));
    }
    p.chain_valid = !(trail_.broken_when_empty && p.entries.empty());
    return kyv_testing::Reply::json(kyv_base::json::to_text(p));
  }
  // Keeps only the requests for the audit route, so other traffic does not disturb the counts.
  static std::vector<std::string> queries_since(std::size_t before) {
    std::vector<std::string> out;
    auto all = service_->service_requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].path == kPath) out.push_back(all[i].query);
    return out;
  }
  static std::size_t seen() { return service_->service_requests().size(); }
  // Leaves custom records alone, and page() prefers those, so a test that has set some must clear
  // them before a total takes effect.
  void set_trail(std::int64_t total, bool broken_when_empty = false) {
    std::lock_guard lock(trail_.mu);
    trail_.total = total;
    trail_.broken_when_empty = broken_when_empty;
  }

  static kyv_testing::ServiceDouble* service_;
  static Trail trail_;
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
  kyv_testing::ScriptedHandle handle;
  std::unique_ptr<App> app;
};
kyv_testing::ServiceDouble* AuditTrail::service_ = nullptr;
Trail AuditTrail::trail_;

TEST_F(AuditTrail, ExportFetchesPagesUntilAShortOneOrTenThousandRecords) {
  struct Case {
    std::int64_t total;
    std::size_t requests;
    std::size_t written;
  };
  // A page shorter than 1000 ends the export. 999 records take one request; 1000 fill a page, so a
  // second, empty one is needed to see the end; 10500 stop after ten full pages, without an
  // eleventh request.
  const Case cases[] = {{0, 1, 0}, {999, 1, 999}, {1000, 2, 1000}, {10500, 10, 10000}};
  for (const auto& c : cases) {
    set_trail(c.total);
    const auto path = dir.path / fmt::format("audit-{}.csv", c.total);
    // Queues the file the dialog will return, so it has to come before the command.
    handle.answers.push_back(std::optional(path));
    const auto before = seen();
    auto r = cmd::export_audit(*app, handle, Json::object());
    ASSERT_TRUE(r) << outcome_of(r);
    EXPECT_EQ(*r, Json::array({path.string(), c.written})) << c.total;
    EXPECT_EQ(queries_since(before).size(), c.requests) << c.total;
    const std::string text = read_file(path);
    // One line break per record and one for the header. This works because the generated records
    // hold no line breaks in their cells.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.written + 1) << c.total;
    EXPECT_TRUE(text.starts_with(std::string(kyv_app::admin::kAuditCsvHeader) + "\n"));
    // Only the owner may read or write the exported trail.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(app->produced(path));
    if (c.total == 1000) {
      // The second request continues below the lowest number of the first page, which is 1.
      EXPECT_EQ(queries_since(before), (std::vector<std::string>{"limit=1000", "limit=1000&before_seq=1"}));
    }
    if (c.total == 10500) {
      // The quotes make this match a whole cell. At the cap, records 10500 down to 501 are kept
      // and the 500 oldest are left out.
      EXPECT_NE(text.find("\"10500\""), std::string::npos);  // the newest kept
    }
  }
  // Two files from SetUp, the config and the session, and one CSV for each of the four cases.
  EXPECT_EQ(files_in(dir.path), 2u + 4u);  // no temporary left beside them
}

TEST_F(AuditTrail, ExportIsByteExactAndCarriesTheChainFlagOfEveryPage) {
  {
    std::lock_guard lock(trail_.mu);
    trail_.custom = sample_entries();
  }
  const auto path = dir.path / "trail.csv";
  handle.answers.push_back(std::optional(path));
  const auto before = seen();
  auto r = cmd::export_audit(*app, handle, Json{{"event", "login"}});
  ASSERT_TRUE(r) << outcome_of(r);
  EXPECT_EQ(read_file(path), kSampleCsv);
  // Two records are fewer than the 1000 asked for, so a single request settles it. The event
  // filter is passed on to the service.
  EXPECT_EQ(queries_since(before), std::vector<std::string>{"limit=1000&event=login"});
  // Without records only the header is written, so the chain flag has no line to appear on.
  EXPECT_EQ(kyv_app::admin::audit_csv({}, false), std::string(kyv_app::admin::kAuditCsvHeader) + "\n");

  // Only the empty last page reports the broken chain: every line says so.
  set_trail(1000, true);
  {
    std::lock_guard lock(trail_.mu);
    // page() would otherwise go on returning the two samples and ignore the new total.
    trail_.custom.clear();
  }
  // The same path as before: the second export replaces the first file.
  handle.answers.push_back(std::optional(path));
  ASSERT_TRUE(cmd::export_audit(*app, handle, Json{{"event", ""}}));
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("\"true\"\n"), std::string::npos);
  std::size_t falses = 0;
  for (auto at = text.find(",\"false\"\n"); at != std::string::npos; at = text.find(",\"false\"\n", at + 1)) ++falses;
  // The first page of 1000 said the chain was valid and the empty second one said it was not. A
  // line must therefore not be written with its own page's flag; the result of all pages goes on
  // each.
  EXPECT_EQ(falses, 1000u);
}

TEST_F(AuditTrail, ExportAsksForAFileAndLeavesNoneWhenItFails) {
  // Cancelled: nothing is asked of the service.
  auto before = seen();
  // No answer is queued, which the scripted dialog reports as cancelled. The reply is then null
  // and not an error.
  auto r = cmd::export_audit(*app, handle, Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(seen(), before);
  ASSERT_EQ(handle.dialogs.size(), 1u);
  const auto& d = handle.dialogs[0];
  EXPECT_EQ(d.kind, kyv_app::shell::Dialog::Kind::SaveFile);
  EXPECT_EQ(d.title, "Save the audit trail");
  // The dialog opens in the folder that holds the config file.
  EXPECT_EQ(d.start_dir, dir.path);
  EXPECT_EQ(d.file_name, "kyv-audit.csv");
  EXPECT_EQ(d.filters, (std::vector<kyv_app::shell::DialogFilter>{{"CSV", {"csv"}}}));

  // A dialog that fails differs from one that is cancelled: its text comes back as an error of
  // kind "other".
  handle.answers.push_back(std::unexpected(std::string("the portal went away")));
  EXPECT_EQ(outcome_of(cmd::export_audit(*app, handle, Json::object())), "other: the portal went away");

  // A refused page: an earlier export at that path stays as it was.
  const auto path = dir.path / "trail.csv";
  std::ofstream(path) << "earlier";
  // The file exists and the dialog has named it before the service refuses, so this shows that
  // nothing is written over it until the records have arrived.
  service_->fail(std::string(kPath), kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
  handle.answers.push_back(std::optional(path));
  EXPECT_EQ(outcome_of(cmd::export_audit(*app, handle, Json::object())).rfind("denied: ", 0), 0u);
  service_->clear_failures();
  EXPECT_EQ(read_file(path), "earlier");
  EXPECT_FALSE(app->produced(path));

  // A folder that cannot hold it.
  std::ofstream(dir.path / "plain") << "x";
  // "plain" is a regular file, so no file can be made beneath it and the write fails with an io
  // error.
  handle.answers.push_back(std::optional(dir.path / "plain" / "trail.csv"));
  EXPECT_EQ(outcome_of(cmd::export_audit(*app, handle, Json::object())).rfind("io: ", 0), 0u);
  // The count also shows that neither failure left a temporary file behind.
  EXPECT_EQ(files_in(dir.path), 4u);  // config, session, trail.csv, plain

  // Without a configuration the file was chosen, then nothing happens.
  kyv_testing::TempDir empty;
  auto bare = App::with_target(empty.path / "config.toml", {service_->service_url(), "", true},
                               std::make_shared<kyv_testing::MemoryStore>());
  ASSERT_TRUE(bare);
  handle.answers.push_back(std::optional(empty.path / "trail.csv"));
  EXPECT_EQ(outcome_of(cmd::export_audit(**bare, handle, Json::object())), "not_configured: KYV is not set up yet");
  EXPECT_FALSE(std::filesystem::exists(empty.path / "trail.csv"));
}

TEST_F(AuditTrail, PagesAreBoundedAndFiltered) {
  {
    std::lock_guard lock(trail_.mu);
    trail_.custom = sample_entries();
  }
  struct Case {
    Json args;
    bool newest;  // `audit` rather than `audit_page`
    std::string query;
  };
  // The limit is held to 1 to 1000: 0 becomes 1, and 5000 and 1001 become 1000. A negative
  // beforeSeq is passed on as given, while a null one, and an empty or null event, are left out of
  // the query.
  const Case cases[] = {
      {{{"limit", 0}}, true, "limit=1"},
      {{{"limit", 5000}}, true, "limit=1000"},
      {{{"limit", 5}, {"beforeSeq", 7}, {"event", "key_put"}}, false, "limit=5&before_seq=7&event=key_put"},
      {{{"limit", 5}, {"beforeSeq", -2}, {"event", ""}}, false, "limit=5&before_seq=-2"},
      {{{"limit", 0}, {"beforeSeq", nullptr}, {"event", nullptr}}, false, "limit=1"},
      {{{"limit", 1001}}, false, "limit=1000"},
  };
  for (const auto& c : cases) {
    const auto before = seen();
    auto r = c.newest ? cmd::audit(*app, c.args) : cmd::audit_page(*app, c.args);
    ASSERT_TRUE(r) << outcome_of(r);
    EXPECT_EQ(queries_since(before), std::vector<std::string>{c.query}) << c.args.dump();
  }
  auto r = cmd::audit(*app, Json{{"limit", 2}});
  ASSERT_TRUE(r);
  // The JSON reply carries the texts as recorded, "+alice" without an apostrophe; that change
  // belongs to the CSV alone.
  EXPECT_EQ(r->dump(),
            R"({"entries":[{"seq":2,"at":0,"event":"key_put","subject":"+alice","artifact_id":null,"txn":"t1",)"
            R"("reason":"=cmd|\"x\"","hash":"ab"},{"seq":-1,"at":-1,"event":"login","subject":" =1+1",)"
            R"("artifact_id":null,"txn":null,"reason":null,"hash":"cd"}],"chain_valid":true})");

  const auto before = seen();
  EXPECT_EQ(outcome_of(cmd::audit(*app, Json::object())),
            "args: invalid args `limit` for command `audit`: command audit missing required key limit");
  EXPECT_EQ(outcome_of(cmd::audit_page(*app, Json{{"limit", 1}, {"beforeSeq", "7"}})).rfind(
                "args: invalid args `beforeSeq` for command `audit_page`: ", 0),
            0u);
  EXPECT_EQ(outcome_of(cmd::audit_page(*app, Json{{"limit", 1}, {"event", 3}})).rfind(
                "args: invalid args `event` for command `audit_page`: ", 0),
            0u);
  // The three bad arguments above were refused before the service was asked.
  EXPECT_EQ(seen(), before);

  // The App was opened while this file existed and has used it since. The error below shows that
  // the session is looked up again for each command.
  std::filesystem::remove(dir.path / "session.json");
  EXPECT_EQ(outcome_of(cmd::audit(*app, Json{{"limit", 1}})).rfind("not_logged_in: ", 0), 0u);
}

// ---- The organisation's keys

const kyv_crypto::keys::SigningKey& max_signing() {
  // Made on first use and then kept, so the tests share one key and the returned reference stays
  // valid.
  static const auto k = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x61);
  return k;
}

std::filesystem::path write_key(const std::filesystem::path& path, keyfile::KeyType type, std::string_view owner,
                                const kyv_crypto::keys::KeyId& id, kyv_base::ByteView bytes) {
  // EXPECT and not ASSERT, because ASSERT needs a void function and this one returns the path.
  EXPECT_TRUE(keyfile::write(path, type, kyv_format::ident::Identifier::literal(owner), id, bytes));
  return path;
}

TEST_F(AdminCommands, CreatedAndImportedSigningKeysBecomeThisComputersKey) {
  // Refused by the service: the new keychain entry goes again, the preference stays.
  admin_->fail_next(kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
  // The refusal comes from the service, after the key was stored; the empty store below shows that
  // the entry was taken out again.
  EXPECT_EQ(outcome_of(cmd::create_signing_key(*app, Json::object())).rfind("denied: ", 0), 0u);
  EXPECT_EQ(store->size(), 0u);
  // Without a session no key is made.
  std::filesystem::rename(dir.path / "session.json", dir.path / "kept.json");
  EXPECT_EQ(outcome_of(cmd::create_signing_key(*app, Json::object())).rfind("not_logged_in: ", 0), 0u);
  EXPECT_EQ(store->size(), 0u);
  // Holds for both failures above: the preference is set only once a key has been registered.
  EXPECT_FALSE(app->prefs().signing_key);
  // Puts the session back, so that the same App can succeed with the command that just failed.
  std::filesystem::rename(dir.path / "kept.json", dir.path / "session.json");

  auto made = cmd::create_signing_key(*app, Json::object());
  ASSERT_TRUE(made) << outcome_of(made);
  EXPECT_EQ(keys_of(*made), (std::vector<std::string>{"key_ref", "key_id"}));
  const std::string id = (*made)["key_id"];
  // The reference is "keychain:", the organisation and the key ID. The store uses the part after
  // the colon as its name for the entry.
  EXPECT_EQ((*made)["key_ref"], "keychain:acme/" + id);
  EXPECT_TRUE(store->raw("acme/" + id));
  EXPECT_EQ(app->prefs().signing_key, (*made)["key_ref"]);
  // Read from disk as well, since the line above only shows the copy in memory.
  EXPECT_EQ(kyv_app::Prefs::load(dir.path / "desktop.json").signing_key, (*made)["key_ref"]);
  auto overview = cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(overview);
  EXPECT_EQ((*overview)["this_computer_key"], id);

  // Import: cancelled, of another organisation, then this one's.
  EXPECT_EQ(cmd::import_signing_key(*app, handle, Json::object()), Json(nullptr));
  ASSERT_EQ(handle.dialogs.size(), 1u);
  EXPECT_EQ(handle.dialogs[0],
            (kyv_app::shell::Dialog{.kind = kyv_app::shell::Dialog::Kind::OpenFile,
                                    .title = "Choose a signing key file to move into the keychain",
                                    .start_dir = std::nullopt,
                                    .file_name = std::nullopt,
                                    .filters = {{"KYV signing keys", {"key"}}}}));
  // One key serves both files, so the owner written into the file is the only thing that decides
  // between refusal and import.
  const auto kid = max_signing().verifying_key().key_id();
  const auto secret = max_signing().to_secret_bytes();
  const auto theirs = write_key(dir.path / "theirs.key", keyfile::KeyType::MaxSigningSecret, "other", kid, secret);
  handle.answers.push_back(std::optional(theirs));
  EXPECT_EQ(outcome_of(cmd::import_signing_key(*app, handle, Json::object())),
            fmt::format("config: configuration error: {} belongs to other, not acme", theirs.string()));
  const auto ours = write_key(dir.path / "ours.key", keyfile::KeyType::MaxSigningSecret, "acme", kid, secret);
  handle.answers.push_back(std::optional(ours));
  auto imported = cmd::import_signing_key(*app, handle, Json::object());
  ASSERT_TRUE(imported) << outcome_of(imported);
  EXPECT_EQ((*imported)["key_id"], kyv_base::hex_encode(kid));
  // The imported key takes the place of the one created earlier in this test.
  EXPECT_EQ(app->prefs().signing_key, "keychain:acme/" + kyv_base::hex_encode(kid));
  // The import copies the key into the keychain and leaves the source file where it was.
  EXPECT_TRUE(std::filesystem::exists(ours));
}

TEST_F(AdminCommands, PublicSigningKeysOfTheStrongestFormAreRegistered) {
  EXPECT_EQ(cmd::register_signing_public(*app, handle, Json::object()), Json(nullptr));
  ASSERT_EQ(handle.dialogs.size(), 1u);
  EXPECT_EQ(handle.dialogs[0].title, "Choose a sender's public signing key");
  EXPECT_EQ(handle.dialogs[0].filters, (std::vector<kyv_app::shell::DialogFilter>{{"KYV public signing keys", {"pub"}}}));

  // The owner is right and the file is well formed, so it is the kind of the key alone that gets
  // it refused.
  const auto hybrid = kyv_testing::make_signing_key(kyv_crypto::keys::kind::HybridSign, 0x21).verifying_key();
  handle.answers.push_back(std::optional(write_key(dir.path / "hybrid.pub", keyfile::KeyType::HybridSigningPublic,
                                                   "acme", hybrid.key_id(), hybrid.wire_bytes())));
  EXPECT_EQ(outcome_of(cmd::register_signing_public(*app, handle, Json::object())),
            "config: configuration error: only KYV-2 signing keys (Ed25519 + ML-DSA-87 + SLH-DSA) can be registered "
            "for new files: create one with `kyv keygen --kind sign`");

  const auto vk = max_signing().verifying_key();
  handle.answers.push_back(std::optional(
      write_key(dir.path / "max.pub", keyfile::KeyType::MaxSigningPublic, "acme", vk.key_id(), vk.wire_bytes())));
  auto entry = cmd::register_signing_public(*app, handle, Json::object());
  ASSERT_TRUE(entry) << outcome_of(entry);
  EXPECT_EQ(keys_of(*entry), (std::vector<std::string>{"key_id", "kind", "public_key", "status"}));
  EXPECT_EQ((*entry)["key_id"], kyv_base::hex_encode(vk.key_id()));
  EXPECT_EQ((*entry)["kind"], "ed25519-mldsa87-slhdsa");
  EXPECT_EQ((*entry)["status"], "active");
  EXPECT_FALSE(app->prefs().signing_key);  // another sender's key, not this computer's
}

TEST_F(AdminCommands, EncryptionKeyRotationWaitsForTheAgentThenRetiresTheOlderKeys) {
  const auto old_x = kyv_testing::make_kem_key(kyv_crypto::keys::kind::X25519, 0x31).public_key();
  const auto old_m = kyv_testing::make_kem_key(kyv_crypto::keys::kind::Mlkem1024P384, 0x41).public_key();
  const auto signer = kyv_testing::make_signing_key(kyv_crypto::keys::kind::Ed25519, 0x51).verifying_key();
  // Released first on purpose: assigning alone would build the new double while the old one still
  // serves the same service, and only then destroy the old one.
  admin_.reset();
  admin_ = std::make_unique<kyv_testing::AdminDouble>(
      *service_,
      kyv_testing::OrgEntry{.org_id = "acme", .display_name = "Acme", .domain = "acme.example",
                            .idp_issuer = "https://idp.example", .runs_key_agent = true,
                            .keys = {{.kind = old_x.kind_code(), .public_key = old_x.to_vec()},
                                     {.kind = old_m.kind_code(), .public_key = old_m.to_vec()},
                                     {.kind = signer.kind_code(), .public_key = signer.to_vec()}}},
      std::vector<std::string>{"alice"});
  // The session must carry a token from the new double, which replaced the one that issued the
  // first.
  save_session(dir.path / "session.json", admin_->token_for("alice"));

  EXPECT_EQ(outcome_of(cmd::activate_encryption_key(*app, Json::object())), "other: no new encryption key to activate");

  const auto folder = dir.path / "agent keys";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(cmd::export_encryption_key(*app, handle, Json::object()), Json(nullptr));
  EXPECT_EQ(handle.dialogs.back(), (kyv_app::shell::Dialog{.kind = kyv_app::shell::Dialog::Kind::ChooseFolder,
                                                           .title = "Choose a private folder for the key agent's new key",
                                                           .start_dir = std::nullopt,
                                                           .file_name = std::nullopt,
                                                           .filters = {}}));
  handle.answers.push_back(std::optional(folder));
  auto first = cmd::export_encryption_key(*app, handle, Json::object());
  ASSERT_TRUE(first) << outcome_of(first);
  // A second export before the first was activated: its key takes over as the pending one, as the
  // checks below confirm.
  handle.answers.push_back(std::optional(folder));
  auto second = cmd::export_encryption_key(*app, handle, Json::object());
  ASSERT_TRUE(second) << outcome_of(second);
  EXPECT_EQ(keys_of(*second), (std::vector<std::string>{"key_id", "secret_file", "public_file"}));
  const std::string id = (*second)["key_id"];
  const std::filesystem::path secret_file = (*second)["secret_file"].get<std::string>();
  // The file names carry the first 8 digits of the key ID, so two exports into one folder do not
  // overwrite each other.
  EXPECT_EQ(secret_file, folder / ("acme-" + id.substr(0, 8) + ".kem.key"));
  EXPECT_EQ((*second)["public_file"], (folder / ("acme-" + id.substr(0, 8) + ".kem.pub")).string());
  EXPECT_EQ(files_in(folder), 4u);  // both pairs stay; only the second is pending
  EXPECT_TRUE(app->produced(secret_file));
  auto pending = kyv_app::Prefs::load(dir.path / "desktop.json").pending_encryption_key;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->key_id, id);
  EXPECT_EQ(app->prefs().pending_encryption_key, pending);
  auto overview = cmd::admin_overview(*app, Json::object());
  ASSERT_TRUE(overview);
  // The overview offers the pending key in the same form as the export's reply, file paths
  // included.
  EXPECT_EQ((*overview)["pending_encryption_key"], *second);

  // Not on the agent yet: nothing is registered and the key stays pending.
  const auto before = admin_->org().keys.size();
  EXPECT_EQ(outcome_of(cmd::activate_encryption_key(*app, Json::object())),
            fmt::format("config: configuration error: the key agent doesn't have key {} yet: install {} on the agent "
                        "server, restart it, then activate again",
                        id, secret_file.string()));
  // The agent is asked before the service is changed. Files are encrypted to registered keys, so
  // one the agent lacks must not become active.
  EXPECT_EQ(admin_->org().keys.size(), before);
  EXPECT_TRUE(app->prefs().pending_encryption_key);

  // Listed (under another kind: only the id counts): active, and the older ones retired.
  kyv_crypto::keys::KeyId kid{};
  const auto id_bytes = kyv_base::hex_decode(id);
  // The size is checked before the copy, which would otherwise run past the end of kid.
  ASSERT_TRUE(id_bytes && id_bytes->size() == kid.size());
  std::copy(id_bytes->begin(), id_bytes->end(), kid.begin());
  admin_->set_agent_keys({{.key_id = kid, .kind = "xwing"}});
  auto activated = cmd::activate_encryption_key(*app, Json::object());
  ASSERT_TRUE(activated) << outcome_of(activated);
  EXPECT_EQ((*activated)["key_id"], id);
  EXPECT_EQ((*activated)["kind"], "mlkem1024-p384");
  EXPECT_EQ((*activated)["status"], "active");
  // Fetches the overview anew on each call, so it shows the state after the activation. "missing"
  // and "no status" keep a lost key apart from an incomplete entry.
  const auto status_of = [&](const kyv_crypto::keys::KeyId& k) {
    auto overview_now = cmd::admin_overview(*app, Json::object());
    for (const auto& e : (*overview_now)["org"]["keys"])
      if (e.value("key_id", Json()) == kyv_base::hex_encode(k)) return e.value("status", std::string("no status"));
    return std::string("missing");
  };
  EXPECT_EQ(status_of(kid), "active");
  EXPECT_EQ(status_of(old_x.key_id()), "retired");
  EXPECT_EQ(status_of(old_m.key_id()), "retired");
  // Rotation concerns encryption keys only; the signing key in the same registry keeps its status.
  EXPECT_EQ(status_of(signer.key_id()), "active");
  EXPECT_FALSE(app->prefs().pending_encryption_key);
  // The pending key is cleared on disk as well, or it would come back at the next start.
  EXPECT_FALSE(kyv_app::Prefs::load(dir.path / "desktop.json").pending_encryption_key);

  // Discarding touches neither files nor service, and saves even with nothing pending.
  handle.answers.push_back(std::optional(folder));
  ASSERT_TRUE(cmd::export_encryption_key(*app, handle, Json::object()));
  EXPECT_EQ(cmd::discard_pending_encryption_key(*app, Json::object()), Json(nullptr));
  EXPECT_FALSE(app->prefs().pending_encryption_key);
  // The four files from before and the pair just exported: discarding forgets the key but deletes
  // no file.
  EXPECT_EQ(files_in(folder), 6u);
  // With the file gone, its return below can only come from the second discard, which had nothing
  // to forget.
  std::filesystem::remove(dir.path / "desktop.json");
  EXPECT_EQ(cmd::discard_pending_encryption_key(*app, Json::object()), Json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "desktop.json"));
}

TEST_F(AdminCommands, ExportedKeyThatCannotBeKeptIsAnswered) {
  // A folder whose name is not UTF-8 could never be kept as the pending key: refused first.
  const std::filesystem::path odd = dir.path / "keys-\xff";
  std::filesystem::create_directory(odd);
  handle.answers.push_back(std::optional(odd));
  EXPECT_EQ(outcome_of(cmd::export_encryption_key(*app, handle, Json::object())),
            "other: path contains invalid UTF-8 characters");
  // Refused before any key file was written, so no secret is left in a folder that the preferences
  // cannot name.
  EXPECT_EQ(files_in(odd), 0u);
  EXPECT_FALSE(app->prefs().pending_encryption_key);
  // Such a path in the preferences would make each later save fail, because their text is checked
  // as UTF-8. A working state command and a successful save show that it did not get in.
  EXPECT_TRUE(cmd::state(*app, Json::object()));
  EXPECT_TRUE(app->update_prefs([](kyv_app::Prefs& p) { p.check_updates = false; }));

  // The files are written but the preferences cannot be: the failure and the way on.
  const auto folder = dir.path / "keys";
  std::filesystem::create_directory(folder);
  std::filesystem::remove(dir.path / "desktop.json");
  // A directory in the place of the preferences file makes the save fail, while the key files can
  // still be written.
  std::filesystem::create_directory(dir.path / "desktop.json");
  handle.answers.push_back(std::optional(folder));
  auto r = cmd::export_encryption_key(*app, handle, Json::object());
  ASSERT_FALSE(r);
  const auto* e = r.error().app_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind_name(), "io");
  EXPECT_EQ(e->message(), "the key files were written, but this computer could not save it: Is a directory. Activate "
                          "the key before you quit Velmora, or make a new one once this is fixed");
  // The pair stays although the command failed. The secret exists only there, so the message says
  // what to do next and the files are not removed.
  EXPECT_EQ(files_in(folder), 2u);
  EXPECT_TRUE(app->prefs().pending_encryption_key);  // in force until the program ends
}

TEST_F(AdminCommands, KeyStatusFindsTheKeyInEitherCase) {
  const auto key = kyv_testing::make_kem_key(kyv_crypto::keys::kind::Mlkem1024P384, 0x71).public_key();
  admin_.reset();
  admin_ = std::make_unique<kyv_testing::AdminDouble>(
      *service_,
      kyv_testing::OrgEntry{.org_id = "acme", .display_name = "Acme", .domain = "acme.example",
                            .idp_issuer = "https://idp.example", .runs_key_agent = true,
                            .keys = {{.kind = key.kind_code(), .public_key = key.to_vec()}}},
      std::vector<std::string>{"alice"});
  // Signed in again, because the token from SetUp came from the double that was just replaced.
  save_session(dir.path / "session.json", admin_->token_for("alice"));
  std::string upper = kyv_base::hex_encode(key.key_id());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string unknown(32, '0');
  // The first case finds the key by its upper-case ID and then refuses the status. The second asks
  // for the same status but fails on the ID, so the lookup comes before the check of the status.
  const std::pair<Json, std::string> refused[] = {
      {{{"keyId", upper}, {"status", "active"}}, "config: configuration error: keys are activated by registering them"},
      {{{"keyId", unknown}, {"status", "active"}}, "config: configuration error: no key " + unknown + " in the registry"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(outcome_of(cmd::set_key_status(*app, args)), text) << args.dump();
  // IDs are accepted in either case but status words are not: "Retired" is refused as a bad
  // argument.
  EXPECT_EQ(outcome_of(cmd::set_key_status(*app, Json{{"keyId", upper}, {"status", "Retired"}})).rfind(
                "args: invalid args `status` for command `set_key_status`: ", 0),
            0u);

  // White space around the ID is dropped, and the reply gives the ID in lower case.
  auto retired = cmd::set_key_status(*app, Json{{"keyId", " " + upper + "\n"}, {"status", "retired"}});
  ASSERT_TRUE(retired) << outcome_of(retired);
  EXPECT_EQ((*retired)["key_id"], kyv_base::hex_encode(key.key_id()));
  EXPECT_EQ((*retired)["status"], "retired");
  // A retired key can still be revoked.
  auto revoked = cmd::set_key_status(*app, Json{{"keyId", upper}, {"status", "revoked"}});
  ASSERT_TRUE(revoked) << outcome_of(revoked);
  EXPECT_EQ((*revoked)["status"], "revoked");
}

// Outside development mode the client carries the gate: every key command prompts, even
// right after another confirmation, and a refusal stops it before anything happens.
TEST(KeyCommandPrompts, EveryKeyCommandPromptsAndARefusalStopsIt) {
  kyv_testing::TempDir dir;
  // Unsets the variable that the other fixtures set, because development mode would leave the gate
  // out.
  ScopedEnv not_dev{"KYV_DEV", std::nullopt};
  // Keeps whatever is looked up under the home folder inside the temporary one.
  ScopedEnv home{"HOME", dir.path.string()};
  std::ofstream(dir.path / "config.toml") << *kyv_testing::company_config().to_toml();
  save_session(dir.path / "session.json", "token");
  auto store = std::make_shared<kyv_testing::MemoryStore>();
  auto prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  auto made = App::with_target(dir.path / "config.toml", {"https://svc.example", std::string(64, 'a'), false}, store);
  ASSERT_TRUE(made);
  auto app = App::with_presence(std::move(*made), prompt);
  // A first confirmation, given just before the key commands. It must not excuse them from asking
  // again, and it accounts for prompt 0 in the counts below.
  ASSERT_TRUE(app->presence_gate()->require(false, "open a file"));
  kyv_testing::ScriptedHandle handle;
  const auto folder = dir.path / "keys";
  std::filesystem::create_directory(folder);
  // Queues one refusal for the next prompt. With nothing queued the scripted prompt confirms,
  // which is how the calls without refuse() get through.
  const auto refuse = [&] { prompt->answers.push_back(std::unexpected(kyv_client::ClientError::not_confirmed())); };
  const std::string not_confirmed = "not_confirmed: " + kyv_client::ClientError::not_confirmed().message();

  refuse();
  handle.answers.push_back(std::optional(folder));
  EXPECT_EQ(outcome_of(cmd::export_encryption_key(*app, handle, Json::object())), not_confirmed);
  EXPECT_EQ(files_in(folder), 0u);
  handle.answers.push_back(std::optional(folder));
  // Has to succeed, since the activation that follows needs a pending key.
  ASSERT_TRUE(cmd::export_encryption_key(*app, handle, Json::object()));
  EXPECT_EQ(prompt->reasons.back(), "make a new encryption key for your key agent");

  refuse();
  EXPECT_EQ(outcome_of(cmd::activate_encryption_key(*app, Json::object())), not_confirmed);
  // The refused activation leaves the key pending, so it can be tried again.
  EXPECT_TRUE(app->prefs().pending_encryption_key);
  EXPECT_EQ(prompt->reasons.back(), "switch your organization's encryption key");

  refuse();
  EXPECT_EQ(outcome_of(cmd::create_signing_key(*app, Json::object())), not_confirmed);
  refuse();
  // This file does not exist. The answer is still "not_confirmed" and not a loading error, so the
  // prompt comes before the file is read.
  handle.answers.push_back(std::optional(dir.path / "a.key"));
  EXPECT_EQ(outcome_of(cmd::import_signing_key(*app, handle, Json::object())), not_confirmed);
  // Neither the refused creation nor the refused import left an entry in the keychain.
  EXPECT_EQ(store->size(), 0u);
  refuse();
  EXPECT_EQ(outcome_of(cmd::set_key_status(*app, Json{{"keyId", std::string(32, '0')}, {"status", "retired"}})),
            not_confirmed);

  // Registering a sender's key asks first as well; confirmed, the file is read next.
  refuse();
  handle.answers.push_back(std::optional(dir.path / "missing.pub"));
  EXPECT_EQ(outcome_of(cmd::register_signing_public(*app, handle, Json::object())), not_confirmed);
  EXPECT_EQ(prompt->reasons.back(), "register a signing key for your organization");
  handle.answers.push_back(std::optional(dir.path / "missing.pub"));
  // The same missing file, now confirmed: the command gets as far as reading it and fails there.
  EXPECT_EQ(outcome_of(cmd::register_signing_public(*app, handle, Json::object()))
                .rfind("config: configuration error: loading " + (dir.path / "missing.pub").string() + ": ", 0),
            0u);
  // One from the gate above and eight from the commands: export twice, activate, create, import,
  // set status, and register twice.
  EXPECT_EQ(prompt->prompts(), 1u + 8u);
  // Counted from 0: the gate is 0, the exports 1 and 2, activate 3, create 4, import 5, and the
  // status change 6.
  EXPECT_EQ(prompt->reasons[6], "retire or revoke an organization key");

  // Discarding asks nothing.
  EXPECT_EQ(cmd::discard_pending_encryption_key(*app, Json::object()), Json(nullptr));
  EXPECT_EQ(prompt->prompts(), 9u);
}

}  // namespace
