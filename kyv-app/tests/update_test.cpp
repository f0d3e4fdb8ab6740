// The update check of the application object against the update double: what is offered
// and kept for the installation, what clears the slot and what leaves it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_files.hpp"
#include "kyv_app/update.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "kyv_testing/update_double.hpp"

namespace {

using kyv_app::App;
using kyv_app::Json;
using kyv_app::PendingUpdate;
namespace update = kyv_client::update;

class UpdateCommands : public ::testing::Test {
 protected:
  // Members are built in this order, and make() depends on it: it reads dir and calls
  // server.base_url(), so both must exist before app is initialised. The two environment overrides
  // come first as well, so the application object is created with them already in force.
  kyv_testing::TempDir dir;
  kyv_testing::ScopedEnv home{"HOME", dir.path.string()};
  kyv_testing::ScopedEnv not_dev{"KYV_DEV", std::nullopt};
  kyv_testing::UpdateDouble server;
  std::unique_ptr<App> app = make();
  // One slot serves every check of a test, so an offer kept by one call is still there for the
  // next to replace, clear or leave.
  PendingUpdate slot;

  std::unique_ptr<App> make() {
    auto a = App::with_target(dir.path / "config.toml", {"https://svc.example", std::string(64, 'a'), false},
                              std::make_shared<kyv_testing::MemoryStore>());
    EXPECT_TRUE(a);
    (*a)->use_update_source(update::update_source_from(server.base_url(), kyv_testing::release_signer()));
    return std::move(*a);
  }
  void publish(std::string_view version, std::string url = "https://downloads.example/kyv-desktop") {
    server.publish(kyv_testing::release_manifest_json(
        version, {{"linux-x86_64", kyv_testing::sample_package(std::move(url))}}, "Faster opening"));
  }
  // The answer's JSON text, or the error's kind and message.
  std::string check(std::string_view running = "0.9.9") {
    // Three outcomes share one string: an error as JSON, "null" when nothing is offered, or the
    // offer itself. An error is also different from "null", so kept() is what shows whether an
    // offer was stored.
    auto r = kyv_app::cmd::check_update(*app, slot, running, Json::object());
    if (!r) return r.error().to_json().dump();
    return r->dump();
  }
  std::string kept() { return slot.get() ? slot.get()->version : "empty"; }
};

TEST_F(UpdateCommands, ANewerReleaseIsOfferedAndKeptUntilTheNextCheck) {
  publish("0.10.0");  // numeric parts: newer than 0.9.9
  // The middle part decides: 10 is above 9, although "0.10.0" sorts before "0.9.9" as text.
  EXPECT_EQ(check(), R"({"version":"0.10.0","notes":"Faster opening","released_at":1767225600,"platform":"linux-x86_64",)"
                     R"("package":{"url":"https://downloads.example/kyv-desktop","size":48213504,"sha512":")" +
                         std::string(128, 'a') + R"(","signature":"untrusted comment: signature\nRWQ..."}})");
  EXPECT_EQ(kept(), "0.10.0");
  EXPECT_EQ(server.server().requests().back().path, "/manifest");

  // Nothing newer: null, and the older offer goes.
  EXPECT_EQ(check("0.10.0"), "null");
  // The server still publishes 0.10.0; only the running version rose to meet it. An equal version
  // is not an offer, and the successful check empties the slot.
  EXPECT_EQ(kept(), "empty");
  publish("0.10.0");
  EXPECT_NE(check(), "null");
  EXPECT_EQ(kept(), "0.10.0");
  // A 404 counts as "no release", a valid answer that clears the slot, unlike the 500 in the next
  // test, which is an error and leaves it alone.
  server.answer(404, "");
  EXPECT_EQ(check(), "null");
  EXPECT_EQ(kept(), "empty");
}

TEST_F(UpdateCommands, FailedChecksKeepTheOffer) {
  publish("1.0.0");
  ASSERT_NE(check(), "null");

  // The version is newer than the kept one, so only the plain http URL can cause the refusal. The
  // whole check fails and 1.0.1 never reaches the slot.
  publish("1.0.1", "http://downloads.example/kyv-desktop");
  EXPECT_EQ(check(),
            R"({"deny_reason":null,"exit_code":1,"kind":"rejected","message":"artifact rejected: update refused: insecure download URL","path":null})");
  // A running version needs more than two parts: "1.0" is reported as a configuration error with
  // exit code 2, not as a rejected artifact with code 1.
  EXPECT_EQ(check("1.0"),
            R"({"deny_reason":null,"exit_code":2,"kind":"config","message":"configuration error: invalid app version \"1.0\"","path":null})");
  const auto other = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x21);
  // This manifest lists no package, yet the error names the signing key, so the signature is
  // judged before the contents.
  server.publish(kyv_testing::sign_release(kyv_testing::release_manifest_json("2.0.0", {}), other));
  EXPECT_NE(check().find(R"("kind":"rejected","message":"artifact rejected: update refused: the release is signed by a key this app doesn't trust")"),
            std::string::npos)
      << check();
  server.answer(500, "{}");
  EXPECT_NE(check().find(R"("kind":"unavailable")"), std::string::npos) << check();
  // Four failures of different kinds later, the slot still holds the first offer.
  EXPECT_EQ(kept(), "1.0.0");
}

TEST_F(UpdateCommands, ChecksTurnedOffAskNothingAndClearTheSlot) {
  publish("1.0.0");
  ASSERT_NE(check(), "null");
  // Baseline for the comparison below: the count already includes the request of the first check.
  const auto before = server.server().requests().size();

  auto state = kyv_app::cmd::set_check_updates(*app, Json{{"on", false}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["prefs"]["check_updates"], false);
  // The switch does not touch this flag, which stays true while an update source is set; the last
  // test removes the source and sees it false.
  EXPECT_EQ((*state)["updates_available"], true);
  EXPECT_EQ(kept(), "1.0.0");  // until the next check
  EXPECT_NE(kyv_app_test::read_file(dir.path / "desktop.json").find(R"("check_updates": false)"), std::string::npos);

  EXPECT_EQ(check(), "null");
  EXPECT_EQ(kept(), "empty");
  // An unchanged count proves that the "null" came from the preference and not from an answer of
  // the server.
  EXPECT_EQ(server.server().requests().size(), before);

  ASSERT_TRUE(kyv_app::cmd::set_check_updates(*app, Json{{"on", true}}));
  EXPECT_EQ(app->prefs().check_updates, true);
  EXPECT_NE(check(), "null");

  // Leaving out "on" is an argument error; no default is assumed.
  auto missing = kyv_app::cmd::set_check_updates(*app, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().arg_error());
}

TEST_F(UpdateCommands, WithoutASourceNothingIsOffered) {
  // The server publishes a much newer release, so a leftover source would show up both as an offer
  // and as a recorded request.
  app->use_update_source(std::nullopt);
  publish("9.0.0");
  EXPECT_EQ(check(), "null");
  EXPECT_EQ(app->state().updates_available, false);
  EXPECT_TRUE(server.server().requests().empty());
}

}  // namespace
