// Opening company artifacts through the service's and the key agent's release, end to end
// against the doubles, and the rules for where an opened file may go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "company_fixture.hpp"
#include "kyv_testing/admin_double.hpp"
#include "kyv_base/random.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_format/io.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/latch.hpp"
#include "kyv_testing/small_disk.hpp"

#include <fmt/format.h>

#include <thread>

namespace {

using kyv_client::ClientError;
using kyv_client::Step;
using kyv_client_test::CompanyRoad;
using kyv_client_test::mode_of;
using kyv_client_test::read_file;
using kyv_client_test::tree_of;
using kyv_client_test::write_file;
using kyv_client_test::seen_when_idle;
using Kind = ClientError::Kind;
using SK = Step::Kind;
namespace fs = std::filesystem;

const std::vector<Step> kFullSequence = {Step::of(SK::Verifying),      Step::of(SK::SignatureValid, "org-a"),
                                         Step::of(SK::Connecting),     Step::of(SK::Authenticating),
                                         Step::of(SK::CheckingAuthorization), Step::of(SK::AccessApproved),
                                         Step::of(SK::Decrypting)};

std::vector<Step> first_steps(std::size_t n) { return {kFullSequence.begin(), kFullSequence.begin() + long(n)}; }

class OpenRoad : public CompanyRoad {
 protected:
  struct RawSeal {
    std::string sender = "org-a";
    std::string recipient = "org-b";
    std::string service_id = std::string(kyv_testing::ServiceDouble::kServiceId);
    std::optional<std::uint64_t> expires_at;
    bool view_only = false;
    std::string name = "report.txt";
    std::string policy = "default";
    std::optional<std::string> content_type;
  };
  // Sealed straight with the engine, for artifacts Client::pack would never make.
  fs::path seal_raw(const RawSeal& r, const std::string& plaintext) {
    const auto& keys = kyv_testing::service_double_keys();
    const fs::path path = home.path / ("raw-" + kyv_base::hex_encode(kyv_base::random_vec(4)) + ".kyv");
    auto sink = kyv_format::io::FileWriter::create_new(path);
    EXPECT_TRUE(sink);
    const kyv_core::pack::PackRequest req{
        .suite = kyv_crypto::suite::Suite::Max,
        .signing_key = sender_key(),
        .recipient_key = keys.agent_kem.public_key(),
        .service_key = keys.service_kem.public_key(),
        .extra_recipients = {},
        .manifest = [&] {
          auto m = kyv_core::manifest::Manifest::single_file(r.name, plaintext.size());
          m.files[0].content_type = r.content_type;
          return m;
        }(),
        .sender_org = kyv_format::ident::Identifier::literal(r.sender),
        .recipient_org = kyv_format::ident::Identifier::literal(r.recipient),
        .service_id = kyv_format::ident::Identifier::literal(r.service_id),
        .policy_ref = kyv_format::ident::Identifier::literal(r.policy),
        .created_at = kyv_client::now() - 60,
        .expires_at = r.expires_at,
        .view_only = r.view_only,
    };
    auto done = kyv_core::pack::pack(
        req, std::make_unique<kyv_format::io::MemoryReader>(kyv_base::Bytes(plaintext.begin(), plaintext.end())),
        std::move(*sink));
    EXPECT_TRUE(done) << done.error().message();
    return path;
  }
  // The releases asked for so far, of the service and of the key agent.
  static std::size_t releases() {
    std::size_t n = 0;
    for (const auto& r : svc_->service_requests()) n += r.path == "/v1/release";
    for (const auto& r : svc_->agent_requests()) n += r.path == "/v1/agent/release";
    return n;
  }
};

TEST_F(OpenRoad, FileAndFolderSealedByAOpenedByBThroughBothReleases) {
  const auto a = sender();
  sign_in(a);
  // A file: sealed, registered with A's sign-in, then opened by a member of B.
  const std::string plaintext = [] {
    auto b = kyv_base::random_vec(300'000);
    return std::string(b.begin(), b.end());
  }();
  write_file(home.path / "report.pdf", plaintext);
  auto sealed = a.pack(request(home.path / "report.pdf", home.path / "report.kyv"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->registered);
  EXPECT_EQ(sealed->recipient_org, "org-b");
  EXPECT_EQ(sealed->service_id, kyv_testing::ServiceDouble::kServiceId);
  EXPECT_EQ(sealed->protection, "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)");
  EXPECT_EQ(mode_of(home.path / "report.kyv"), 0600u);
  const auto registered = artifacts_->registered();
  ASSERT_FALSE(registered.empty());
  EXPECT_EQ(kyv_base::hex_encode(registered.back().artifact_id), sealed->artifact_id);
  EXPECT_EQ(registered.back().subject, "alice");

  const auto log_before = svc_->service_requests().size();
  const auto agent_before = svc_->agent_requests().size();
  kyv_testing::TempDir out;
  auto opened = open_into(home.path / "report.kyv", out.path / "inbox");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(steps, kFullSequence);
  EXPECT_EQ(opened->sender, "org-a");
  EXPECT_EQ(opened->artifact_id, sealed->artifact_id);
  ASSERT_TRUE(opened->path);
  EXPECT_EQ(*opened->path, out.path / "inbox" / "report.pdf");
  EXPECT_EQ(read_file(*opened->path), plaintext);
  EXPECT_EQ(mode_of(*opened->path), 0600u);
  EXPECT_EQ(mode_of(out.path / "inbox"), 0700u);
  EXPECT_EQ(fs::directory_iterator(out.path / "inbox")->path().filename(), "report.pdf");
  // The service was asked first, then the agent with the service's grant.
  const auto service_log = svc_->service_requests();
  const auto agent_log = svc_->agent_requests();
  ASSERT_GT(agent_log.size(), agent_before);
  bool released = false;
  for (std::size_t i = log_before; i < service_log.size(); ++i) released = released || service_log[i].path == "/v1/release";
  EXPECT_TRUE(released);
  EXPECT_EQ(agent_log.back().path, "/v1/agent/release");

  // A folder with nested folders, a hidden file and an empty folder comes back byte for byte.
  const fs::path data = home.path / "data";
  fs::create_directories(data / "sub" / "deeper");
  fs::create_directories(data / "empty");
  write_file(data / "a.txt", "alpha");
  write_file(data / ".DS_Store", "hidden");
  write_file(data / "sub" / "deeper" / "b.bin", plaintext.substr(0, 70'000));
  auto folder = a.pack(request(data, home.path / "data.kyv"));
  ASSERT_TRUE(folder) << folder.error().message();
  auto extracted = open_into(home.path / "data.kyv", out.path / "inbox");
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(steps, kFullSequence);
  EXPECT_EQ(extracted->manifest.files.at(0).name, "data.zip");
  EXPECT_EQ(extracted->manifest.files.at(0).content_type, "application/vnd.kyv.folder+zip");
  ASSERT_TRUE(extracted->path);
  EXPECT_EQ(*extracted->path, out.path / "inbox" / "data");
  EXPECT_EQ(tree_of(*extracted->path), tree_of(data));
  EXPECT_EQ(mode_of(*extracted->path), 0700u);
  EXPECT_EQ(mode_of(*extracted->path / "sub" / "deeper" / "b.bin"), 0600u);
  // Nothing but the two results is left in the output folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path / "inbox"), {}), 2);

  // The folder exists now: a second open is refused and changes nothing.
  auto again = open_into(home.path / "data.kyv", out.path / "inbox");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::OutputExists);
  EXPECT_EQ(again.error().path(), out.path / "inbox" / "data");
  auto replace = open_into(home.path / "data.kyv", out.path / "inbox", true);
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().message(),
            "configuration error: data.zip is a folder; existing folders are never replaced, choose another directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path / "inbox"), {}), 2);
}

// A release under way holds the program until its answers are handled, and the file they
// lead to is written whole even though the program closed meanwhile; a closing program asks
// for nothing.
TEST_F(OpenRoad, AReleaseUnderWayHoldsTheProgramUntilItsFileIsWritten) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "figures.txt", "the figures");
  ASSERT_TRUE(a.pack(request(home.path / "figures.txt", home.path / "figures.kyv")));
  kyv_testing::TempDir out;
  std::optional<kyv_testing::KeptAnswers> kept(std::in_place, svc_->agent_server(), "/v1/agent/release");
  std::expected<kyv_client::OpenOutcome, ClientError> opened = std::unexpected(ClientError::other("not run"));
  std::thread receiving([&] { opened = open_into(home.path / "figures.kyv", out.path); });
  EXPECT_TRUE(kept->latch().reached());
  EXPECT_EQ(kyv_client::work::finishing(), 1u);
  kyv_client::work::stop();
  kept.reset();
  receiving.join();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(read_file(out.path / "figures.txt"), "the figures");
  EXPECT_EQ(kyv_client::work::finishing(), 0u);

  const auto asked = releases();
  kyv_testing::TempDir later;
  auto refused = open_into(home.path / "figures.kyv", later.path);
  kyv_client::work::resume();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Cancelled);
  EXPECT_EQ(releases(), asked);
  EXPECT_EQ(later.entries(), 0u);
}

// A refused release gives up the room made for its file before it lets the program end: a
// program closing on that answer leaves nothing either.
TEST_F(OpenRoad, ARefusedReleaseHasLeftNothingByTheTimeItLetsTheProgramGo) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "figures.txt", "the figures");
  ASSERT_TRUE(a.pack(request(home.path / "figures.txt", home.path / "figures.kyv")));
  svc_->fail("/v1/agent/release", kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
  kyv_testing::TempDir out;
  std::optional<kyv_testing::KeptAnswers> kept(std::in_place, svc_->agent_server(), "/v1/agent/release");
  std::expected<kyv_client::OpenOutcome, ClientError> opened = std::unexpected(ClientError::other("not run"));
  std::thread receiving([&] { opened = open_into(home.path / "figures.kyv", out.path); });
  EXPECT_TRUE(kept->latch().reached());
  EXPECT_EQ(out.entries(), 1u);  // the room made before the ask
  const auto at_idle = seen_when_idle(kept, receiving, [&] { return out.entries(); });
  svc_->clear_failures();
  ASSERT_FALSE(opened);
  EXPECT_EQ(at_idle, 0u);
  EXPECT_EQ(out.entries(), 0u);
}

// A name sealed elsewhere that the rule for names refuses costs no release: it is saved under a
// safe name made from it, and the outcome names the sender's.
TEST_F(OpenRoad, NamesTheRuleRefusesAreSavedUnderSafeNames) {
  kyv_testing::TempDir tree;
  write_file(tree.path / "x.txt", "x");
  auto zip = kyv_client::folder::zip_dir(tree.path);
  ASSERT_TRUE(zip) << zip.error().message();
  const std::string zip_bytes = read_file(zip->path());
  const struct {
    std::string name;
    bool folder;
    std::string saved;
  } cases[] = {
      {".bashrc", false, "_bashrc"},      {"why?.txt", false, "why_.txt"},   {"a|b.txt", false, "a_b.txt"},
      {"say \"hi\".txt", false, "say _hi_.txt"}, {"a*<b>.txt", false, "a__b_.txt"}, {"..hidden", false, "_.hidden"},
      {".config.zip", true, "_config"},   {"backup..zip", true, "backup_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSeal raw{.name = c.name};
    if (c.folder) raw.content_type = std::string(kyv_client::open::kFolderContentType);
    const fs::path artifact = seal_raw(raw, c.folder ? zip_bytes : "secret text");
    kyv_testing::TempDir out;
    auto r = open_into(artifact, out.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, out.path / c.saved);
    EXPECT_EQ(r->sent_as, c.folder ? kyv_client::open::folder_name(c.name) : c.name);
    EXPECT_EQ(out.entries(), 1u);
    if (c.folder) EXPECT_EQ(read_file(out.path / c.saved / "x.txt"), "x");
    else EXPECT_EQ(read_file(out.path / c.saved), "secret text");
  }
  // A name the rule takes is saved as it is, and nothing is said about it.
  kyv_testing::TempDir out;
  auto plain = open_into(seal_raw({.name = "x..y"}, "z"), out.path);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->path, out.path / "x..y");
  EXPECT_FALSE(plain->sent_as);
}

// Each refusal is its own error, ends the steps where it happens and leaves nothing behind.
TEST_F(OpenRoad, RefusalsLeaveTheOutputFolderEmpty) {
  const std::uint64_t t = kyv_client::now();
  struct Case {
    const char* what;
    RawSeal seal;
    Kind kind;
    std::size_t steps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown sender", {.sender = "org-x"}, Kind::Rejected, 1,
       "artifact rejected: sender org-x is not a verified organization"},
      {"for another organisation", {.recipient = "org-c"}, Kind::NotRecipient, 2,
       "this artifact is addressed to org-c, not to your organization (org-b)"},
      {"expired at this second", {.expires_at = t}, Kind::Expired, 2, "artifact expired"},
      {"view-only", {.view_only = true}, Kind::Rejected, 2,
       "artifact rejected: this file is view-only: it can be shown only to a personal account in the app"},
      {"another service", {.service_id = "svc.other"}, Kind::Rejected, 3,
       "artifact rejected: artifact is managed by svc.other, not svc.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path artifact = seal_raw(c.seal, "secret text");
    kyv_testing::TempDir out;
    auto r = open_into(artifact, out.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(steps, first_steps(c.steps));
    EXPECT_EQ(out.entries(), 0u);
  }

  // An organisation without a key agent cannot open what is addressed to it.
  svc_->add_org({.org_id = "org-c", .display_name = "Org C", .domain = "c.test", .idp_issuer = idp_b_->issuer()});
  const fs::path for_c = seal_raw({.recipient = "org-c"}, "secret text");
  kyv_testing::TempDir out;
  steps.clear();
  auto no_agent = client_of("org-c", *idp_b_).open(for_c, kyv_client::Output::to_dir(out.path, false),
                                                   kyv_client::LoginMethod::dev("carol"),
                                                   [this](Step s) { steps.push_back(std::move(s)); });
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().message(), "configuration error: org-c has no key agent configured");
  EXPECT_EQ(steps, first_steps(3));
  EXPECT_EQ(out.entries(), 0u);

  // An existing file of the same name is never replaced without overwrite; with it, it is.
  const fs::path ok = seal_raw({}, "fresh");
  write_file(out.path / "report.txt", "old");
  auto exists = open_into(ok, out.path);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind(), Kind::OutputExists);
  EXPECT_EQ(exists.error().path(), out.path / "report.txt");
  EXPECT_EQ(read_file(out.path / "report.txt"), "old");
  EXPECT_EQ(out.entries(), 1u);
  auto replaced = open_into(ok, out.path, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read_file(out.path / "report.txt"), "fresh");
  EXPECT_EQ(out.entries(), 1u);

  // A refused release ends the steps after the authorization check.
  svc_->fail("/v1/release", kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
  kyv_testing::TempDir empty;
  auto refused = open_into(ok, empty.path);
  svc_->clear_failures();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Denied);
  EXPECT_EQ(steps, first_steps(5));
  EXPECT_EQ(empty.entries(), 0u);

  // An unreachable registry is not a distrusted sender: it is passed on as it is.
  svc_->fail("/v1/registry/orgs/org-a", kyv_testing::ServiceDouble::error_body(503, "unavailable"));
  auto down = open_into(ok, empty.path);
  svc_->clear_failures();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), Kind::Unavailable);
  EXPECT_EQ(steps, first_steps(1));
  EXPECT_EQ(empty.entries(), 0u);
}

// The receiving organisation's administration has its say at the service: a member its
// policy leaves out, a policy that does not exist and a revoked file are refused whatever the
// client does, and each answer is in its audit trail.
TEST_F(OpenRoad, ThePolicyAndRevocationsHoldAtTheService) {
  const auto& agent = kyv_testing::service_double_keys().agent_kem;
  kyv_testing::AdminDouble admin(*svc_,
                                 {.org_id = "org-b",
                                  .display_name = "Org B",
                                  .domain = "b.test",
                                  .idp_issuer = idp_b_->issuer(),
                                  .runs_key_agent = true,
                                  .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}},
                                 {"alice"});
  admin.put_policy("default", {.allow_users = {"bob"}, .allow_groups = {}, .require_acr = {}});
  const fs::path file = seal_raw({}, "for bob");
  const auto open_as = [&](const fs::path& artifact, const char* who) {
    kyv_testing::TempDir out;
    auto r = receiver().open(artifact, kyv_client::Output::to_dir(out.path, false), kyv_client::LoginMethod::dev(who),
                             [](Step) {});
    return r ? read_file(*r->path) : r.error().message();
  };
  EXPECT_EQ(open_as(file, "bob"), "for bob");
  EXPECT_EQ(open_as(file, "dave"), "access denied: not authorized");
  EXPECT_EQ(open_as(seal_raw({.policy = "elsewhere"}, "x"), "bob"), "access denied: not authorized");

  // An administrator revokes the file; nobody opens it from then on.
  auto b = receiver();
  sign_in(b);
  auto revoked = b.revoke(file.string());
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(open_as(file, "bob"), "access denied: artifact expired or revoked");

  std::vector<std::string> events;
  for (const auto& e : admin.audit_log()) events.push_back(e.event + " " + e.subject.value_or("-"));
  EXPECT_EQ(events, (std::vector<std::string>{"policy_changed -", "decryption_authorized bob", "authorization_failure dave",
                                              "authorization_failure bob", "artifact_revoked alice",
                                              "revoked_artifact_access bob"}));
}

// Without an output the configured folder is used, else "KYV" in the home folder.
TEST_F(OpenRoad, WithoutAnOutputTheDefaultFolderIsUsed) {
  const fs::path artifact = seal_raw({}, "to the default");
  auto open_default = [&](const kyv_client::Client& c) {
    return c.open(artifact, std::nullopt, kyv_client::LoginMethod::dev("bob"), [](Step) {});
  };
  kyv_testing::TempDir configured;
  auto r = open_default(client_of("org-b", *idp_b_, configured.path / "in"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(configured.path / "in" / "report.txt"), "to the default");

  kyv_testing::TempDir home_dir;
  kyv_client_test::ScopedEnv home_env("HOME", home_dir.path.string());
  r = open_default(receiver());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->path, home_dir.path / "KYV" / "report.txt");
  r = open_default(receiver());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::OutputExists);
}

// A file of exactly 2 MiB, where the engine's own choice of threads starts verifying on
// several: sealed (the sender verifies its own file), registered and opened at the default.
TEST_F(OpenRoad, TwoMebibyteFileSealsAndOpensOnTheDefaultThreads) {
  const auto a = sender();
  sign_in(a);
  const auto bytes = kyv_base::random_vec(std::size_t(2) << 20);
  const std::string plaintext(bytes.begin(), bytes.end());
  write_file(home.path / "two.bin", plaintext);
  auto sealed = a.pack(request(home.path / "two.bin", home.path / "two.kyv"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->registered);
  kyv_testing::TempDir out;
  auto opened = open_into(home.path / "two.kyv", out.path);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(steps, kFullSequence);
  EXPECT_EQ(read_file(out.path / "two.bin"), plaintext);
}

// A folder without room for the plaintext ends the open before anything is asked for: no
// release is spent, nothing is left in it, and the refusal names the folder and the sizes.
TEST_F(OpenRoad, AFolderWithoutRoomCostsNoRelease) {
  const fs::path artifact = seal_raw({}, std::string(300'000, 'x'));
  struct Case {
    const char* what;
    int allocate;  // the reservation's answer
    std::string message;
  };
  const std::vector<Case> cases = {
      {"full disk", ENOSPC, "There isn't enough free space in {} to open {} (300 KB needed, 120 KB free)"},
      {"no reservation there, and too little free", EOPNOTSUPP,
       "There isn't enough free space in {} to open {} (300 KB needed, 120 KB free)"},
      {"quota used up", EDQUOT, "Your disk quota is used up, so there isn't room in {} to open {} (300 KB needed)"},
      {"read-only disk", EROFS, "{} is on a read-only disk, so nothing can be written there to open {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t asked_for = 0;
    const kyv_client_test::ScopedProbe probe({.available = [](const fs::path&) { return std::uint64_t(120'000); },
                                              .allocate = [&](int, std::uint64_t size) {
                                                asked_for = size;
                                                return c.allocate;
                                              }});
    kyv_testing::TempDir out;
    const auto before = releases();
    auto r = open_into(artifact, out.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::WriteFailed);
    EXPECT_EQ(r.error().message(),
              fmt::format(fmt::runtime(c.message), out.path.string(), artifact.filename().string()));
    EXPECT_EQ(asked_for, 300'000u);
    EXPECT_EQ(releases(), before);
    EXPECT_EQ(steps, first_steps(2));
    EXPECT_EQ(out.entries(), 0u);
  }
}

// A reservation refused for want of room may keep the blocks it got until its file goes: the
// free space the refusal names is read once that file is gone, or it would count them as used.
TEST_F(OpenRoad, TheFreeSpaceARefusalNamesIsReadWithoutItsReservation) {
  const fs::path artifact = seal_raw({}, std::string(300'000, 'x'));
  for (const int refusal : {ENOSPC, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal);
    kyv_testing::TempDir out;
    fs::path reserved;
    std::vector<bool> there;  // at each read of the free space, whether the reserved file was
    const kyv_client_test::ScopedProbe probe({.available =
                                                  [&](const fs::path&) {
                                                    there.push_back(!reserved.empty() && fs::exists(reserved));
                                                    return std::uint64_t(120'000);
                                                  },
                                              .allocate = [&](int fd, std::uint64_t) {
                                                reserved = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd));
                                                return refusal;
                                              }});
    auto r = open_into(artifact, out.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("There isn't enough free space in {} to open {} (300 KB needed, 120 KB free)",
                          out.path.string(), artifact.filename().string()));
    EXPECT_EQ(reserved.parent_path(), fs::canonical(out.path));
    ASSERT_FALSE(there.empty());
    EXPECT_FALSE(there.back()) << "the free space was read with the reserved file still there";
    EXPECT_EQ(out.entries(), 0u);
  }
}

// On a disk that really is small: the reservation finds it before the release; a disk that
// fills after the release was spent is still named as full, with what the release cost. A
// changed chunk is still a file that can't be trusted.
TEST_F(OpenRoad, ASmallDiskIsNamedAsFullBeforeAndAfterTheRelease) {
  kyv_testing::SmallDisk disk(1 << 20);
  if (!disk) GTEST_SKIP() << "no file system can be mounted here";
  const auto bytes = kyv_base::random_vec(2'000'000);
  const fs::path artifact = seal_raw({}, std::string(bytes.begin(), bytes.end()));
  const std::string full = fmt::format("There isn't enough free space in {} to open {} (2.0 MB needed, ",
                                       disk.path().string(), artifact.filename().string());

  auto before = releases();
  auto early = open_into(artifact, disk.path());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), Kind::WriteFailed);
  EXPECT_FALSE(early.error().spent());
  EXPECT_EQ(early.error().message(), full + "1.0 MB free)");
  EXPECT_EQ(releases(), before);
  EXPECT_EQ(disk.entries(), 0u);

  {
    // The disk seemed to have room when it was claimed.
    const kyv_client_test::ScopedProbe probe({.available = nullptr, .allocate = [](int, std::uint64_t) { return 0; }});
    auto late = open_into(artifact, disk.path());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::WriteFailed);
    EXPECT_EQ(late.error().io().os_error(), ENOSPC);
    EXPECT_TRUE(late.error().spent());
    EXPECT_TRUE(late.error().message().starts_with(full)) << late.error().message();
    EXPECT_TRUE(late.error().message().ends_with("if it could be opened only once, ask the sender to send it again."));
    EXPECT_EQ(releases(), before + 2);
    EXPECT_EQ(disk.entries(), 0u);
  }

  std::string changed = read_file(artifact);
  changed[changed.size() / 2] ^= 1;
  const fs::path tampered = home.path / "tampered.kyv";
  write_file(tampered, changed);
  before = releases();
  auto refused = open_into(tampered, disk.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Rejected);
  EXPECT_EQ(releases(), before);
}

// A folder's zip has its room before the release; the expanded files are held against the free
// space as soon as the zip's directory is read, before any is written.
TEST_F(OpenRoad, AFolderThatExpandsBeyondTheFreeSpaceIsNamedAsFull) {
  const auto a = sender();
  sign_in(a);
  const fs::path data = home.path / "data";
  fs::create_directories(data / "sub");
  write_file(data / "a.txt", std::string(1'500'000, 'a'));
  write_file(data / "sub" / "b.txt", std::string(500'000, 'b'));
  ASSERT_TRUE(a.pack(request(data, home.path / "data.kyv")));
  std::uint64_t zip_size = 0;
  const kyv_client_test::ScopedProbe probe({.available = [](const fs::path&) { return std::uint64_t(1'000'000); },
                                            .allocate = [&](int, std::uint64_t size) {
                                              zip_size = size;
                                              return 0;
                                            }});
  kyv_testing::TempDir out;
  auto r = open_into(home.path / "data.kyv", out.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::WriteFailed);
  EXPECT_GT(zip_size, 0u);
  EXPECT_LT(zip_size, 100'000u);
  EXPECT_EQ(r.error().message(),
            fmt::format("There isn't enough free space in {} to open data.kyv (2.0 MB needed, 1.0 MB free). The key to "
                        "the file had already been released: if it could be opened only once, ask the sender to send "
                        "it again.",
                        out.path.string()));
  EXPECT_EQ(out.entries(), 0u);
}

TEST(OutputPath, OnlyOnePlainVisibleNameIsAcceptedAndOthersAreKeptEscaped) {
  const fs::path dir = "/out";
  struct Case {
    std::string name;
    std::string shown;  // in the refusal
  };
  const std::vector<Case> refused = {
      {"", ""},
      {"a/b", "a/b"},
      {".", "."},
      {"..", ".."},
      {"../x", "../x"},
      {"x/", "x/"},
      {".bashrc", ".bashrc"},
      {std::string("bad\x01name", 8), "bad\\u{1}name"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u{202e}txt.exe"},
      {"con.txt", "con.txt"},
      {"trailing.", "trailing."},
  };
  for (const Case& c : refused) {
    auto r = kyv_client::open::output_path(dir, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "artifact rejected: unsafe file name in manifest: " + c.shown);
    // A name this computer keeps (a view-only file's, for history) is the refusal's form.
    EXPECT_EQ(kyv_client::open::kept_name(c.name), c.shown) << c.name;
  }
  for (std::string_view ok : {"report.pdf", "a b.txt", "Übersicht.txt", "x..y"}) {
    auto r = kyv_client::open::output_path(dir, ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, dir / std::string(ok));
    EXPECT_EQ(kyv_client::open::kept_name(ok), ok);
  }
}

TEST(PrivateTemp, MakesTheFolderPrivateAndGoesAwayUnlessPlaced) {
  kyv_testing::TempDir t;
  const fs::path dir = t.path / "new" / "inbox";
  fs::path where;
  {
    auto temp = kyv_client::open::private_temp(dir);
    ASSERT_TRUE(temp) << temp.error().message();
    where = (*temp)->path();
    EXPECT_TRUE(where.filename().string().starts_with(".kyv-partial-"));
    EXPECT_EQ(where.filename().string().size(), 13u + 6u);
    EXPECT_EQ(mode_of(where), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(t.path / "new"), 0700u);
  }
  EXPECT_FALSE(fs::exists(where));
  auto temp = kyv_client::open::private_temp(dir);
  ASSERT_TRUE(temp);
  ASSERT_TRUE(kyv_client::open::place(std::move(*temp), dir / "done", false));
  EXPECT_TRUE(fs::exists(dir / "done"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

}  // namespace

namespace {

// A sync or a placing the disk refuses once the release is spent fails the open, named for
// the folder, with nothing left listed: a file and a folder alike. Before the output is in
// place nothing is left there; once it is (its folder's sync refused) it is whole, and stays,
// for it may be the only copy, and the error names it.
TEST_F(OpenRoad, ARefusedSyncFailsTheOpen) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "report.pdf", "report");
  fs::create_directories(home.path / "data" / "sub");
  write_file(home.path / "data" / "sub" / "a.txt", "alpha");
  ASSERT_TRUE(a.pack(request(home.path / "report.pdf", home.path / "report.kyv")));
  ASSERT_TRUE(a.pack(request(home.path / "data", home.path / "data.kyv")));
  using S = kyv_client::temp::Step;
  const struct {
    std::string_view input;
    S fail;
  } cases[] = {
      {"report.kyv", S::SyncFile}, {"report.kyv", S::Place},       {"report.kyv", S::SyncFolder},
      {"data.kyv", S::SyncFileSystem}, {"data.kyv", S::Place}, {"data.kyv", S::SyncFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.input, int(c.fail)));
    kyv_testing::TempDir out;
    const auto listed = kyv_client::work::temporaries();
    kyv_client_test::TempSteps probe;
    probe.fail = c.fail;
    probe.under = out.path;
    auto r = open_into(home.path / c.input, out.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::WriteFailed);
    EXPECT_TRUE(r.error().spent());
    EXPECT_TRUE(r.error().message().starts_with(fmt::format(
        "The disk holding {} reported an input/output error while trying to open {}", out.path.string(), c.input)))
        << r.error().message();
    EXPECT_FALSE(probe.of(c.fail).empty());
    EXPECT_EQ(kyv_client::work::temporaries(), listed);
    if (c.fail != S::SyncFolder) {
      EXPECT_EQ(out.entries(), 0u);
      continue;
    }
    const bool file = c.input == "report.kyv";
    const fs::path kept = out.path / (file ? "report.pdf" : "data");
    EXPECT_EQ(r.error().kept(), kept);
    EXPECT_TRUE(r.error().message().ends_with(
        fmt::format("It was kept at {}, but the disk could not confirm that it was saved: check it", kept.string())))
        << r.error().message();
    EXPECT_EQ(out.entries(), 1u);
    EXPECT_EQ(read_file(file ? kept : kept / "sub" / "a.txt"), file ? "report" : "alpha");
  }
}

// Whatever folder an open makes for its output is synced in its parent before the file is
// said to be there, and the file's own folder after it went in.
TEST_F(OpenRoad, AMissingOutputFolderIsMadeToLast) {
  const fs::path artifact = seal_raw({}, "made to last");
  kyv_testing::TempDir out;
  kyv_client_test::TempSteps probe;
  auto r = open_into(artifact, out.path / "a" / "b");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(out.path / "a" / "b" / "report.txt"), "made to last");
  EXPECT_EQ(probe.of(kyv_client::temp::Step::SyncFolder),
            (std::vector<fs::path>{out.path, out.path / "a", out.path / "a" / "b"}));
}

}  // namespace
