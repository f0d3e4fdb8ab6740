/*
 * Seals small files with known keys and checks what the info functions report about them, from a
 * plain header reading to a verification that asks a registry for the sender's keys. One
 * in-process service double, started once and shared by the fixture's tests, plays that registry,
 * while each test seals its own files into a fresh temporary directory. The sealing key and the
 * registered key must stay the same pair, or verification would fail. The last test needs neither
 * files nor service: it checks only how a sender is labelled.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/info.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_client::ClientError;
using kyv_format::ident::Identifier;
using kyv_testing::ServiceDouble;
using Kind = ClientError::Kind;
namespace info = kyv_client::info;

const auto& keys() { return kyv_testing::suite_keys(1); }  // hybrid: quick to sign, lists recipients

// What a test may vary about a sealed file; the defaults give one addressed to acme alone with no
// expiry. Call sites use designated initializers, which C++ requires in declaration order, so
// reordering these fields breaks them.
struct Seal {
  std::string recipient = "acme";
  std::vector<std::string> extra;
  std::optional<std::uint64_t> expires_at;
  bool view_only = false;
};

// Sealed by "sendco" with the classical suite; the file's path.
std::filesystem::path seal(const std::filesystem::path& dir, const std::string& name, const Seal& s) {
  // The size and the chunk size below go together: 3000 bytes in chunks of 1024 make 1024 + 1024 +
  // 952, the three chunks the status test expects.
  const kyv_base::Bytes plain(3000, 0x5a);
  std::vector<kyv_core::pack::ExtraRecipient> extra;
  // Extra recipients differ by identifier only and share one public key, which is enough here
  // because no test in this suite decrypts.
  for (const auto& e : s.extra) extra.push_back({Identifier::literal(e), keys().extra1.public_key()});
  kyv_core::pack::PackRequest req{
      .suite = kyv_crypto::suite::Suite::Hybrid,
      .signing_key = keys().sender,
      .recipient_key = keys().recipient.public_key(),
      .service_key = keys().service.public_key(),
      .extra_recipients = std::move(extra),
      .manifest = kyv_core::manifest::Manifest::single_file("a.txt", plain.size()),
      .sender_org = Identifier::literal("sendco"),
      .recipient_org = Identifier::literal(s.recipient),
      .service_id = Identifier::literal(ServiceDouble::kServiceId),
      .policy_ref = Identifier::literal("default"),
      .created_at = 1'700'000'000,
      .expires_at = s.expires_at,
      .chunk_size = 1024,
      .view_only = s.view_only,
      .threads = 1,
  };
  const auto path = dir / name;
  auto sink = kyv_format::io::FileWriter::create_new(path);
  EXPECT_TRUE(sink);
  auto r = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::MemoryReader>(plain), std::move(*sink));
  EXPECT_TRUE(r) << r.error().message();
  return path;
}

class ArtifactInfo : public ::testing::Test {
 protected:
  // Registers sendco, the sender organisation that seal() writes, with the verifying half of the
  // key it signs with. Status can therefore find the sender and check the signature.
  static void SetUpTestSuite() {
    double_ = new ServiceDouble();
    double_->start();
    double_->add_org({.org_id = "sendco",
                      .display_name = "Send Co",
                      .domain = "send.example",
                      .idp_issuer = "https://idp.send.example",
                      .keys = {{.kind = 3, .public_key = keys().sender.verifying_key().to_vec()}}});
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }

  // Reads the address of the running double, so it works only after the suite's set-up.
  kyv_client::ClientConfig config() const {
    auto c = kyv_client_test::company_config(double_->service_url());
    c.dev = true;
    return c;
  }
  kyv_protocol::client::ManagedClient http() const { return *kyv_protocol::client::ManagedClient::new_(true); }

  // Static because the suite-wide set-up and tear-down are static. State changed on it lasts into
  // later tests, so a test must undo what it injects.
  static ServiceDouble* double_;
  kyv_client_test::ScopedEnv dev{"KYV_DEV", "1"};
  // GoogleTest builds a new fixture object for each test, so two tests can both seal an a.kyv
  // without meeting.
  kyv_testing::TempDir dir;
};
ServiceDouble* ArtifactInfo::double_ = nullptr;

TEST_F(ArtifactInfo, InspectDescribesTheHeader) {
  const auto path = seal(dir.path, "a.kyv", {.expires_at = 1'800'000'000, .view_only = false});
  auto i = info::inspect(path);
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(i->version, "1.1");  // the minor version of a V2 envelope layout
  EXPECT_EQ(i->suite, 3);
  EXPECT_EQ(i->protection, "post-quantum hybrid (X25519 + ML-KEM-768, Ed25519 + ML-DSA-65)");
  EXPECT_TRUE(i->post_quantum);
  EXPECT_EQ(i->artifact_id.size(), 32u);
  EXPECT_EQ(i->created_at, 1'700'000'000);
  EXPECT_EQ(i->expires_at, 1'800'000'000);
  EXPECT_EQ(i->sender_org, "sendco");
  EXPECT_EQ(i->sender_key_id, kyv_base::hex_encode(keys().sender.verifying_key().key_id()));
  EXPECT_EQ(i->recipients, std::vector<std::string>{"acme"});  // no list: the recipient alone
  EXPECT_EQ(i->service_id, ServiceDouble::kServiceId);
  EXPECT_EQ(i->policy, "default");
  EXPECT_EQ(i->chunk_size, 1024u);
  EXPECT_GT(i->manifest_len, 0u);
  ASSERT_EQ(i->envelopes.size(), 2u);
  // Either kind is accepted at either position, so the order of the envelopes is not fixed here.
  for (const auto& e : i->envelopes) EXPECT_TRUE(e.kind == "service" || e.kind == "recipient-org") << e.kind;
  EXPECT_TRUE(i->extra_tags.empty());

  // The suite number alone decides the description.
  auto got = kyv_core::verify::inspect(*kyv_format::io::FileReader::open(path));
  ASSERT_TRUE(got);
  // Only the copy in memory is changed, so no file has to be sealed with a suite that does not
  // exist. The values lie between and beyond 1, 3 and 4, which are recognised.
  for (std::uint16_t suite : {0, 2, 5, 9}) {
    got->prelude.suite = suite;
    const auto d = info::ArtifactInfo::new_(got->prelude, got->header);
    EXPECT_EQ(d.protection, "unknown suite") << suite;
    EXPECT_FALSE(d.post_quantum) << suite;
  }
  got->prelude.suite = 1;
  EXPECT_EQ(info::ArtifactInfo::new_(got->prelude, got->header).protection, "classical (X25519, Ed25519)");
  got->prelude.suite = 4;
  EXPECT_TRUE(info::ArtifactInfo::new_(got->prelude, got->header).post_quantum);
}

TEST_F(ArtifactInfo, StatusVerifiesWithTheSendersKeysAndSaysWhetherOpeningWouldTakeUs) {
  // Taken before sealing, so the clock that status reads later is at or after the expiry. Within
  // the same second the two are equal, and only an inclusive comparison reports the file as
  // expired.
  const auto now = static_cast<std::uint64_t>(kyv_protocol::unix_now());
  const auto mine = seal(dir.path, "mine.kyv", {.expires_at = now});
  const auto listed = seal(dir.path, "listed.kyv", {.recipient = "other", .extra = {"u.bob"}});

  auto s = info::status(config(), http(), mine);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->for_you);
  EXPECT_EQ(s->sender_name, "Send Co");
  EXPECT_EQ(s->chunks, 3u);
  EXPECT_TRUE(s->expired);  // the expiry second itself is past

  auto other = info::status(config(), http(), listed);
  ASSERT_TRUE(other) << other.error().message();
  // The main recipient comes first, followed by the extra ones.
  EXPECT_EQ(other->info.recipients, (std::vector<std::string>{"other", "u.bob"}));
  EXPECT_FALSE(other->expired);
  // A company opens only what names it as the recipient organisation.
  auto acme_listed = seal(dir.path, "acme-listed.kyv", {.recipient = "other", .extra = {"acme"}});
  EXPECT_FALSE(info::status(config(), http(), acme_listed)->for_you);
  // A personal account opens any file that lists it.
  auto personal = config();
  personal.org_id = "u.bob";
  // Turns the company configuration into a personal one. The test stores no keys under these
  // references, and status still succeeds.
  personal.account = kyv_client::config::AccountConfig{.email = "bob@example.org",
                                               .signing_key = "keychain:u.bob/" + std::string(32, 'a'),
                                               .kem_key = std::string(32, 'b')};
  auto p = info::status(personal, http(), listed);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->for_you);
}

// The refusals share one sealed file, so the case that damages it has to come after those that
// need it whole.
TEST_F(ArtifactInfo, StatusRefusals) {
  const auto ghost = seal(dir.path, "ghost.kyv", {});
  auto cfg = config();

  // An unknown sender.
  {
    auto c = cfg;
    // A second service with no organisations makes the sender unknown while the shared one keeps
    // its registration. Only the copied configuration points to it.
    kyv_testing::ServiceDouble lonely;
    lonely.start();
    c.service_url = lonely.service_url();
    auto s = info::status(c, http(), ghost);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Kind::Rejected);
    EXPECT_EQ(s.error().message(), "artifact rejected: sender sendco is not a verified organization");
  }
  // The registry unreachable: passed on unchanged.
  double_->fail("/v1/registry/orgs/sendco", ServiceDouble::error_body(503, "unavailable"));
  auto down = info::status(cfg, http(), ghost);
  // Cleared before the assertions: a failing ASSERT returns from the test at once and would leave
  // the shared service answering 503 to later tests.
  double_->clear_failures();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), Kind::Unavailable);

  // A damaged chunk fails the verification: the byte is flipped, so it differs whatever it was.
  std::fstream f(ghost, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-200, std::ios::end);
  const char was = static_cast<char>(f.get());
  // Reading moved the position on by one, so it is set back to overwrite the same byte. A file
  // stream also needs a seek between a read and a write.
  f.seekp(-200, std::ios::end);
  f.put(static_cast<char>(was ^ 0xff));
  // Closing flushes the changed byte, so status reads the damaged file and not the old contents.
  f.close();
  auto bad = info::status(cfg, http(), ghost);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Rejected);

  // A file that cannot be opened is an Io error, kept apart from the Rejected given for contents
  // that fail a check.
  auto missing = info::inspect(dir.path / "nothing.kyv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

TEST_F(ArtifactInfo, ArtifactIdOfHexOrFile) {
  const auto path = seal(dir.path, "a.kyv", {});
  const auto described = info::inspect(path);
  ASSERT_TRUE(described);
  auto from_file = info::artifact_id_of(path.native());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(kyv_base::hex_encode(*from_file), described->artifact_id);

  // Upper and lower case must decode to the same bytes, so the results are compared as bytes and
  // not as text. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  std::string upper = described->artifact_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*info::artifact_id_of(upper), *from_file);
  EXPECT_EQ(*info::artifact_id_of(described->artifact_id), *from_file);

  // 31 or 33 characters, or a non-hex one among 32, are paths.
  for (const std::string& text : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    auto r = info::artifact_id_of(text);
    ASSERT_FALSE(r) << text;
    // Io shows that the text was tried as a file name, and no such file exists. Exactly 32 hex
    // digits would have been decoded instead.
    EXPECT_EQ(r.error().kind(), Kind::Io) << text;
  }
  const auto junk = dir.path / "junk.kyv";
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // it is read back.
  std::ofstream(junk) << "not sealed at all, just text";
  auto r = info::artifact_id_of(junk.native());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Rejected);
  EXPECT_TRUE(r.error().message().starts_with("artifact rejected: not a valid KYV file: ")) << r.error().message();
}

TEST(SenderLabel, NameAndDifferingAddress) {
  kyv_protocol::registry::OrgRecord r;
  r.display_name = "Acme";
  EXPECT_EQ(info::sender_label(r), "Acme");
  r.display_name = "Bob Smith";
  r.account_email = "bob@example.org";
  EXPECT_EQ(info::sender_label(r), "Bob Smith <bob@example.org>");
  // The address is still set from the case above. Since it equals the name, it is shown once and
  // not repeated in angle brackets.
  r.display_name = "bob@example.org";
  EXPECT_EQ(info::sender_label(r), "bob@example.org");
}

}  // namespace
