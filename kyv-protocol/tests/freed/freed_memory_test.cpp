// Secrets leave no copy behind: every block this program frees while a probe is armed is
// scanned for the secrets of the test (in UTF-8, UTF-16 and UTF-32, as given and lower-cased).
// The replaced allocation functions (every plain form, on malloc and free) serve this binary
// alone; unarmed they only forward to malloc and free.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_protocol/email_account.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/oidc_login.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/personal_account.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/freed_scan.hpp"
#include "kyv_testing/raw_server.hpp"

namespace {

using kyv_testing::freed::Probe;

using namespace kyv_protocol;

constexpr char kPassword[] = "Qz7-Marker-Passw0rd-Secret!";
constexpr char kNewPassword[] = "Vw3-Other-Marker-Passphrase";
constexpr char kClientSecret[] = "client-secret-Marker-41c9d7";
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

TEST(SecretHygiene, PasswordStrengthLeavesNoCopy) {
  const std::vector<std::string> inputs{"marker@example.org", "Qz7"};
  Probe probe({kPassword});
  probe.arm();
  const auto s = email_account::password_strength(kPassword, inputs);
  EXPECT_EQ(probe.disarm(), 0);
  EXPECT_GT(s.score, 0);
}

TEST(SecretHygiene, RequestBodiesWithPasswordsLeaveNoCopy) {
  kyv_testing::RawServer raw(kAnswer);
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  // The key fields after the password make the writer outgrow its buffer several times.
  const email_account::EmailAccountRequest signup{.challenge = {},
                                                  .code = "123456",
                                                  .email = "someone@example.org",
                                                  .password = kPassword,
                                                  .first_name = std::nullopt,
                                                  .last_name = std::nullopt,
                                                  .signing_public = kyv_base::Bytes(2688, 0x5a),
                                                  .kem_public = kyv_base::Bytes(1665, 0xa5)};
  const email_account::ChangePasswordRequest change{.current_password = kPassword, .new_password = kNewPassword};
  const auto key = kyv_testing::make_signing_key(kyv_crypto::keys::kind::MaxSign, 0x62);
  const personal::DeviceCredentials device{key, "acct-1"};
  {
    Probe probe({kPassword, kNewPassword});
    probe.arm();
    auto sent = endpoints::send<endpoints::kEmailAccount>(*http, raw.base_url(), {}, signup);
    EXPECT_TRUE(sent) << sent.error().message();
    auto changed = endpoints::call<endpoints::kChangePassword>(*http, device, raw.base_url(), {}, change);
    EXPECT_TRUE(changed) << changed.error().message();
    // Refused before sending: the body is wiped all the same.
    auto refused = endpoints::send<endpoints::kEmailAccount>(*http, "http://example.org", {}, signup);
    EXPECT_FALSE(refused);
    EXPECT_EQ(probe.disarm(), 0);
  }
}

TEST(SecretHygiene, TokenExchangeLeavesNoCopy) {
  kyv_testing::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"id_token\":\"t\"}");
  auto http = client::ManagedClient::new_(true);
  ASSERT_TRUE(http);
  const oidc_login::Discovery discovery{raw.base_url(), raw.base_url() + "/authorize", raw.base_url() + "/token",
                                        raw.base_url() + "/jwks"};
  const auto pkce = oidc_login::Pkce::new_();
  {
    Probe probe({kClientSecret, pkce.verifier});
    probe.arm();
    auto token = oidc_login::exchange_code(*http, discovery, "the-code", "http://127.0.0.1:9/callback", "client-1",
                                           pkce, std::string_view(kClientSecret));
    EXPECT_EQ(probe.disarm(), 0);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "t");
  }
}

}  // namespace
