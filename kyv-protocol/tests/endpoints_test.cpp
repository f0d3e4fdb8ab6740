/*
 * Checks the table of HTTP routes from three sides: the shape of its entries, the text of the
 * paths built from them, and the requests that leave the client. A path is built by giving a route
 * one typed value for each placeholder, and the call template takes its route as a template
 * argument. The path tests need no server. The fixture tests send calls to a local server and then
 * inspect what it received, so an encoding or header mistake shows up as it would on the wire.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <mutex>
#include <set>
#include "kyv_base/json_record.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/admin.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/policy.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/signed_requests.hpp"
#include "kyv_testing/test_server.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::endpoints;
using kyv_testing::Reply;
using kyv_testing::ServerRequest;
using kyv_testing::TestServer;
using Slot = Param::Slot;

namespace {

client::ManagedClient dev_client() {
  auto c = client::ManagedClient::new_(true);
  // Aborting stands in for a fatal assertion, which gtest allows only in functions returning void.
  if (!c) std::abort();
  return std::move(*c);
}

// A valid value for every kind of placeholder.
Param sample(Slot s) {
  // There is no default label, so compilers that check enum switches can point out a new slot kind
  // that lacks a sample here. A value outside the enum falls through to the abort.
  switch (s) {
    case Slot::Org: return Param::org("acme");
    case Slot::ArtifactId: return Param::artifact_id({});
    case Slot::RequestId: return Param::request_id({});
    case Slot::Action: return Param::action(Action::Approve);
    case Slot::Email: return Param::email("a@example.org");
    case Slot::Subject: return Param::subject("u");
    case Slot::Name: return Param::policy("p");
    case Slot::Query: return Param::query({.limit = 1});
  }
  std::abort();
}

}  // namespace

TEST(EndpointTable, EveryRouteIsWellFormed) {
  const auto routes = all_routes();
  EXPECT_EQ(routes.size(), 43u);
  // Method and pattern together must be unique. Issuer endpoint routes stay out of the set because
  // their patterns are empty, and two with the same method would collide.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Route* r : routes) {
    if (r->base != Base::IssuerEndpoint) {
      EXPECT_TRUE(seen.insert({r->method_name(), r->pattern}).second) << r->pattern;
    }
    EXPECT_EQ(r->pattern.empty(), r->base == Base::IssuerEndpoint) << r->pattern;
    if (!r->pattern.empty()) {
      EXPECT_EQ(r->pattern.front(), '/') << r->pattern;
    }
    if (r->auth == Auth::Signed || r->auth == Auth::Bearer) {
      EXPECT_EQ(r->base, Base::Service) << r->pattern;
    }
    if (r->auth == Auth::TokenInBody) {
      EXPECT_NE(r->body, "none") << r->pattern;
    }
    if (r->method == Method::Get || r->method == Method::Delete) {
      EXPECT_EQ(r->body, "none") << r->pattern;
    }

    // Fill the placeholders in order: the pattern's names are all known, and the builder
    // takes exactly one value of the right kind for each.
    std::vector<Slot> slots;
    // Walks from one opening brace to the next and cuts out the name between the braces. In a
    // pattern such as "/a/{x}" the braces are at 3 and 5, so substr(4, 1) gives "x".
    for (std::size_t i = r->pattern.find('{'); i != std::string_view::npos; i = r->pattern.find('{', i + 1)) {
      auto close = r->pattern.find('}', i);
      ASSERT_NE(close, std::string_view::npos) << r->pattern;
      auto slot = slot_of(r->pattern.substr(i + 1, close - i - 1));
      ASSERT_TRUE(slot) << r->pattern;
      slots.push_back(*slot);
    }
    std::expected<std::string, ProtocolError> built;
    // The values are passed as a brace list whose length is fixed in the source, hence one case
    // for each count. A route with three placeholders fails here until a case is added for it.
    switch (slots.size()) {
      case 0: built = r->path(); break;
      case 1: built = r->path({sample(slots[0])}); break;
      case 2: built = r->path({sample(slots[0]), sample(slots[1])}); break;
      default: FAIL() << r->pattern;
    }
    ASSERT_TRUE(built) << r->pattern << ": " << built.error().message();
    EXPECT_EQ(built->find_first_of("{}"), std::string::npos) << *built;
    if (!slots.empty()) {
      EXPECT_FALSE(r->path()) << r->pattern;  // too few values
    }
    // The switch above admits at most two placeholders, so three values are too many for every
    // route that gets this far.
    EXPECT_FALSE(r->path({sample(Slot::Query), sample(Slot::Query), sample(Slot::Query)})) << r->pattern;
  }
  // Values of the wrong kind do not fit, even when the text would.
  EXPECT_FALSE(kRemoveAdmin.path({Param::org("acme"), Param::policy("u")}));
  EXPECT_FALSE(kFileStatus.path({Param::request_id({})}));
  // The braces set just the first byte of the id and leave the other fifteen zero, which gives
  // "ab" followed by thirty zeros.
  EXPECT_EQ(*kDecideRequest.path({Param::request_id({0xab}), Param::action(Action::Decline)}),
            "/v1/me/requests/ab000000000000000000000000000000/decline");
}

TEST(EndpointPaths, ValuesTravelAsOneEncodedSegment) {
  struct Case {
    Param value;
    std::string want;  // the path under /v1/admin/orgs/acme/admins/ or /policies/
  };
  // The percent sign is itself encoded, so "%2e" becomes "%252e" and can't turn into a dot when
  // the server decodes it. Three dots pass unchanged because only "." and ".." have a special
  // meaning as path segments. The trimming of a name to be written also covers non-ASCII blanks
  // such as U+3000.
  const Case cases[] = {
      {Param::subject("a b"), "a%20b"},
      {Param::subject("a/b"), "a%2Fb"},
      {Param::subject("../admin"), "..%2Fadmin"},
      {Param::subject("a?b#c"), "a%3Fb%23c"},
      {Param::subject("auth0|12+3%41"), "auth0%7C12%2B3%2541"},
      {Param::subject("\xc3\xa9"), "%C3%A9"},
      {Param::subject("..."), "..."},
      {Param::subject(" . "), "%20.%20"},
      {Param::subject("%2e"), "%252e"},
      {Param::policy("team/finance reports"), "team%2Ffinance%20reports"},
      {Param::policy(" x "), "%20x%20"},  // as given when deleting
      {Param::policy_to_write(" team/a\u3000"), "team%2Fa"},
  };
  for (const auto& c : cases) {
    // The case's value picks the route: a subject goes to the admin route and everything else to
    // the policy route. A case with another kind of value would need a route of its own.
    auto& route = c.value.slot() == Slot::Subject ? kRemoveAdmin : kDeletePolicy;
    auto p = route.path({Param::org("acme"), c.value});
    ASSERT_TRUE(p) << c.want << ": " << p.error().message();
    const std::string prefix = c.value.slot() == Slot::Subject ? "/v1/admin/orgs/acme/admins/" : "/v1/admin/orgs/acme/policies/";
    EXPECT_EQ(*p, prefix + c.want);
  }
  // The written policy name is trimmed and lands where the deleted one does.
  EXPECT_EQ(*kPutPolicy.path({Param::org("acme"), Param::policy_to_write(" team/a ")}),
            *kDeletePolicy.path({Param::org("acme"), Param::policy("team/a")}));
}

TEST(EndpointPaths, QueryValues) {
  // Builds one audit path with the organisation fixed, so each expectation below varies just the
  // query.
  const auto audit = [](std::uint32_t limit, std::optional<std::int64_t> before, std::optional<std::string> event) {
    AuditQuery q;
    q.limit = limit;
    q.before_seq = before;
    q.event = std::move(event);
    return *kAuditPage.path({Param::org("acme"), Param::query(q)});
  };
  const std::string at = "/v1/admin/orgs/acme/audit?";
  // Optional values that are unset leave no key behind.
  EXPECT_EQ(audit(50, {}, {}), at + "limit=50");
  // An empty event is dropped like an unset one, while a negative sequence number is passed on
  // with its sign.
  EXPECT_EQ(audit(50, -3, ""), at + "limit=50&before_seq=-3");
  // In a query a blank becomes "+", unlike the "%20" used in path segments. The limit is the
  // largest 32-bit unsigned value and must not be printed as a negative number.
  EXPECT_EQ(audit(4294967295u, 9, "key revoked"), at + "limit=4294967295&before_seq=9&event=key+revoked");
  EXPECT_EQ(audit(1, {}, "a&b=c#d"), at + "limit=1&event=a%26b%3Dc%23d");

  // Blanks are trimmed at both ends, including the tab and the line separator U+2028, but the one
  // inside the address is kept and encoded.
  EXPECT_EQ(*kDirectory.path({Param::email(" Ada Lovelace@example.org\t\u2028")}),
            "/v1/directory?email=Ada+Lovelace%40example.org");
}

class EndpointCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each path is registered under all five methods, so a call sent with the wrong method still
    // gets an answer, and the mistake shows in the recorded request. The paths are listed in their
    // encoded form.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"})
      for (const char* p : {"/v1/admin/orgs/acme/admins/a%20b%2Fc%3Fd%23e", "/v1/admin/orgs/acme/policies/x%2Fy",
                            "/v1/admin/orgs/acme/artifacts/0102030405060708090a0b0c0d0e0f10/revoke", "/v1/artifacts"})
        server.on(m, p, [](const ServerRequest&) { return Reply::json("{}"); });
    server.start();
  }
  TestServer server;
  client::ManagedClient http = dev_client();
};

TEST_F(EndpointCalls, UnplaceableValuesAreRefusedBeforeAnyRequest) {
  const std::string base = server.base_url();
  for (std::string_view bad : {"", ".", ".."}) {
    // The path is built before anything is sent, so a value that can't stand as a segment ends the
    // call with an error of kind Network although the network was never used.
    auto admin = call<kRemoveAdmin>(http, base, {Param::org("acme"), Param::subject(bad)}, "tok");
    ASSERT_FALSE(admin) << bad;
    EXPECT_EQ(admin.error().kind(), ProtocolError::Kind::Network);
    EXPECT_EQ(admin.error().message(),
              fmt::format("network error: builder error: user id \"{}\" cannot be placed in a request path", bad));
    auto policy = call<kDeletePolicy>(http, base, {Param::org("acme"), Param::policy(bad)}, "tok");
    ASSERT_FALSE(policy) << bad;
    EXPECT_NE(policy.error().message().find("policy name"), std::string::npos);
  }
  // Trimming comes first, so a name of blanks or a blank-padded dot segment is refused too.
  for (std::string_view bad : {"  ", " .. ", "\u00a0.\u00a0"})
    EXPECT_FALSE(kPutPolicy.path({Param::org("acme"), Param::policy_to_write(bad)})) << bad;
  // Organisation ids must be identifiers.
  for (std::string_view bad : {"", ".", "..", "Acme", "a/b", "a b", "-x"})
    EXPECT_FALSE(call<kRemoveAdmin>(http, base, {Param::org(bad), Param::subject("u")}, "tok")) << bad;
  // This is the point of the test: an error alone wouldn't tell whether a request had already gone
  // out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EndpointCalls, EncodedSegmentsReachTheServerWhole) {
  const std::string base = server.base_url();
  auto org = kyv_format::ident::Identifier::literal("acme");
  auto removed = call<kRemoveAdmin>(http, base, {Param::org(org), Param::subject("a b/c?d#e")}, "tok");
  ASSERT_TRUE(removed) << removed.error().message();
  auto deleted = call<kDeletePolicy>(http, base, {Param::org(org), Param::policy("x/y")}, "tok");
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Sixteen bytes counting up from 1, so a swapped or dropped byte would change the hex text in
  // the registered path.
  const Id16 id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto revoked = call<kRevokeArtifact>(http, base, {Param::org(org), Param::artifact_id(id)}, "tok", NullBody{});
  ASSERT_TRUE(revoked) << revoked.error().message();
  // The bytes 0x89 0x4B encode to "iUs=" and the single byte 0x54 to "VA==", so the expected body
  // covers both lengths of padding.
  auto registered = call<kRegisterArtifact>(http, base, {}, "tok", ArtifactRegistration{{0x89, 'K'}, {'T'}});
  ASSERT_TRUE(registered) << registered.error().message();

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/v1/admin/orgs/acme/admins/a%20b%2Fc%3Fd%23e");
  EXPECT_EQ(reqs[0].body, "");
  // A call without a body must not announce a content type either.
  EXPECT_FALSE(reqs[0].header("content-type"));
  EXPECT_EQ(reqs[1].target, "/v1/admin/orgs/acme/policies/x%2Fy");
  // Revoking sends the JSON value null as a JSON body with the bearer token.
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "null");
  EXPECT_EQ(reqs[2].header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer tok");
  // The registration body has exactly its two keys, Base64 with padding.
  EXPECT_EQ(reqs[3].body, R"({"header_region":"iUs=","trailer":"VA=="})");
  for (const auto& r : reqs) EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

TEST_F(EndpointCalls, RecordCallsTakeTheirShapeFromTheTable) {
  const std::string base = server.base_url();
  std::vector<ServerRequest> seen;
  std::mutex mu;
  auto record = [&](std::string answer) {
    // The answer is captured by copy because it is a parameter of the outer lambda and is gone
    // when the handler runs. The list and the mutex are captured by reference and belong to the
    // test.
    return [&, answer](const ServerRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      return Reply::json(answer);
    };
  };
  kyv_testing::SignedRequestChecker checker;
  static const auto device_key = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x3c);
  // The account name has to match the one in the device credentials below, because the checker
  // looks for the key that belongs to the account in the request.
  checker.add_account("acct-9", device_key.verifying_key());
  policy::Policy written;
  written.allow_groups = {"finance"};
  // The server answers with the same text the client is expected to send, so one string serves for
  // the request body and for reading the reply back.
  const std::string policy_json = policy::write_policy(written);
  server.on("PUT", "/v1/admin/orgs/acme/policies/team%2Fa", record(policy_json));
  server.on("POST", "/v1/orgs/acme/verify", record("{}"));
  // The signature is checked before the request is recorded. A bad one gets a 401 and never enters
  // the list, so it also breaks the count of three below.
  server.on("GET", "/v1/me/history", [&](const ServerRequest& r) {
    auto who = checker.check(r);
    if (!who) return Reply::json(R"({"error":"not_authorized","detail":")" + who.error() + "\"}", 401);
    return record(R"({"sent":[],"received":[]})")(r);
  });

  // A policy written under a trimmed name with a slash, with the bearer token.
  auto put = call<kPutPolicy>(http, base, {Param::org("acme"), Param::policy_to_write(" team/a ")}, "tok", written);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(*put, written);
  // The ID token travels in the body only.
  auto verified = call<kVerifyOrg>(http, base, {Param::org("acme")}, admin::VerifyOrgRequest{"id.tok.en"});
  ASSERT_TRUE(verified) << verified.error().message();
  // A signed GET: no body, no content type, and the signature covers the empty body.
  personal::DeviceCredentials device{device_key, "acct-9"};
  auto history = call<kHistory>(http, device, base, {});
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_TRUE(history->sent.empty());

  // The calls ran one after another and have returned, so the list is in call order and is read
  // without the lock.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, policy_json);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The token in the body is the credential of this call, so a bearer header as well would be
  // wrong.
  EXPECT_FALSE(seen[1].header("authorization"));
  EXPECT_EQ(seen[1].body, R"({"id_token":"id.tok.en"})");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].header("content-type"));
  EXPECT_EQ(seen[2].header("kyv-account"), "acct-9");
  // A signed request names its account in a header of its own and carries no bearer token.
  EXPECT_FALSE(seen[2].header("authorization"));
}

TEST_F(EndpointCalls, ListedPoliciesKeepTheLastOfARepeatedName) {
  const std::string base = server.base_url();
  server.on("GET", "/v1/admin/orgs/acme/policies", [](const ServerRequest&) {
    // The name "p" appears twice with different users, and "zeta" comes before it in the text. The
    // result must have two entries, ordered by name rather than by arrival, with the later "p"
    // kept.
    return Reply::json(R"({"zeta":{"allow_groups":["z"]},"p":{"allow_users":["first"]},"p":{"allow_users":["last"]}})");
  });
  server.on("GET", "/v1/admin/orgs/beta/policies", [](const ServerRequest&) {
    return Reply::json(R"({"p":{"allow_users":[],"allow_users":[]}})");
  });
  auto listed = call<kListPolicies>(http, base, {Param::org("acme")}, "tok");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->begin()->first, "p");
  EXPECT_EQ(listed->at("p").allow_users, std::vector<std::string>{"last"});
  // Writing the map out again shows that no trace of the earlier entry survives.
  EXPECT_EQ(policy::write_policy_map(*listed).find("first"), std::string::npos);

  // Inside one policy a repeated key is still refused.
  auto inner = call<kListPolicies>(http, base, {Param::org("beta")}, "tok");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind(), ProtocolError::Kind::InvalidResponse);
  EXPECT_NE(inner.error().message().find("duplicate field `allow_users`"), std::string::npos) << inner.error().message();
}
