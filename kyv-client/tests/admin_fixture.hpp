/*
 * Gives each test a signed-in client whose requests go to a local service double. The double is
 * started once per suite and shared, while the administration state, the temporary folder, the
 * token and the session file are made afresh for each test. SetUp registers the administrator,
 * mints the token, saves the session and last notes how many requests the double has already
 * recorded. A test then calls client() and checks the outcome through admin_, last_request() or
 * the request counts.
 */
#pragma once
// A client signed in as an administrator of "acme", against the service double with its
// administration API.
#include <gtest/gtest.h>

#include <memory>

#include "client_fixtures.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/session.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_testing/admin_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace kyv_client_test {

class AdminCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    double_ = new kyv_testing::ServiceDouble();
    double_->start();
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override {
    // Attached to the shared double by reference, so it has to go before TearDownTestSuite deletes
    // that. It does, as it belongs to the single test's fixture object.
    admin_ = std::make_unique<kyv_testing::AdminDouble>(
        *double_,
        kyv_testing::OrgEntry{.org_id = "acme",
                              .display_name = "Acme",
                              .domain = "acme.example",
                              .idp_issuer = "https://idp.example",
                              .runs_key_agent = true,
                              .keys = {}},
        std::vector<std::string>{"alice"});
    // Minted once: a token made again a second later carries another expiry.
    token_ = admin_->token_for("alice");
    save_session(token_);
    // Taken last, so that anything the setup itself sent is left out. With 4 requests recorded
    // here and 6 later, requests() returns the final 2.
    baseline_ = double_->service_requests().size();
  }
  // The service's requests since this test began.
  std::vector<kyv_testing::ServerRequest> requests() const {
    auto all = double_->service_requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(baseline_));
    return all;
  }

  kyv_testing::ServiceDouble& service() { return *double_; }
  const std::string& token() const { return token_; }
  // May be called again during a test to change who is signed in. The file's sub stays alice
  // whatever the token says, and its expiry is an hour from now.
  void save_session(std::string id_token) {
    ASSERT_TRUE(kyv_client::session::save(
        dir.path / "session.json",
        {.id_token = std::move(id_token), .issuer = "https://idp.example", .sub = "alice",
         .exp = kyv_protocol::unix_now() + 3600}));
  }
  kyv_client::Client client() {
    auto c = company_config(double_->service_url());
    c.dev = true;
    // The session is found beside this config path, so both have to stay in dir for the client to
    // see what save_session wrote.
    auto made = kyv_client::Client::with_config(kyv_client::Paths::for_config(dir.path / "config.toml"), std::move(c));
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made).with_secret_store(store);
  }
  // Looks at the whole record, not only this test's part, so call it after a request of the test's
  // own.
  kyv_testing::ServerRequest last_request() const {
    auto all = double_->service_requests();
    return all.empty() ? kyv_testing::ServerRequest{} : all.back();
  }

  // A small sealed file (hybrid suite: quick to sign).
  std::filesystem::path sealed_file(const std::string& name) {
    const auto& k = kyv_testing::suite_keys(1);
    const kyv_base::Bytes plain(100, 0x41);
    using kyv_format::ident::Identifier;
    // The manifest has to state the size of the data that is packed, here 100 bytes, so both are
    // taken from plain.
    kyv_core::pack::PackRequest req{.suite = kyv_crypto::suite::Suite::Hybrid,
                                    .signing_key = k.sender,
                                    .recipient_key = k.recipient.public_key(),
                                    .service_key = k.service.public_key(),
                                    .manifest = kyv_core::manifest::Manifest::single_file("a", plain.size()),
                                    .sender_org = Identifier::literal("acme"),
                                    .recipient_org = Identifier::literal("beta"),
                                    .service_id = Identifier::literal("svc.test"),
                                    .policy_ref = Identifier::literal("default"),
                                    .created_at = 1'700'000'000,
                                    .threads = 1};
    const auto path = dir.path / name;
    auto summary = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::MemoryReader>(plain),
                                        std::move(*kyv_format::io::FileWriter::create_new(path)));
    EXPECT_TRUE(summary);
    // Only the newest id is kept: after a second sealed_file call, artifact_id() no longer gives
    // the first file's.
    last_id_ = summary->artifact_id;
    return path;
  }
  const std::array<std::uint8_t, 16>& artifact_id() const { return last_id_; }

  static kyv_testing::ServiceDouble* double_;
  std::unique_ptr<kyv_testing::AdminDouble> admin_;
  // Shared by every client a test makes, so what one stores is there for the next.
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
  std::array<std::uint8_t, 16> last_id_{};
  std::size_t baseline_ = 0;
  std::string token_;
};
// Inline, so that several test sources can include this header without defining the pointer twice.
inline kyv_testing::ServiceDouble* AdminCalls::double_ = nullptr;

}  // namespace kyv_client_test
