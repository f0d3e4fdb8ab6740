// The personal send commands: the request reader, the lookup and the send with what it
// records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>
#include "app_replies.hpp"

#include "kyv_app/personal.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/personal_world.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_app::App;
using kyv_app::Json;
namespace cmd = kyv_app::cmd;
namespace cp = kyv_client::personal;
using kyv_app::personal::PersonalSendRequest;
using kyv_app_test::error_of;

TEST(PersonalSendRequest, ReadAsAnObjectOrAnArrayOfItsValues) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;  // empty: read
  };
  // The array order is input, to, require_approval, one_time, expires_at, view_only,
  // allow_share_requests. The first four are required, which is why three values and eight values
  // both fail.
  const Case cases[] = {
      {"object, extra keys ignored",
       R"({"input":"a.pdf","to":["b@x.org"],"require_approval":true,"one_time":false,"expires_at":7,"view_only":true,
          "allow_share_requests":true,"colour":"red"})",
       ""},
      {"object, optional keys left out", R"({"input":"a.pdf","to":[],"require_approval":false,"one_time":true})", ""},
      {"four values", R"(["a.pdf",["b@x.org"],true,false])", ""},
      {"seven values", R"(["a.pdf",["b@x.org"],true,false,null,true,false])", ""},
      {"three values", R"(["a.pdf",["b@x.org"],true])", "4 to 7 values"},
      {"eight values", R"(["a.pdf",[],true,false,null,true,false,1])", "4 to 7 values"},
      {"no recipients key", R"({"input":"a.pdf","require_approval":true,"one_time":false})", "missing field `to`"},
      {"fractional expiry", R"({"input":"a","to":[],"require_approval":true,"one_time":false,"expires_at":1.5})",
       "expires_at"},
      {"expiry past the range",
       R"({"input":"a","to":[],"require_approval":true,"one_time":false,"expires_at":9223372036854775808})",
       "expires_at"},
      {"a recipient not text", R"({"input":"a","to":[3],"require_approval":true,"one_time":false})", "to"},
  };
  for (const auto& c : cases) {
    auto r = PersonalSendRequest::read_json(Json::parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // This has to be an ASSERT: the next check reads error(), which is not there if the request
      // was accepted.
      ASSERT_FALSE(r) << c.name;
      // Some failures name the field in the message and others in the path, so the expected text
      // is searched for in both joined together.
      EXPECT_NE((r.error().message() + " " + r.error().path()).find(c.error), std::string::npos)
          << c.name << ": " << r.error().message() << " at " << r.error().path();
    }
  }
  // Six values: the null in fifth place means no expiry, and the missing seventh leaves
  // allow_share_requests false.
  auto full = PersonalSendRequest::read_json(Json::parse(R"(["in.pdf",["b@x.org"],true,false,null,true])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->input, "in.pdf");
  EXPECT_EQ(full->to, std::vector<std::string>{"b@x.org"});
  EXPECT_TRUE(full->require_approval);
  EXPECT_FALSE(full->one_time);
  EXPECT_EQ(full->expires_at, std::nullopt);
  EXPECT_TRUE(full->view_only);
  EXPECT_FALSE(full->allow_share_requests);
}

// One service for the suite: its records are signed with the max key, which is slow. Bob
// receives; the application under test signs up as Alice.
class PersonalSendApp : public ::testing::Test {
 protected:
  static inline kyv_testing::PersonalWorld* world = nullptr;
  // Because the world is shared, anything a test registers stays visible to later ones. A further
  // test that sends files would have to allow for that in the exact counts below.
  static void SetUpTestSuite() { world = new kyv_testing::PersonalWorld(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
  // This is Alice's store, used both by her sign-up and by the App. Bob gets a separate one, so
  // neither can reach the other's keys through it.
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  static std::size_t seen() { return world->svc.service_requests().size(); }
};

TEST_F(PersonalSendApp, LookupAndSendRecordTheSealedFileAndItsName) {
  auto made = App::with_target(world->dir.path / "alice" / "config.toml", world->target, store);
  ASSERT_TRUE(made);
  // A reference into the App owned by made, which therefore has to stay alive until the end of the
  // test.
  App& app = **made;
  EXPECT_EQ(error_of(cmd::lookup(app, Json{{"email", "bob@example.org"}})), "not_configured: KYV is not set up yet");
  // The sign-up works on the App's paths and store from outside it, so the App learns of the new
  // account only through the reload that follows.
  ASSERT_TRUE(world->sign_up(app.paths(), store, "alice@example.org"));
  app.reload();
  auto bob = world->sign_up(kyv_client::Paths::for_config(world->dir.path / "bob" / "config.toml"),
                     std::make_shared<kyv_testing::MemoryStore>(), "bob@example.org");
  ASSERT_TRUE(bob) << bob.error().message();

  // The directory is asked with the trimmed address, the at sign encoded.
  auto contact = cmd::lookup(app, Json{{"email", "  Bob@example.org "}});
  ASSERT_TRUE(contact) << error_of(contact);
  // The answer has the address in lower case although the query kept the capital B, so it is not
  // an echo of what was typed.
  EXPECT_EQ(contact->dump(), fmt::format(R"({{"account":"{}","email":"bob@example.org"}})", bob->info.account));
  EXPECT_EQ(world->svc.service_requests().back().target, "/v1/directory?email=Bob%40example.org");
  EXPECT_EQ(error_of(cmd::lookup(app, Json{{"email", " nobody@example.org"}})),
            "invalid: nobody@example.org doesn't have an KYV account yet");

  // Sharing requests only travel with view-only; the rules carry no expiry of their own.
  const fs::path folder = world->dir.path / "files";
  fs::create_directories(folder);
  const fs::path report = folder / "report.pdf";
  std::ofstream(report) << "%PDF-1.4 figures";
  // Sharing requests are asked for while view_only is left out, a pair that the send has to settle
  // by turning sharing off.
  const Json req = {{"req",
                     {{"input", report.string()},
                      {"to", {"bob@example.org"}},
                      {"require_approval", true},
                      {"one_time", false},
                      {"allow_share_requests", true}}}};
  auto sent = cmd::send_personal(app, req);
  ASSERT_TRUE(sent) << error_of(sent);
  // The sealed file goes next to its source with the extension replaced: report.pdf gives
  // report.kyv.
  const fs::path sealed = folder / "report.kyv";
  // The id is not known in advance, so it is taken from the answer and put into the expected text;
  // the other values are fixed.
  const std::string id = (*sent)["artifact_id"];
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. Doubled braces are how fmt writes a single one.
  EXPECT_EQ(sent->dump(),
            fmt::format(R"j({{"path":"{}","artifact_id":"{}","recipients":[{{"account":"{}","email":"bob@example.org"}}],)j"
                        R"j("rules":{{"require_approval":true,"one_time":false,"expires_at":null,"view_only":false,)j"
                        R"j("allow_share_requests":false}},"expires_at":null,"protection":"maximum (ML-KEM-1024 + )j"
                        R"j(P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)"}})j",
                        sealed.string(), id, bob->info.account));
  EXPECT_TRUE(fs::exists(sealed));
  EXPECT_TRUE(app.produced(sealed));
  // The name kept for the id is that of the original file, not of the sealed one.
  EXPECT_EQ(app.local_name(id), "report.pdf");
  std::ifstream names(app.names_path());
  const std::string text{std::istreambuf_iterator<char>(names), {}};
  EXPECT_NE(text.find(id), std::string::npos);
  // An ASSERT, since the next line indexes the first entry. That line checks that the service was
  // given the corrected rule too, not just the caller.
  ASSERT_EQ(world->files->registered().size(), 1u);
  EXPECT_FALSE(world->files->registered()[0].rules.allow_share_requests);

  // A second send of the same file finds its sealed file and registers nothing.
  fs::remove(app.names_path());
  auto again = cmd::send_personal(app, req);
  EXPECT_EQ(error_of(again),
            fmt::format("output_exists: {} already exists (use --overwrite or choose another directory)", sealed.string()));
  // The error carries the path as a value of its own, so a caller need not pick it out of the
  // message.
  EXPECT_EQ(again.error().app_error()->path(), sealed);
  EXPECT_EQ(world->files->registered().size(), 1u);
  EXPECT_FALSE(fs::exists(app.names_path()));

  // A request the reader refuses sends nothing.
  const auto from = seen();
  const Json no_to = {{"req", {{"input", report.string()}, {"require_approval", true}, {"one_time", false}}}};
  // Only the start is compared, because the reader's own detail follows it.
  EXPECT_TRUE(error_of(cmd::send_personal(app, no_to)).starts_with("arg: invalid args `req` for command `send_personal`"));
  // An unchanged count means the request was refused before anything went to the service.
  EXPECT_EQ(seen(), from);
}

}  // namespace
