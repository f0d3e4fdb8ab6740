// Passwords in page calls leave no copy behind: every block this program frees while a probe is
// armed is scanned for the secrets (in UTF-8, UTF-16 and UTF-32, as given and lower-cased) while
// the bridge reads the call and the command runs. The replaced allocation functions serve this
// binary alone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "../bridge_world.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/freed_scan.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_desktop::bridge::Request;
using kyv_desktop::bridge::Response;

constexpr char kPassword[] = "Qz7-Bridge-Marker-Passw0rd!";
constexpr char kRecovery[] = "Vw3-Recovery-Marker-Passphrase";

using kyv_testing::freed::Probe;

class BridgeSecrets : public ::testing::Test, protected BridgeWorld {
 protected:
  kyv_desktop::bridge::Bridge bridge{{*app, handle, views, pending},
                                     acl,
                                     {[](kyv_desktop::bridge::Job j) { j(); },
                                      [](kyv_desktop::bridge::Job j) {
                                        j();
                                        return true;
                                      },
                                      [](kyv_desktop::bridge::Job j) { j(); }},
                                     [](const Request&) -> std::optional<Response> { return std::nullopt; }};

  // The call's answer; the probe is armed from the moment the body is handed over until the
  // answer is in.
  Response call(Probe& probe, std::string command, std::string_view body) {
    Request r{std::move(command), "main", true, decltype(Request::body)::value_type(body.data(), body.size())};
    std::optional<Response> out;
    probe.arm();
    bridge.handle(std::move(r), [&](Response answer) { out = std::move(answer); });
    EXPECT_EQ(probe.disarm(), 0) << body.substr(0, 40);
    EXPECT_TRUE(out);
    return out.value_or(Response{});
  }
};

TEST(BridgeSecretsProbe, SeesAPlainCopy) {
  Probe probe({kPassword});
  probe.arm();
  { const std::string copy = std::string(kPassword) + " in a plain string"; }
  EXPECT_GT(probe.disarm(), 0);
}

TEST_F(BridgeSecrets, PasswordsInCallsLeaveNoCopyWhateverTheCommandAnswers) {
  Probe probe({kPassword, kRecovery});
  const std::string form = fmt::format(
      R"({{"email": "ada@example.org", "password": "{}", "first_name": null, "last_name": null, )"
      R"("challenge": "{}", "code": "123456"}})",
      kPassword, std::string(32, 'a'));
  const std::tuple<const char*, std::string, int> calls[] = {
      // Answered from the password alone.
      {"password_strength", fmt::format(R"({{"password": "{}", "inputs": ["ada@example.org"]}})", kPassword), 200},
      // Refused after its arguments were read: no setup.
      {"change_password", fmt::format(R"({{"current": "{}", "new": "{}"}})", kPassword, kRecovery), 400},
      // Their dialogs are cancelled.
      {"save_backup", fmt::format(R"({{"password": "{}"}})", kPassword), 200},
      {"email_restore", fmt::format(R"({{"form": {}, "recoveryPassword": "{}", "replace": false}})", form, kRecovery),
       200},
      {"restore", fmt::format(R"({{"issuer": null, "password": "{}", "devUser": null, "replace": false}})", kRecovery),
       200},
      // Refused by the bridge: a repeated key, and a body that is not JSON.
      {"password_strength", fmt::format(R"({{"password": "{}", "password": "{}"}})", kPassword, kRecovery), 400},
      {"change_password", fmt::format(R"({{"current": "{}", "new": "{})", kPassword, kRecovery), 400},
  };
  for (const auto& [command, body, status] : calls) {
    const auto r = call(probe, command, body);
    EXPECT_EQ(r.status, status) << command << " " << r.body;
  }
  EXPECT_EQ(handle.dialogs.size(), 3u);
}

}  // namespace
