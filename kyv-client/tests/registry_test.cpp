/*
 * Checks how a client reads organisation and service records from the registry, and how presence
 * prompts, the secret store and logout behave on a client object. One service double is started
 * for the whole registry suite and filled with three organisations, and each of its tests builds
 * its own client pointed at that double. The double's request log outlives a single test, so tests
 * compare it with a count taken earlier instead of expecting a fixed number. A test that sets
 * record faults has to reset them, or the tests after it would read faulty records.
 */
#include <gtest/gtest.h>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_client/session.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_client::Client;
using kyv_client::ClientError;
using kyv_client_test::ScopedEnv;
using kyv_testing::OrgEntry;
using kyv_testing::PublishedKey;
using Kind = ClientError::Kind;

// The tag alone picks the key, so a test can build the same key again from the tag and compare it
// with what the client found. The leading 0 has to match the first argument of make_signing_key.
PublishedKey ed(std::uint8_t tag, std::string status) {
  return {0, kyv_testing::make_signing_key(0, tag).verifying_key().to_vec(), std::move(status)};
}
// As with ed, but the number is 4 in both places: once in the published entry, once for the key
// made.
PublishedKey kem(std::uint8_t tag, std::string status) {
  return {4, kyv_testing::make_kem_key(4, tag).public_key().to_vec(), std::move(status)};
}

// Three organisations: acme with keys of every status, beta with only revoked signing keys and
// a retired encryption key, gamma with two active encryption keys.
class RegistryTrust : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. No tag is used twice across the organisations,
  // so a key found by a test can only have come from one entry.
  static void SetUpTestSuite() {
    double_ = new kyv_testing::ServiceDouble();
    double_->start();
    double_->add_org({"acme", "Acme", "acme.example", "https://idp.acme.example", false,
                      {ed(1, "active"), ed(2, "retired"), ed(3, "revoked"), kem(4, "retired"), kem(5, "active")}});
    double_->add_org({"beta", "Beta", "beta.example", "https://idp.beta.example", false,
                      {ed(6, "revoked"), kem(7, "retired")}});
    double_->add_org({"gamma", "Gamma", "gamma.example", "https://idp.gamma.example", false,
                      {kem(8, "active"), kem(9, "active"), ed(10, "active")}});
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }

  // Each call gives a fresh client on the double's URL. The memory store takes the place of the
  // process-wide secret store, which a client would otherwise use. Paths are only derived from the
  // temporary directory here; no config file is written first.
  Client client() {
    auto c = kyv_client_test::company_config(double_->service_url());
    c.dev = true;
    auto made = Client::with_config(kyv_client::Paths::for_config(dir.path / "config.toml"), std::move(c));
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made).with_secret_store(std::make_shared<kyv_testing::MemoryStore>());
  }
  std::size_t requests() const { return double_->service_requests().size(); }

  // Static because gtest runs the suite hooks without a fixture object; the suite owns it from
  // SetUpTestSuite to TearDownTestSuite.
  static kyv_testing::ServiceDouble* double_;
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
};
kyv_testing::ServiceDouble* RegistryTrust::double_ = nullptr;

// Of acme's five keys, tags 1 (active) and 2 (retired) are kept, which gives the size 2. Tag 3 is
// revoked and drops out, and the encryption keys 4 and 5 do not count as sender keys.
TEST_F(RegistryTrust, SenderTrustHoldsExactlyTheKeysNotRevoked) {
  Client c = client();
  auto reg = kyv_client::registry::Registry::new_(c.config(), c.http());
  ASSERT_TRUE(reg);
  auto trust = reg->sender_trust("acme");
  ASSERT_TRUE(trust) << trust.error().message();
  EXPECT_EQ(trust->size(), 2u);
  const auto acme = kyv_format::ident::Identifier::literal("acme");
  for (std::uint8_t tag : {1, 2})
    EXPECT_TRUE(trust->resolve(acme, kyv_testing::make_signing_key(0, tag).verifying_key().key_id())) << int(tag);
  EXPECT_FALSE(trust->resolve(acme, kyv_testing::make_signing_key(0, 3).verifying_key().key_id()));

  // Beta's one signing key is revoked. That is a successful answer with nothing in it, not an
  // error, so callers must be ready for an empty set.
  auto beta = reg->sender_trust("beta");
  ASSERT_TRUE(beta);
  EXPECT_TRUE(beta->empty());

  auto service = reg->service();
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ(service->service_id, kyv_testing::ServiceDouble::kServiceId);
}

TEST_F(RegistryTrust, ActiveEncryptionKey) {
  Client c = client();
  auto gamma = c.org_record("gamma");
  ASSERT_TRUE(gamma) << gamma.error().message();
  auto k = kyv_client::registry::active_kem_key(*gamma);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, kyv_testing::make_kem_key(4, 8).public_key());  // the first of two
  // Acme lists its retired key 4 before the active key 5, so this fails if the choice goes by
  // position and ignores the status.
  EXPECT_EQ(*kyv_client::registry::active_kem_key(*c.org_record("acme")), kyv_testing::make_kem_key(4, 5).public_key());
  // Beta's only encryption key, tag 7, is retired, and a retired key is not used as a fallback.
  auto none = kyv_client::registry::active_kem_key(*c.org_record("beta"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "configuration error: beta has no active KYV-2 encryption key (mlkem1024-p384); its administrator must "
            "create a new encryption key before it can receive files");
}

TEST_F(RegistryTrust, StaleOrBadlySignedRecordsAreRefused) {
  Client c = client();
  // Starts from default faults and lets the caller change one field, so each case below differs
  // from a good record in a single way.
  auto faults = [](auto set) {
    kyv_testing::RecordFaults f;
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    kyv_testing::RecordFaults faults;
    std::string text;
  };
  // A positive age makes the record too old and a negative one dates it ahead of the client; both
  // are reported with the same text.
  const std::vector<Case> cases = {
      {"stale", faults([](auto& f) { f.age = 930; }), "invalid response: registry record is stale"},
      {"ahead", faults([](auto& f) { f.age = -90; }), "invalid response: registry record is stale"},
      {"corrupt signature", faults([](auto& f) { f.corrupt_signature = true; }),
       "invalid response: registry record signature invalid"},
      {"wrong key", faults([](auto& f) { f.sign_with_wrong_key = true; }),
       "invalid response: registry record signature invalid"},
      {"other organisation", faults([](auto& f) { f.org_id = "beta"; }),
       "invalid response: registry record is for a different organization"},
  };
  for (const auto& cs : cases) {
    double_->set_record_faults(cs.faults);
    // Both ways to a record are tried against the same fault: the client's own lookup and a
    // separately built registry. They must refuse it with the same kind and text, so neither can
    // skip a check that the other makes.
    auto reg = kyv_client::registry::Registry::new_(c.config(), c.http());
    ASSERT_TRUE(reg);
    auto record = c.org_record("acme");
    auto trust = reg->sender_trust("acme");
    ASSERT_FALSE(record) << cs.name;
    ASSERT_FALSE(trust) << cs.name;
    for (const auto& r : {record.error(), trust.error()}) {
      EXPECT_EQ(r.kind(), Kind::Other) << cs.name;
      EXPECT_EQ(r.message(), cs.text) << cs.name;
    }
  }
  // The double is shared by the suite, so the last fault would otherwise reach later tests.
  double_->set_record_faults({});
}

TEST_F(RegistryTrust, BadOrganisationIdsSendNothing) {
  Client c = client();
  const auto before = requests();
  // The id becomes part of the request path, where \"..\" or a slash would point elsewhere and an
  // empty id would leave the segment blank. \"Acme\" shows that upper case is refused, not folded
  // to the known \"acme\".
  for (std::string bad : {"..", "a/b", "", "Acme"}) {
    auto r = c.org_record(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Kind::Config) << bad;
  }
  EXPECT_EQ(c.org_record("a/b").error().message(), "configuration error: invalid organization \"a/b\"");
  // Has to stand before the lookup of \"nobody\": that id is well formed, so it does reach the
  // service and would raise the count.
  EXPECT_EQ(requests(), before);
  // An organisation the registry does not know.
  EXPECT_EQ(c.org_record("nobody").error().message(), "unexpected HTTP status 404");
}

TEST_F(RegistryTrust, ClientWithoutPinnedKeyFailsBeforeTheNetwork) {
  auto cfg = kyv_client_test::company_config(double_->service_url());
  cfg.dev = true;
  cfg.registry_public.clear();
  EXPECT_FALSE(Client::with_config(kyv_client::Paths::for_config(dir.path / "c.toml"), cfg));
  // Taken before client() is called, so the comparison at the end also shows that building a
  // client sends no request.
  const auto before = requests();
  Client c = client();
  auto moved = kyv_client_test::company_config("https://127.0.0.1:1");
  moved.registry_public.clear();
  EXPECT_FALSE(kyv_client::registry::Registry::new_(moved, c.http()));
  EXPECT_EQ(requests(), before);
}

TEST(ClientObject, PresenceAndLogout) {
  kyv_testing::TempDir dir;
  auto made = Client::with_config(kyv_client::Paths::for_config(dir.path / "config.toml"),
                                  kyv_client_test::company_config());
  ASSERT_TRUE(made) << made.error().message();
  Client c = std::move(*made);
  EXPECT_TRUE(c.secrets());  // the process-wide store until replaced
  // With no gate installed, presence is granted without a prompt, whatever the second argument is.
  EXPECT_TRUE(c.present("open a file", false));
  EXPECT_TRUE(c.present("open a file", true));

  auto prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  auto gate = kyv_client::PresenceGate::new_(prompt, std::chrono::minutes(15));
  auto store = std::make_shared<kyv_testing::MemoryStore>();
  // The with_ calls consume the client they are called on, so only gated may be used from here on.
  Client gated = std::move(c).with_secret_store(store).with_presence(gate);
  EXPECT_EQ(gated.secrets(), store);
  ASSERT_TRUE(gated.present("open a file", false));
  // Falls inside the gate's 15 minutes after the first grant, so the prompt count stays at 1.
  ASSERT_TRUE(gated.present("open a file", false));
  EXPECT_EQ(prompt->prompts(), 1u);
  // Passing true asks again although the earlier grant still holds, which takes the count from 1
  // to 2.
  ASSERT_TRUE(gated.present("revoke a file", true));
  EXPECT_EQ(prompt->prompts(), 2u);

  EXPECT_EQ(gated.logout(), false);
  // The expiry of 1 is long past, yet logout below still reports true: its result tells whether
  // there was a session file to remove, not whether the session was usable.
  ASSERT_TRUE(kyv_client::session::save(gated.paths().session_file, {"t", "i", "s", 1}));
  EXPECT_EQ(gated.logout(), true);
  EXPECT_EQ(gated.logout(), false);
}

}  // namespace
