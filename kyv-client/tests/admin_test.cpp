/*
 * Checks the client's administration calls from both ends: what the caller gets back, and what the
 * service double received or the AdminDouble now holds. Most tests make a client from the fixture,
 * call it and then compare the last request's target or the stored state. Where a call must be
 * refused locally, the number of recorded requests is taken before and compared after, so an
 * unchanged count proves that nothing was sent. Path encoding is also tested alone, without a
 * service.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "admin_fixture.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/admin.hpp"

namespace {

using kyv_client::ClientError;
using kyv_client_test::AdminCalls;
using kyv_testing::ServiceDouble;
using Kind = ClientError::Kind;
namespace admin = kyv_client::admin;

TEST(PathSegment, EncodesOneSegmentAndRefusesDotSegments) {
  struct Case {
    std::string in, want;
  };
  // Encoding works byte by byte, so the two UTF-8 bytes of one accented letter become %C3%A9. A
  // percent sign is encoded as well: %2e turns into %252e, which decodes back to the literal text
  // and not to a dot. Three dots pass, since only one or two dots have a meaning in a path.
  const Case cases[] = {
      {"a b", "a%20b"},      {"a+b", "a%2Bb"},   {"a|b", "a%7Cb"},  {"\xc3\xa9", "%C3%A9"},
      {"*-._aZ09", "*-._aZ09"}, {"a/b", "a%2Fb"}, {"x?y", "x%3Fy"},  {"...", "..."},
      {"%2e", "%252e"},
  };
  for (const auto& c : cases) {
    auto got = admin::path_segment(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An empty name would leave no segment at all, and . or .. would be resolved away and point the
  // request at another resource. Encoding cannot help, as dots are not escaped, so these are
  // refused.
  for (std::string_view bad : {"", ".", ".."}) {
    auto got = admin::path_segment(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), Kind::Config);
    EXPECT_EQ(got.error().message(), "configuration error: \"" + std::string(bad) + "\" cannot be placed in a request path");
  }
}

TEST_F(AdminCalls, SettingsAdministratorsAndPoliciesAgainstTheService) {
  auto c = client();
  auto o = c.org_overview();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->org_id, "acme");
  ASSERT_EQ(o->admins.size(), 1u);
  EXPECT_EQ(o->admins[0].subject, "alice");

  ASSERT_TRUE(c.update_org({.display_name = "Acme Ltd", .key_agent_url = std::nullopt, .remove_key_agent = false}));
  EXPECT_EQ(c.org_overview()->display_name, "Acme Ltd");

  // The surrounding blanks are trimmed before sending, as the stored list below shows.
  ASSERT_TRUE(c.add_admin("  bob@acme  "));
  EXPECT_EQ(admin_->admins(), (std::vector<std::string>{"alice", "bob@acme"}));
  ASSERT_TRUE(c.remove_admin("bob@acme"));
  EXPECT_EQ(admin_->admins(), std::vector<std::string>{"alice"});

  const kyv_client::admin::Policy policy{.allow_groups = {"staff"}, .max_age_secs = 600};
  auto stored = c.set_policy("team", policy);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, policy);
  auto listed = c.list_policies();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("team"), policy);
  ASSERT_TRUE(c.delete_policy("team"));
  EXPECT_TRUE(c.list_policies()->empty());

  // Every call but the agent's key list carried the saved token.
  for (const auto& r : service().service_requests()) {
    if (!r.path.starts_with("/v1/admin/")) continue;
    EXPECT_EQ(r.header("authorization"), "Bearer " + token()) << r.target;
  }
  const auto events = admin_->audit_log();
  // One event for each change: the update, the administrator added and removed, the policy stored
  // and deleted. The reads in between add none, so index 4 is the deletion.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event, "org_changed");
  EXPECT_EQ(events[4].event, "policy_changed");
  EXPECT_EQ(events[4].reason, "deleted team");
}

TEST_F(AdminCalls, PolicyNamesAndSubjectsTravelAsOneSegmentOrNotAtAll) {
  auto c = client();
  const kyv_client::admin::Policy policy{.allow_users = {"alice"}};
  const struct {
    std::string name, path;
  } travel[] = {{"a/b", "/v1/admin/orgs/acme/policies/a%2Fb"}, {"x?y", "/v1/admin/orgs/acme/policies/x%3Fy"},
                {"a b", "/v1/admin/orgs/acme/policies/a%20b"}};
  for (const auto& t : travel) {
    // The name is encoded on the way out and decoded by the service, so a/b must arrive as one
    // policy name and not as two path levels.
    ASSERT_TRUE(c.set_policy(t.name, policy)) << t.name;
    EXPECT_EQ(last_request().target, t.path);
    EXPECT_EQ(last_request().method, "PUT");
    EXPECT_TRUE(admin_->policies().contains(t.name)) << t.name;  // one segment, decoded whole
    ASSERT_TRUE(c.delete_policy(t.name)) << t.name;
    EXPECT_EQ(last_request().target, t.path);
  }
  EXPECT_TRUE(admin_->policies().empty());

  // The same subject is added and then removed; it is the removal that carries it in the path,
  // which is why the target is checked after that call.
  ASSERT_TRUE(c.add_admin("x?y"));
  ASSERT_TRUE(c.remove_admin("x?y"));
  EXPECT_EQ(last_request().target, "/v1/admin/orgs/acme/admins/x%3Fy");

  const std::size_t before = service().service_requests().size();
  for (std::string_view bad : {"..", ".", ""}) {
    // The policy itself is valid, so the refusal can only come from the name.
    auto put = c.set_policy(bad, policy);
    ASSERT_FALSE(put) << bad;
    EXPECT_EQ(put.error().kind(), Kind::Config);
    EXPECT_FALSE(c.delete_policy(bad));
    EXPECT_FALSE(c.remove_admin(bad));
  }
  EXPECT_EQ(service().service_requests().size(), before);
}

TEST_F(AdminCalls, AuditQueryEncodingAndPages) {
  // Sequence numbers run from 1 to 5. Even values of i give the key event, so that one has 1, 3
  // and 5, and release has 2 and 4.
  for (int i = 0; i < 5; ++i) admin_->add_audit_event(i % 2 ? "release" : "key active/x", "s" + std::to_string(i));
  auto c = client();
  // Entries come newest first and before_seq is exclusive: with release and 4, event 4 is left out
  // and only 2 remains. An empty event adds no parameter. In the query a space becomes a plus
  // sign, unlike the %20 used in a path. A negative before_seq is sent as it is and matches
  // nothing.
  const struct {
    admin::AuditQuery q;
    std::string query;
    std::vector<std::int64_t> seqs;
  } cases[] = {
      {{.limit = 2}, "limit=2", {5, 4}},
      {{.limit = 10, .before_seq = 4, .event = ""}, "limit=10&before_seq=4", {3, 2, 1}},
      {{.limit = 10, .event = "key active/x"}, "limit=10&event=key+active%2Fx", {5, 3, 1}},
      {{.limit = 10, .before_seq = 4, .event = "release"}, "limit=10&before_seq=4&event=release", {2}},
      {{.limit = 10, .before_seq = -3}, "limit=10&before_seq=-3", {}},
  };
  for (const auto& t : cases) {
    auto page = c.audit_page(t.q);
    ASSERT_TRUE(page) << t.query << ": " << page.error().message();
    EXPECT_EQ(last_request().target, "/v1/admin/orgs/acme/audit?" + t.query);
    std::vector<std::int64_t> seqs;
    for (const auto& e : page->entries) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, t.seqs) << t.query;
    // Has to hold for filtered and empty pages too, although their entries are not consecutive.
    EXPECT_TRUE(page->chain_valid);
  }
  auto plain = c.audit(3);
  ASSERT_TRUE(plain);
  EXPECT_EQ(last_request().query, "limit=3");
  EXPECT_EQ(plain->entries.size(), 3u);
}

TEST_F(AdminCalls, RevokeTakesTheFilesIdAfterPresence) {
  const auto file = sealed_file("x.kyv");
  auto presence = std::make_shared<kyv_testing::ScriptedPresence>();
  // The gate takes a period of 15 minutes, during which a confirmation may be reused; the lock()
  // call further down exists to end it.
  auto c = client().with_presence(kyv_client::PresenceGate::new_(presence, std::chrono::minutes(15)));
  auto id = c.revoke(file);
  ASSERT_TRUE(id) << id.error().message();
  // The caller passes only a path; the id is read out of the sealed file and must equal the one
  // packing reported.
  EXPECT_EQ(*id, kyv_base::hex_encode(artifact_id()));
  EXPECT_EQ(presence->reasons, std::vector<std::string>{"revoke a file"});
  ASSERT_EQ(admin_->revoked().size(), 1u);
  EXPECT_EQ(admin_->revoked()[0], artifact_id());
  EXPECT_EQ(last_request().target, "/v1/admin/orgs/acme/artifacts/" + *id + "/revoke");
  EXPECT_EQ(admin_->audit_log().back().artifact_id, *id);

  // Not a sealed file: refused before any prompt or request.
  const auto junk = dir.path / "junk";
  std::ofstream(junk) << "text";
  const std::size_t before = service().service_requests().size();
  presence->reasons.clear();
  // Ends the confirmation given for the first revoke. Without this, the empty list of reasons
  // below could mean a remembered confirmation instead of a file refused before the prompt.
  c.presence()->lock();
  auto bad = c.revoke(junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Rejected);
  EXPECT_TRUE(presence->reasons.empty());
  // A refused prompt sends nothing.
  presence->answers.push_back(std::unexpected(ClientError::not_confirmed()));
  auto refused = c.revoke(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotConfirmed);
  // Covers both refusals at once: neither the unsealed file nor the declined prompt led to a
  // request.
  EXPECT_EQ(service().service_requests().size(), before);
}

TEST_F(AdminCalls, AnEmptySuccessIsDoneButOtherBodiesMustBeJson) {
  auto c = client();
  // Stays in force for all the calls that follow, so each of them has to take a success without a
  // body as done.
  admin_->answer_empty(true);
  ASSERT_TRUE(c.set_policy("p", {.allow_users = {"alice"}}));
  EXPECT_TRUE(c.update_org({.display_name = "A", .key_agent_url = std::nullopt, .remove_key_agent = false}));
  EXPECT_TRUE(c.add_admin("carol"));
  EXPECT_TRUE(c.remove_admin("carol"));
  EXPECT_TRUE(c.delete_policy("p"));
  EXPECT_TRUE(c.revoke(sealed_file("e.kyv")));

  // Replaces the next reply only. The status is 200, so it is the body that fails: text that is
  // present has to parse as JSON, while an absent body is accepted.
  admin_->fail_next(kyv_testing::Reply::text(200, "done", "text/plain"));
  auto garbled = c.add_admin("dave");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind(), Kind::Other);
  EXPECT_TRUE(garbled.error().message().starts_with("invalid response: ")) << garbled.error().message();
}

TEST_F(AdminCalls, RefusalsBeforeAnythingIsSent) {
  auto c = client();
  // Removed after the client was made, which shows that the session is read at each call and not
  // kept from construction.
  std::filesystem::remove(c.paths().session_file);
  const std::size_t before = service().service_requests().size();
  auto no_session = c.org_overview();
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().kind(), Kind::NotLoggedIn);
  // An audit query must be turned down in the same way as the overview, with no request sent.
  EXPECT_EQ(c.audit(5).error().kind(), Kind::NotLoggedIn);
  // Checked before the session file is read.
  EXPECT_EQ(c.add_admin(" \t ").error().message(), "configuration error: enter the person's user ID");
  // There is still no session here, so getting the policy error rather than NotLoggedIn shows that
  // the arguments are checked first.
  EXPECT_EQ(c.set_policy("p", {}).error().message(),
            "configuration error: invalid policy: policy must allow at least one user or group");
  EXPECT_EQ(service().service_requests().size(), before);

  // The client has a dev configuration and KYV_DEV is set, yet a plain http address on another
  // host is still refused.
  auto insecure = c.agent_keys("http://agent.example");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message(), "configuration error: insecure URL http://agent.example");
}

TEST_F(AdminCalls, TheServicesRefusalsConvert) {
  // Only the token names mallory; the file's sub is still alice. The refusal therefore comes from
  // the service judging the token, not from the client reading the file.
  save_session(admin_->token_for("mallory"));  // not an administrator
  auto c = client();
  auto o = c.org_overview();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind(), Kind::Invalid);
  EXPECT_EQ(o.error().message(), "not an administrator");
  // The same client goes on with the administrator's token, as each call loads the saved session
  // anew.
  save_session(token());
  // A 404 with a detail is a refusal with its reason.
  EXPECT_EQ(c.delete_policy("missing").error().message(), "access denied: invalid request");
}

}  // namespace
