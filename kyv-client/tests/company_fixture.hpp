/*
 * Builds once per test suite two identity providers, one service double and an artifact registry,
 * then gives each test its own secret store, home folder and step list on top of them. A test
 * packs as organisation A through `sender`, `sign_in` and `request`, then opens as organisation B
 * through `open_into`. What a test registers with the service double stays there for later tests
 * of the suite. Clients can only be made after the suite set-up, because `client_of` reads the
 * service's address and the provider's issuer from those shared objects.
 */
#pragma once
// The company road against the doubles: organisation A seals with a max signing key kept in
// an in-memory keychain and registers with its members' sign-in; organisation B runs the key
// agent and opens through a development sign-in. Each organisation has its own OpenID
// Connect provider, and the service double checks their tokens with the real validator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/pack.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace kyv_client_test {


class CompanyRoad : public ::testing::Test {
 public:
  // Built on first use and kept for the whole process, so the key whose public half
  // `SetUpTestSuite` registers for org-a is the same one `sender_ref` later puts in the keychain.
  static const kyv_crypto::keys::SigningKey& sender_key() {
    static const auto k = kyv_testing::make_signing_key(5, 0x61);
    return k;
  }

 protected:
  // KYV_DEV is set because `client_of` makes configurations with `dev = true`, which are valid
  // only in a process running with KYV_DEV=1.
  static void SetUpTestSuite() {
    ::setenv("KYV_DEV", "1", 1);
    idp_a_ = new kyv_testing::OidcProvider();
    idp_b_ = new kyv_testing::OidcProvider();
    svc_ = new kyv_testing::ServiceDouble();
    svc_->start();
    svc_->set_token_reader(kyv_testing::read_provider_token);
    artifacts_ = new kyv_testing::ArtifactRegistry(*svc_);
    const auto sender = sender_key().verifying_key();
    const auto& agent = kyv_testing::service_double_keys().agent_kem;
    // Only the public half goes to the service; kind and bytes are both read from the key, so they
    // cannot disagree.
    svc_->add_org({.org_id = "org-a",
                   .display_name = "Org A",
                   .domain = "a.test",
                   .idp_issuer = idp_a_->issuer(),
                   .keys = {{.kind = sender.kind_code(), .public_key = sender.to_vec()}}});
    svc_->add_org({.org_id = "org-b",
                   .display_name = "Org B",
                   .domain = "b.test",
                   .idp_issuer = idp_b_->issuer(),
                   .runs_key_agent = true,
                   .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
    svc_->set_agent_org("org-b");
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation: the registry was built on `*svc_`, and the service was
    // given both providers' issuers.
    delete artifacts_;
    delete svc_;
    delete idp_b_;
    delete idp_a_;
    // Suites deriving from this class share these pointers, and each suite fills them anew, so
    // none is left pointing at a deleted object.
    artifacts_ = nullptr;
    svc_ = nullptr;
    idp_a_ = idp_b_ = nullptr;
  }

  // A company client of `org` whose provider is `idp`, with its own configuration folder.
  kyv_client::Client client_of(const std::string& org, const kyv_testing::OidcProvider& idp,
                               std::optional<std::filesystem::path> default_output_dir = std::nullopt) {
    auto c = company_config(svc_->service_url());
    c.default_output_dir = std::move(default_output_dir);
    c.dev = true;
    c.org_id = org;
    c.idp_issuer = idp.issuer();
    c.idp_client_id = idp.options().client_id;
    // The configuration is handed over in memory and no config.toml is written here; the path,
    // such as org-a/config.toml below `home`, keeps the two organisations' files apart.
    auto made = kyv_client::Client::with_config(kyv_client::Paths::for_config(home.path / org / "config.toml"), c);
    EXPECT_TRUE(made) << made.error().message();
    std::filesystem::create_directories(home.path / org);
    return std::move(*made).with_secret_store(store);
  }
  kyv_client::Client sender() { return client_of("org-a", *idp_a_); }
  kyv_client::Client receiver() { return client_of("org-b", *idp_b_); }

  // The sender's key in the keychain, and a signed-in session for registering.
  kyv_client::KeyRef sender_ref() {
    // `request` calls this each time, so a test with two requests stores the same key twice.
    auto stored = kyv_client::keystore::store_key(*store, "org-a", sender_key());
    EXPECT_TRUE(stored) << stored.error().message();
    return stored->key_ref();
  }
  // A failed assertion ends only this function, not the calling test. The session belongs to the
  // client's session file, so a second `sender()` in the same test uses the same path.
  void sign_in(const kyv_client::Client& c) {
    auto who = kyv_client::account::login(c.config(), c.http(), c.paths().session_file,
                                          kyv_client::LoginMethod::dev("alice"));
    ASSERT_TRUE(who) << who.error().message();
  }

  // Registering is switched on, so the packing client needs `sign_in` first. A test changes single
  // fields on the returned value.
  kyv_client::pack::PackRequest request(std::filesystem::path input, std::filesystem::path output) {
    return {.input = std::move(input),
            .output = std::move(output),
            .recipient = "org-b",
            .policy = "default",
            .expires_at = std::nullopt,
            .classification = std::nullopt,
            .description = std::nullopt,
            .signing_key = sender_ref(),
            .name = std::nullopt,
            .overwrite = false,
            .register_ = true};
  }

  // Opens through both releases into `dir`, recording the steps.
  std::expected<kyv_client::OpenOutcome, kyv_client::ClientError> open_into(const std::filesystem::path& artifact,
                                                                           const std::filesystem::path& dir,
                                                                           bool overwrite = false) {
    // Cleared first, so `steps` holds the last opening alone, even when a test opens twice.
    steps.clear();
    return receiver().open(artifact, kyv_client::Output::to_dir(dir, overwrite), kyv_client::LoginMethod::dev("bob"),
                           [this](kyv_client::Step s) { steps.push_back(std::move(s)); });
  }

  static inline kyv_testing::OidcProvider* idp_a_ = nullptr;
  static inline kyv_testing::OidcProvider* idp_b_ = nullptr;
  static inline kyv_testing::ServiceDouble* svc_ = nullptr;
  static inline kyv_testing::ArtifactRegistry* artifacts_ = nullptr;
  // Not static: GoogleTest makes a new fixture object for each test, so keys stored by one test
  // are gone in the next.
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  kyv_testing::TempDir home;
  std::vector<kyv_client::Step> steps;
};

}  // namespace kyv_client_test
