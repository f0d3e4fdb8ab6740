/*
 * Takes company setup from a request to a saved configuration, against a service double shared by
 * the suite. Verification reads the service's announcement, then its signed record, then the
 * organisation's record, and stops at the first failure; on success it returns a preview whose
 * configuration can be written to disk. The tests read the double's request log to see how far a
 * refused setup got. A separate test covers how a step's name is added to an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/setup.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace setup = kyv_client::setup;
using kyv_client::ClientConfig;
using kyv_client::ClientError;
using kyv_client_test::read_file;
using kyv_client_test::ScopedEnv;
using kyv_protocol::ProtocolError;
using kyv_testing::Reply;
using kyv_testing::ServiceDouble;
using Kind = ClientError::Kind;

// Only a to f are shifted, which is enough for hex: \"9c\" becomes \"9C\".
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// acme runs a key agent, beta does not.
class CompanySetup : public ::testing::Test {
 protected:
  // The fifth field is what the preview later reports as can_receive: true for acme, false for
  // beta. Neither publishes a key, so setup has to succeed without one.
  static void SetUpTestSuite() {
    double_ = new ServiceDouble();
    double_->start();
    double_->add_org({"acme", "Acme", "acme.example", "https://idp.acme.example", true, {}});
    double_->add_org({"beta", "Beta", "beta.example", "https://idp.beta.example", false, {}});
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  // Runs even when a failed ASSERT ends a test early, so faults arranged on the shared double do
  // not reach the next test.
  void TearDown() override {
    double_->clear_failures();
    double_->set_record_faults({});
  }

  static std::string fingerprint() { return kyv_base::hex_encode(double_->registry_fingerprint()); }
  // A request that verifies as it stands. Tests change single fields of it, so a refusal can be
  // traced to that change.
  static setup::SetupRequest request(std::string org_id = "acme") {
    return {.service_url = double_->service_url(),
            .registry_key = fingerprint(),
            .org_id = std::move(org_id),
            .idp_client_id = "kyv-desktop",
            .default_output_dir = std::nullopt,
            .dev = true};
  }
  // Gives the log entries from index before onwards as \"METHOD path\". With before at 4 and six
  // entries logged, it returns the last two.
  static std::vector<std::string> paths_since(std::size_t before) {
    std::vector<std::string> out;
    const auto all = double_->service_requests();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }
  static std::size_t requests() { return double_->service_requests().size(); }

  static ServiceDouble* double_;
  // The variable does not permit plain http by itself: the request's own dev flag must be set too,
  // as the loopback row in the refusal table shows.
  ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::TempDir dir;
};
ServiceDouble* CompanySetup::double_ = nullptr;

TEST_F(CompanySetup, VerifyBuildsTheConfigurationAndWriteSavesIt) {
  auto req = request();
  // The fingerprint is accepted with surrounding blanks and in either case, but the configuration
  // must hold the plain lower-case form.
  req.registry_key = "  " + upper(fingerprint()) + "\n";  // typed in upper case, with blanks
  req.default_output_dir = dir.path / "opened";
  auto preview = setup::verify(req);
  ASSERT_TRUE(preview) << preview.error().message();

  const auto vk = kyv_testing::service_double_keys().registry.verifying_key();
  ClientConfig want;
  want.service_url = double_->service_url();
  want.registry_key = fingerprint();  // lower case, recomputed from the key
  want.registry_public = kyv_base::hex_encode(vk.to_vec());
  want.org_id = "acme";
  want.idp_issuer = "https://idp.acme.example";
  want.idp_client_id = "kyv-desktop";
  want.dev = true;
  want.default_output_dir = dir.path / "opened";
  // Compares the whole configuration, so a field that verify fills in unexpectedly fails here as
  // well as one it leaves out.
  EXPECT_EQ(preview->config, want);
  // Pins the exact text, including the order of the keys. The registry key and the client id are
  // part of the configuration but not of this output.
  EXPECT_EQ(kyv_base::json::to_text(*preview),
            R"({"service_id":"svc.test","service_url":")" + double_->service_url() +
                R"(","org_id":"acme","org_display_name":"Acme","idp_issuer":"https://idp.acme.example","can_receive":true})");

  // The folder \"conf\" does not exist yet; write has to make it.
  const auto file = dir.path / "conf" / "config.toml";
  // The last argument allows replacing an existing file. False is enough here because there is
  // none.
  ASSERT_TRUE(setup::write(file, preview->config, false));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = ClientConfig::load(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Saving and loading again must lose nothing, the optional output folder included.
  EXPECT_EQ(*loaded, want);

  // An organisation without a key agent sets up too, and replaces the file only when asked.
  auto beta = setup::verify(request("beta"));
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_FALSE(beta->can_receive);
  // Kept to show that the refused write leaves the file's content as it was, and does not truncate
  // it before noticing that it exists.
  const std::string before = read_file(file);
  auto refused = setup::write(file, beta->config, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "configuration error: " + file.string() + " exists (use --force to replace it)");
  EXPECT_EQ(read_file(file), before);
  ASSERT_TRUE(setup::write(file, beta->config, true));
  EXPECT_EQ(ClientConfig::load(file)->org_id, "beta");
  // No temporary left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(CompanySetup, FingerprintMismatchFetchesNoRecord) {
  auto req = request();
  auto fp = double_->registry_fingerprint();
  // Flips one bit, so the text is still 64 hex digits. It passes the format check and can only
  // fail when compared with the key the service announces.
  fp[7] ^= 0x40;
  req.registry_key = kyv_base::hex_encode(fp);
  const auto before = requests();
  auto r = setup::verify(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Other);
  EXPECT_EQ(r.error().message(),
            "checking the service's registry key: invalid response: the service's registry key does not match the "
            "pinned fingerprint");
  // The announcement is the only request: nothing more is fetched from a service whose key does
  // not match the pinned one.
  EXPECT_EQ(paths_since(before), std::vector<std::string>{"GET /v1/service"});
}

TEST_F(CompanySetup, RefusalsAndTheirContext) {
  struct Case {
    const char* name;
    std::function<void(setup::SetupRequest&)> edit;
    std::function<void()> arrange;
    std::string text;
    std::vector<std::string> sent;  // what reached the service
  };
  auto none = [] {};
  // The rows follow the order of the checks. The URL and the fingerprint's format are judged
  // before anything is sent. The organisation id is judged only after the service record, but
  // before it is put into a path, so \"../admin\" never reaches the service. The empty client id
  // comes to light once all three requests have been made.
  const Case cases[] = {
      {"http to another host", [](auto& r) { r.service_url = "http://example.org"; }, none,
       "configuration error: service URL must be https", {}},
      {"http to loopback without dev", [](auto& r) { r.dev = false; }, none,
       "configuration error: service URL must be https", {}},
      {"63 digits", [](auto& r) { r.registry_key.pop_back(); }, none,
       "configuration error: the registry key fingerprint must be 64 hex characters", {}},
      {"announcement unavailable", [](auto&) {},
       [] { double_->fail("/v1/service", Reply::text(503, "down", "text/plain")); },
       "KYV service unavailable: checking the service's registry key: HTTP 503", {"GET /v1/service"}},
      {"stale service record", [](auto&) {}, [] { double_->set_record_faults({.age = 930}); },
       "verifying the service record with the registry key: invalid response: registry record is stale",
       {"GET /v1/service", "GET /v1/service/record"}},
      {"the service's own text keeps no context", [](auto&) {},
       [] { double_->fail("/v1/service/record", ServiceDouble::error_body(403, "not_authorized", "under maintenance")); },
       "under maintenance", {"GET /v1/service", "GET /v1/service/record"}},
      {"unknown organisation", [](auto& r) { r.org_id = "nobody"; }, none,
       "fetching the registry record for nobody: unexpected HTTP status 404",
       {"GET /v1/service", "GET /v1/service/record", "GET /v1/registry/orgs/nobody"}},
      {"organisation id that is no identifier", [](auto& r) { r.org_id = "../admin"; }, none,
       "configuration error: invalid org_id", {"GET /v1/service", "GET /v1/service/record"}},
      {"empty client id, found last", [](auto& r) { r.idp_client_id.clear(); }, none,
       "configuration error: idp_client_id is empty",
       {"GET /v1/service", "GET /v1/service/record", "GET /v1/registry/orgs/acme"}},
  };
  for (const auto& c : cases) {
    auto req = request();
    c.edit(req);
    c.arrange();
    // Counted after the row is arranged and just before verify, so the slice holds this row's
    // requests alone.
    const auto before = requests();
    auto r = setup::verify(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(paths_since(before), c.sent) << c.name;
    // TearDown runs only after the whole table, so each row has to clear its own faults or the
    // next would inherit them.
    double_->clear_failures();
    double_->set_record_faults({});
  }
  EXPECT_EQ(dir.entries(), 0u);
}

// The context goes after the prefix of the error's kind and before the detail: a network error
// \"refused\" becomes \"KYV service unavailable: step: refused\". Kinds without a prefix simply
// start with it.
TEST(SetupContext, OnlyTheClientsOwnKindsTakeTheContext) {
  struct Case {
    ProtocolError error;
    Kind kind;
    std::string text;
  };
  // Config, Unavailable and Other take the context; Invalid, Denied and AccountExists keep their
  // text unchanged. The first and last service_message rows are built the same way, yet only the
  // text equal to kAccountExistsText becomes AccountExists, so changing that constant changes
  // which replies are recognised.
  const Case cases[] = {
      {ProtocolError::insecure_url("http://x"), Kind::Config, "configuration error: step: insecure URL http://x"},
      {ProtocolError::network("refused"), Kind::Unavailable, "KYV service unavailable: step: refused"},
      {ProtocolError::unexpected_status(404), Kind::Other, "step: unexpected HTTP status 404"},
      {ProtocolError::invalid_response("bad"), Kind::Other, "step: invalid response: bad"},
      {ProtocolError::service_message("no such TXT record"), Kind::Invalid, "no such TXT record"},
      {ProtocolError::denied(kyv_protocol::types::DenyReason::NotAuthorized), Kind::Denied,
       ClientError::denied(kyv_protocol::types::DenyReason::NotAuthorized).message()},
      {ProtocolError::service_message(std::string(kyv_client::error::kAccountExistsText)), Kind::AccountExists,
       std::string(kyv_client::error::kAccountExistsText)},
  };
  for (const auto& c : cases) {
    const ClientError e = setup::context("step", c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.message(), c.text);
  }
}

}  // namespace
