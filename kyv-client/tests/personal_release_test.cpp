// Receiving as a personal account: the release with the sender's approval (pending, then
// released; cancelled; past its deadline), the refusals before anything is asked, opening
// into a folder, view-only files kept in their view-only form or viewed in memory, and the
// receipt that follows only a written file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/view.hpp"
#include "kyv_client/work.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_protocol/release.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/latch.hpp"
#include "kyv_testing/receipt_double.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "view_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace personal = kyv_client::personal;
namespace pp = kyv_protocol::personal;
using kyv_base::Bytes;
using kyv_client::Client;
using kyv_client::ClientError;
using kyv_client::Output;
using kyv_client::Step;
using kyv_client_test::kAlice;
using kyv_client_test::seen_when_idle;
using kyv_testing::Reply;
using kyv_testing::ServerRequest;
using SK = Step::Kind;
using EKind = ClientError::Kind;
using Id = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBob = "bob@example.org";
constexpr std::string_view kReleasePath = "/v1/personal/release";

struct Sealed {
  fs::path path;
  Id id{};
};

// Alice (the sender) and Carol exist only as registry records and keys; Bob is the client
// under test. The files are sealed with the engine directly, once for the suite: each costs a
// max signature.
class PersonalRelease : public ::testing::Test {
 protected:
  struct World {
    kyv_client_test::ScopedEnv dev{"KYV_DEV", "1"};
    kyv_testing::ServiceDouble svc;
    std::unique_ptr<kyv_testing::ReceiptDouble> receipts;
    kyv_testing::TempDir dir;
    kyv_crypto::keys::SigningKey alice_sign = kyv_testing::make_signing_key(5, 0x71);
    kyv_crypto::keys::KemSecretKey alice_kem = kyv_testing::make_kem_key(4, 0x72);
    kyv_crypto::keys::SigningKey bob_sign = kyv_testing::make_signing_key(5, 0x73);
    kyv_crypto::keys::KemSecretKey bob_kem = kyv_testing::make_kem_key(4, 0x74);
    kyv_crypto::keys::KemSecretKey carol_kem = kyv_testing::make_kem_key(4, 0x75);
    std::optional<Client> bob;
    Bytes plain = kyv_base::random_vec(100'000);
    Sealed listed, for_carol, expired, foreign_keys, viewable;

    World() {
      svc.start();
      receipts = std::make_unique<kyv_testing::ReceiptDouble>(svc);
      svc.add_personal_account("u.alice", std::string(kAlice), alice_sign.verifying_key(), alice_kem.public_key());
      svc.add_personal_account("u.bob", std::string(kBob), bob_sign.verifying_key(), bob_kem.public_key());
      const kyv_client::config::ServiceTarget target{svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()),
                                                     true};
      personal::DeviceKeys keys{kyv_testing::make_signing_key(5, 0x73), bob_kem.clone(), std::nullopt, std::nullopt};
      auto saved = personal::save_account(
          kyv_client::Paths::for_config(dir.path / "bob" / "config.toml"), std::make_shared<kyv_testing::MemoryStore>(),
          target, kyv_testing::service_double_keys().registry.verifying_key(), "kyv:email", "kyv", std::nullopt, keys,
          pp::Account{"u.bob", std::string(kBob), "kyv:email", 0}, "Email", dir.path / "inbox");
      if (saved) bob.emplace(std::move(saved->client));

      const auto& bob_key = bob_kem.public_key();
      // Bob is a recipient through the list only: Carol is the recipient organisation.
      listed = seal("listed.kyv", "notes.txt", plain, "u.carol", carol_kem.public_key(), {{ident("u.bob"), bob_key}});
      for_carol = seal("carol.kyv", "notes.txt", plain, "u.carol", carol_kem.public_key());
      expired = seal("expired.kyv", "notes.txt", plain, "u.bob", bob_key, {}, kyv_client::now() - 1);
      foreign_keys = seal("foreign.kyv", "notes.txt", plain, "u.bob", carol_kem.public_key());
      const Bytes package =
          view_test::make_zip({{"display.pdf", "%PDF the display"}, {"original/Budget.xlsx", "the original sheet"}});
      viewable = seal("view.kyv", "report.docx", package, "u.bob", bob_key, {}, std::nullopt, true);
    }

    static kyv_format::ident::Identifier ident(std::string_view s) { return view_test::ident(s); }

    Sealed seal(std::string file, std::string name, kyv_base::ByteView content, std::string_view recipient,
                const kyv_crypto::keys::KemPublicKey& key, std::vector<kyv_core::pack::ExtraRecipient> extras = {},
                std::optional<std::uint64_t> expires_at = std::nullopt, bool view_only = false) {
      auto manifest = kyv_core::manifest::Manifest::single_file(std::move(name), content.size());
      if (view_only) manifest.files.front().content_type = "application/vnd.kyv.view+zip";
      const kyv_core::pack::PackRequest req{
          .suite = kyv_crypto::suite::Suite::Max,
          .signing_key = alice_sign,
          .recipient_key = key,
          .service_key = kyv_testing::service_double_keys().service_kem.public_key(),
          .extra_recipients = std::move(extras),
          .manifest = std::move(manifest),
          .sender_org = ident("u.alice"),
          .recipient_org = ident(recipient),
          .service_id = ident(kyv_testing::ServiceDouble::kServiceId),
          .policy_ref = ident("personal"),
          .created_at = kyv_client::now() - 60,
          .expires_at = expires_at,
          .view_only = view_only,
      };
      const fs::path path = dir.path / file;
      auto sink = kyv_format::io::FileWriter::create_new(path);
      auto packed = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::ViewReader>(content), std::move(*sink));
      if (!packed) ADD_FAILURE() << packed.error().message();
      return {path, packed ? packed->artifact_id : Id{}};
    }
  };
  static inline World* world = nullptr;

  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(world->bob.has_value()); }
  void TearDown() override {
    Client::settle_receipts();
    world->svc.clear_failures();
    world->receipts->on_receipt(nullptr);
  }

  static const Client& bob() { return *world->bob; }
  static kyv_testing::ServiceDouble& svc() { return world->svc; }
  static std::size_t seen() { return svc().service_requests().size(); }
  // The release requests since `from`.
  static std::vector<ServerRequest> asks_since(std::size_t from) {
    std::vector<ServerRequest> out;
    auto all = svc().service_requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].path == kReleasePath) out.push_back(all[i]);
    return out;
  }
  static std::string text_of(const fs::path& p) { return kyv_client_test::read_file(p); }

  // Runs `f` with a progress callback that keeps the steps.
  std::vector<Step> steps;
  Client::Progress record() {
    steps.clear();
    return [this](Step s) { steps.push_back(std::move(s)); };
  }
  std::vector<SK> kinds() const {
    std::vector<SK> k;
    for (const auto& s : steps) k.push_back(s.kind);
    return k;
  }
  std::atomic<bool> never{false};
  kyv_testing::TempDir out;
};

TEST_F(PersonalRelease, OpensAfterTheSenderApprovesAndSendsTheReceipt) {
  const Sealed& f = world->listed;
  svc().require_approval(f.id, std::string(kAlice));
  const std::size_t from = seen();
  // The sender answers between the second ask and the third: 1.5 s after the second arrived,
  // long after it was answered and long before the next one (3 s after it).
  std::thread sender([&] {
    while (asks_since(from).size() < 2) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1500ms);
    svc().approve(f.id);
  });
  const auto started = Clock::now();
  auto opened = bob().open_personal(f.path, Output::to_dir(out.path, false), record(), never);
  const auto took = Clock::now() - started;
  sender.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();

  EXPECT_EQ(opened->path, out.path / "notes.txt");
  EXPECT_EQ(text_of(out.path / "notes.txt"), std::string(kyv_base::as_chars(world->plain)));
  EXPECT_EQ(opened->sender, "u.alice");
  EXPECT_EQ(opened->artifact_id, kyv_base::hex_encode(f.id));
  EXPECT_EQ(steps, (std::vector<Step>{Step::of(SK::Verifying), Step::of(SK::SignatureValid, std::string(kAlice)),
                                      Step::of(SK::Connecting), Step::of(SK::CheckingAuthorization),
                                      Step::of(SK::AwaitingApproval, std::string(kAlice)),
                                      Step::of(SK::AccessApproved), Step::of(SK::Decrypting)}));

  // Three asks with one body, each signed anew, about 3 s apart.
  const auto asks = asks_since(from);
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_GE(took, 5900ms);
  for (const auto& a : asks) EXPECT_EQ(a.body, asks[0].body);
  EXPECT_NE(asks[0].header("kyv-nonce"), asks[1].header("kyv-nonce"));
  EXPECT_GE(std::stoll(*asks[2].header("kyv-time")) - std::stoll(*asks[0].header("kyv-time")), 5);
  const auto body = nlohmann::json::parse(asks[0].body);
  EXPECT_EQ(body.value("mode", ""), "save");

  // The receipt names the file and repeats the release's transaction nonce.
  Client::settle_receipts();
  const auto receipts = world->receipts->receipts();
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().account, "u.bob");
  EXPECT_EQ(receipts.back().artifact_id, f.id);
  EXPECT_EQ(kyv_base::hex_encode(receipts.back().txn), body.value("txn", ""));
}

TEST_F(PersonalRelease, CancelStopsTheWaitWithinASlice) {
  const Sealed& f = world->listed;
  svc().require_approval(f.id, std::string(kAlice));

  // Set early in the 3 s pause: the release stops at the next 200 ms slice, not at the end of
  // the pause. The bound is ten slices, still well short of the 2.9 s that would remain.
  std::atomic<bool> cancel{false};
  Clock::time_point set_at{};
  std::thread canceller;
  auto progress = [&](Step s) {
    if (s.kind == SK::AwaitingApproval)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        set_at = Clock::now();
        cancel = true;
      });
  };
  const std::size_t from = seen();
  auto r = bob().release_personal(f.path, progress, cancel, pp::ReleaseMode::Save);
  const auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EKind::Cancelled);
  EXPECT_LT(returned_at - set_at, 2s);
  EXPECT_EQ(asks_since(from).size(), 1u);

  // Set before the start: the local checks still run, nothing is asked.
  const std::size_t before = seen();
  std::atomic<bool> already{true};
  auto early = bob().release_personal(f.path, record(), already, pp::ReleaseMode::Save);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), EKind::Cancelled);
  EXPECT_EQ(kinds(), (std::vector<SK>{SK::Verifying, SK::SignatureValid, SK::Connecting,
                                        SK::CheckingAuthorization}));
  EXPECT_TRUE(asks_since(before).empty());
}

// An ask that was sent holds the program until its answer is handled, a pending answer too: only
// the answer tells whether the release was spent. Once the program is closing nothing more is
// asked, and nothing is written.
TEST_F(PersonalRelease, AnAskUnderWayHoldsTheProgramAndAClosingOneAsksNoMore) {
  const Sealed& f = world->listed;
  svc().require_approval(f.id, std::string(kAlice));
  const std::size_t from = seen();
  std::optional<kyv_testing::KeptAnswers> kept(std::in_place, svc().service_server(), std::string(kReleasePath));
  std::expected<kyv_client::OpenOutcome, ClientError> opened = std::unexpected(ClientError::other("not run"));
  std::thread receiving([&] { opened = bob().open_personal(f.path, Output::to_dir(out.path, false), record(), never); });
  EXPECT_TRUE(kept->latch().reached());
  EXPECT_EQ(kyv_client::work::finishing(), 1u);
  kyv_client::work::stop();  // the program closes while the answer is on its way
  kept.reset();
  receiving.join();
  kyv_client::work::resume();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), EKind::Cancelled);
  EXPECT_EQ(kyv_client::work::finishing(), 0u);
  EXPECT_EQ(asks_since(from).size(), 1u);
  EXPECT_EQ(out.entries(), 0u);
}

// A refused ask gives up the room made for its file before it lets the program end.
TEST_F(PersonalRelease, ARefusedAskHasLeftNothingByTheTimeItLetsTheProgramGo) {
  svc().fail(std::string(kReleasePath), kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
  std::optional<kyv_testing::KeptAnswers> kept(std::in_place, svc().service_server(), std::string(kReleasePath));
  std::expected<kyv_client::OpenOutcome, ClientError> opened = std::unexpected(ClientError::other("not run"));
  std::thread receiving(
      [&] { opened = bob().open_personal(world->listed.path, Output::to_dir(out.path, false), record(), never); });
  EXPECT_TRUE(kept->latch().reached());
  EXPECT_EQ(out.entries(), 1u);  // the room made before the ask
  const auto at_idle = seen_when_idle(kept, receiving, [&] { return out.entries(); });
  svc().clear_failures();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(at_idle, 0u);
  EXPECT_EQ(out.entries(), 0u);
}

TEST_F(PersonalRelease, PendingPastItsDeadlineEndsWithoutWaiting) {
  // No sender address in the answer: the sender's label stands in.
  svc().fail(std::string(kReleasePath),
             Reply::json(R"({"status":"pending","request_id":"000102030405060708090a0b0c0d0e0f","expires_at":1})"));
  // A wait looks at the cancel flag before its first slice; set as soon as the release hears
  // that the sender is awaited, the flag would end any wait that started as cancelled.
  std::atomic<bool> cancel{false};
  auto progress = [this, keep = record(), &cancel](Step s) {
    if (s.kind == SK::AwaitingApproval) cancel = true;
    keep(std::move(s));
  };
  const std::size_t from = seen();
  auto r = bob().open_personal(world->listed.path, Output::to_dir(out.path, false), progress, cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EKind::Other);
  EXPECT_EQ(r.error().message(), "the sender didn't answer in time; try again");
  EXPECT_EQ(asks_since(from).size(), 1u);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), Step::of(SK::AwaitingApproval, std::string(kAlice)));
  EXPECT_EQ(out.entries(), 0u);
}

TEST_F(PersonalRelease, RefusalsComeBeforeAnythingIsAsked) {
  const std::string sender_path = "/v1/registry/orgs/u.alice";
  struct Case {
    const char* name;
    fs::path path;
    pp::ReleaseMode mode;
    std::optional<Reply> sender_record;  // the registry's answer for the sender, when spoiled
    EKind kind;
    std::string message;
    SK last_step;
  };
  const Case cases[] = {
      {"not addressed to this account", world->for_carol.path, pp::ReleaseMode::Save, std::nullopt, EKind::NotRecipient,
       "", SK::SignatureValid},
      {"expired", world->expired.path, pp::ReleaseMode::Save, std::nullopt, EKind::Expired, "", SK::SignatureValid},
      {"view mode for an ordinary file", world->listed.path, pp::ReleaseMode::View, std::nullopt, EKind::Invalid,
       "this file isn't view-only: open it normally", SK::SignatureValid},
      {"sealed to keys of another device", world->foreign_keys.path, pp::ReleaseMode::Save, std::nullopt,
       EKind::Rejected, "artifact rejected: this file was sent to keys this device doesn't have (restore your backup)",
       SK::Connecting},
      {"sender unknown", world->listed.path, pp::ReleaseMode::Save,
       kyv_testing::ServiceDouble::error_body(404, "invalid_request", "no such organization"), EKind::Rejected,
       "artifact rejected: sender u.alice is not a verified account", SK::Verifying},
      {"registry unavailable", world->listed.path, pp::ReleaseMode::Save,
       kyv_testing::ServiceDouble::error_body(503, "unavailable"), EKind::Unavailable, "", SK::Verifying},
      {"no such file", world->dir.path / "missing.kyv", pp::ReleaseMode::Save, std::nullopt, EKind::Io, "",
       SK::Verifying},
  };
  for (const auto& c : cases) {
    if (c.sender_record) svc().fail(sender_path, *c.sender_record);
    const std::size_t from = seen();
    auto r = bob().release_personal(c.path, record(), never, c.mode);
    svc().clear_failures();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    EXPECT_TRUE(asks_since(from).empty()) << c.name;
    ASSERT_FALSE(steps.empty()) << c.name;
    EXPECT_EQ(steps.back().kind, c.last_step) << c.name;
  }
  // The addressed account and our own address, for the user to compare.
  auto foreign = bob().release_personal(world->for_carol.path, record(), never, pp::ReleaseMode::Save);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "u.carol");
  EXPECT_EQ(foreign.error().ours(), kBob);
}

// A folder without room for the file, a view-only file's package included, ends the open
// before the first ask: a one-time file is not spent on a full disk.
TEST_F(PersonalRelease, AFolderWithoutRoomIsToldBeforeAnythingIsAsked) {
  const kyv_client_test::ScopedProbe probe({.available = [](const fs::path&) { return std::uint64_t(10); },
                                            .allocate = [](int, std::uint64_t) { return ENOSPC; }});
  for (const Sealed* f : {&world->listed, &world->viewable}) {
    SCOPED_TRACE(f->path.filename().string());
    const std::size_t from = seen();
    auto r = bob().open_personal(f->path, Output::to_dir(out.path, false), record(), never);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EKind::WriteFailed);
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("There isn't enough free space in {} to open {} (",
                                                            out.path.string(), f->path.filename().string())))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(" needed, 10 bytes free)"));
    EXPECT_EQ(kinds(), (std::vector<SK>{SK::Verifying, SK::SignatureValid}));
    EXPECT_TRUE(asks_since(from).empty());
    EXPECT_EQ(out.entries(), 0u);
  }
}

TEST_F(PersonalRelease, ShareForViewingOnlyIsNeverSaved) {
  // A view-only file whose copy is not allowed: the service refuses the save.
  const std::size_t from = seen();
  auto refused = bob().open_personal(world->viewable.path, Output::to_dir(out.path, false), record(), never);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EKind::Denied);
  EXPECT_EQ(refused.error().reason(), kyv_protocol::types::DenyReason::ViewOnly);

  // A service that hands out a viewing share to a save: refused before the share is opened.
  svc().fail(std::string(kReleasePath),
             Reply::json(R"({"status":"released","share":{"encapped_key":"AA==","ciphertext":"AA=="},"view_only":true})"));
  auto viewing = bob().open_personal(world->listed.path, Output::to_dir(out.path, false), record(), never);
  ASSERT_FALSE(viewing.has_value());
  EXPECT_EQ(viewing.error().kind(), EKind::Denied);
  EXPECT_EQ(viewing.error().reason(), kyv_protocol::types::DenyReason::ViewOnly);
  EXPECT_NE(kinds().back(), SK::AccessApproved);

  EXPECT_EQ(out.entries(), 0u);
  Client::settle_receipts();
  const auto all = svc().service_requests();
  for (std::size_t i = from; i < all.size(); ++i) EXPECT_NE(all[i].path, "/v1/personal/opened") << "no receipt";
}

TEST_F(PersonalRelease, ViewOnlyFileIsSavedThroughItsPackageAndTheReceiptFollowsTheFile) {
  const Sealed& f = world->viewable;
  svc().approve(f.id);
  svc().set_share_state(f.id, "approved");
  const fs::path saved = out.path / "Budget.xlsx";
  std::atomic<int> receipts_seen{0};
  std::atomic<bool> file_was_there{false};
  world->receipts->on_receipt([&](const kyv_testing::ReceiptDouble::Receipt&) {
    ++receipts_seen;
    file_was_there = text_of(saved) == "the original sheet";
  });

  auto opened = bob().open_personal(f.path, Output::to_dir(out.path, false), record(), never);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->path, saved);
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms(0600));
  ASSERT_EQ(opened->manifest.files.size(), 1u);
  EXPECT_EQ(opened->manifest.files[0],
            (kyv_core::manifest::FileEntry{"Budget.xlsx", std::string_view("the original sheet").size(), std::nullopt}));
  EXPECT_EQ(opened->sender, "u.alice");
  EXPECT_EQ(opened->artifact_id, kyv_base::hex_encode(f.id));
  EXPECT_EQ(kinds().back(), SK::Decrypting);
  Client::settle_receipts();
  EXPECT_EQ(receipts_seen, 1);
  EXPECT_TRUE(file_was_there);

  // Again into the same folder: the file there stays, nothing else is left, and a write that
  // failed sends no receipt.
  kyv_client_test::write_file(saved, "kept");
  auto again = bob().open_personal(f.path, Output::to_dir(out.path, false), record(), never);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), EKind::OutputExists);
  EXPECT_EQ(text_of(saved), "kept");
  EXPECT_EQ(out.entries(), 1u);
  Client::settle_receipts();
  EXPECT_EQ(receipts_seen, 1);
}

TEST_F(PersonalRelease, ViewOnlyFileIsViewedInMemory) {
  const Sealed& f = world->viewable;
  svc().approve(f.id);
  const std::size_t before_receipts = world->receipts->receipts().size();
  const std::size_t from = seen();
  auto session = bob().view_personal(f.path, record(), never);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->file_name(), "report.docx");
  EXPECT_EQ(session->sender(), kAlice);
  EXPECT_EQ(session->viewer(), kBob);
  EXPECT_EQ(session->display_name(), "display.pdf");
  EXPECT_EQ(std::string(kyv_base::as_chars(session->display())), "%PDF the display");
  const std::string id = kyv_base::hex_encode(f.id);
  const auto lines = session->watermark_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kBob);
  EXPECT_EQ(lines[2], "file " + id.substr(0, 8));
  EXPECT_EQ(kinds(), (std::vector<SK>{SK::Verifying, SK::SignatureValid, SK::Connecting,
                                        SK::CheckingAuthorization, SK::AccessApproved, SK::Decrypting}));
  const auto asks = asks_since(from);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(asks[0].body)["mode"], "view");
  Client::settle_receipts();
  const auto receipts = world->receipts->receipts();
  ASSERT_EQ(receipts.size(), before_receipts + 1);
  EXPECT_EQ(receipts.back().artifact_id, f.id);

  // A refused prompt asks the service nothing.
  auto prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  prompt->answers.push_back(std::unexpected(ClientError::not_confirmed()));
  prompt->answers.push_back(std::unexpected(ClientError::not_confirmed()));
  const Client gated = Client(bob()).with_presence(kyv_client::PresenceGate::new_(prompt, 15min));
  const std::size_t before = seen();
  auto view_refused = gated.view_personal(f.path, record(), never);
  ASSERT_FALSE(view_refused.has_value());
  EXPECT_EQ(view_refused.error().kind(), EKind::NotConfirmed);
  auto open_refused = gated.open_personal(f.path, Output::to_dir(out.path, false), record(), never);
  ASSERT_FALSE(open_refused.has_value());
  EXPECT_EQ(open_refused.error().kind(), EKind::NotConfirmed);
  EXPECT_EQ(prompt->reasons, (std::vector<std::string>{"view a file", "open a file"}));
  EXPECT_EQ(seen(), before);
}

// The file is out before the receipt is sent, and the open answers without waiting for the
// service's reply to it: here the receipt endpoint holds its answer until the test has seen
// the open's.
TEST_F(PersonalRelease, OpenAnswersWhileTheReceiptIsUnanswered) {
  svc().approve(world->listed.id);
  // Shared with the handler, which outlives this test should the receipt reach it late.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool may_answer = false, answered = false;
  };
  const auto gate = std::make_shared<Gate>();
  world->receipts->on_receipt([gate](const kyv_testing::ReceiptDouble::Receipt&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, 20s, [&] { return gate->may_answer; });
    gate->answered = true;
  });
  const std::size_t before = world->receipts->receipts().size();
  auto opened = bob().open_personal(world->listed.path, Output::to_dir(out.path, false), record(), never);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(text_of(out.path / "notes.txt"), std::string(kyv_base::as_chars(world->plain)));
  {
    std::lock_guard lock(gate->mu);
    EXPECT_FALSE(gate->answered) << "the open waited for the receipt";
    gate->may_answer = true;
  }
  gate->cv.notify_all();
  Client::settle_receipts();
  {
    std::lock_guard lock(gate->mu);
    EXPECT_TRUE(gate->answered);
  }
  const auto receipts = world->receipts->receipts();
  ASSERT_EQ(receipts.size(), before + 1);
  EXPECT_EQ(receipts.back().artifact_id, world->listed.id);
}

// The keychain of a receipt's client: each read waits until the gate opens, then asks the
// client's own store. The gate also learns when the store is gone, which takes a moment, so
// that anyone who does not wait for its end sees it still there.
struct KeychainGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, asked = false, gone = false;

  void let_through() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Whether it came within 20 s.
  bool wait_for(bool KeychainGate::*flag) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return this->*flag; });
  }
};

class GatedStore final : public kyv_client::SecretStore {
 public:
  // Only the reads for which `waits` says so wait.
  GatedStore(std::shared_ptr<kyv_client::SecretStore> inner, std::shared_ptr<KeychainGate> gate,
             std::function<bool()> waits = [] { return true; })
      : inner_(std::move(inner)), gate_(std::move(gate)), waits_(std::move(waits)) {}
  ~GatedStore() override {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(gate_->mu);
    gate_->gone = true;
    gate_->cv.notify_all();
  }
  std::expected<std::optional<kyv_base::SecretBytes>, ClientError> get(std::string_view name) override {
    if (waits_()) {
      std::unique_lock lock(gate_->mu);
      gate_->asked = true;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    return inner_->get(name);
  }
  std::expected<void, ClientError> set(std::string_view name, kyv_base::ByteView secret) override {
    return inner_->set(name, secret);
  }
  std::expected<void, ClientError> delete_(std::string_view name) override { return inner_->delete_(name); }

 private:
  std::shared_ptr<kyv_client::SecretStore> inner_;
  std::shared_ptr<KeychainGate> gate_;
  std::function<bool()> waits_;
};

// The receipt of an open, sent by a client whose keychain is behind the gate; the client and
// its store are the receipt's alone.
std::shared_ptr<KeychainGate> receipt_behind_gate(const Client& client, const personal::Released& released) {
  auto gate = std::make_shared<KeychainGate>();
  Client(client).with_secret_store(std::make_shared<GatedStore>(client.secrets(), gate)).opened(released);
  return gate;
}

// An ask loads its device keys before it holds the program: a keychain that takes its time
// holds nothing, and once the program has closed meanwhile nothing is asked.
TEST_F(PersonalRelease, AnAskLoadsItsKeysBeforeItHoldsTheProgram) {
  const Sealed& f = world->listed;
  const std::size_t from = seen();
  auto gate = std::make_shared<KeychainGate>();
  // The keys read before the service is asked anything pass; the ask's wait.
  const Client gated = Client(bob()).with_secret_store(
      std::make_shared<GatedStore>(bob().secrets(), gate, [from] { return seen() > from; }));
  std::expected<kyv_client::OpenOutcome, ClientError> opened = std::unexpected(ClientError::other("not run"));
  std::thread receiving([&] { opened = gated.open_personal(f.path, Output::to_dir(out.path, false), record(), never); });
  const bool asked = gate->wait_for(&KeychainGate::asked);
  const std::size_t held = kyv_client::work::finishing();
  kyv_client::work::stop();
  gate->let_through();
  receiving.join();
  kyv_client::work::resume();
  EXPECT_TRUE(asked);
  EXPECT_EQ(held, 0u);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), EKind::Cancelled) << opened.error().message();
  EXPECT_EQ(asks_since(from).size(), 0u);
  EXPECT_EQ(out.entries(), 0u);
}

// A keychain that never answers holds the receipt, but not the process's exit: settle gives
// the receipt up at its time limit, and its thread lets go of what it holds once the keychain
// answers.
TEST_F(PersonalRelease, SettleDoesNotWaitForAKeychainThatDoesNotAnswer) {
  svc().approve(world->listed.id);
  auto released = bob().release_personal(world->listed.path, record(), never, pp::ReleaseMode::Save);
  ASSERT_TRUE(released.has_value()) << released.error().message();
  const auto gate = receipt_behind_gate(bob(), *released);
  ASSERT_TRUE(gate->wait_for(&KeychainGate::asked));

  auto settled = std::async(std::launch::async, [] { Client::settle_receipts(); });
  EXPECT_EQ(settled.wait_for(20s), std::future_status::ready) << "settle waited for the keychain";
  gate->let_through();
  settled.wait();
  EXPECT_TRUE(gate->wait_for(&KeychainGate::gone));
}

// Settle returns only once the receipt's thread holds nothing more: its copy of the client
// (here, its keychain store) is gone by then.
TEST_F(PersonalRelease, AReceiptIsDoneOnlyOnceItsClientIsGone) {
  svc().approve(world->listed.id);
  auto released = bob().release_personal(world->listed.path, record(), never, pp::ReleaseMode::Save);
  ASSERT_TRUE(released.has_value()) << released.error().message();
  const std::size_t before = world->receipts->receipts().size();
  const auto gate = receipt_behind_gate(bob(), *released);
  gate->let_through();
  Client::settle_receipts();
  {
    std::lock_guard lock(gate->mu);
    EXPECT_TRUE(gate->gone) << "the receipt counted as done while its client was still there";
  }
  EXPECT_EQ(world->receipts->receipts().size(), before + 1);
  EXPECT_TRUE(gate->wait_for(&KeychainGate::gone));  // the store outlives no test
}

TEST_F(PersonalRelease, OpenOfAPersonalAccountGoesToItsOutputFolderAndSurvivesAFailedReceipt) {
  svc().approve(world->listed.id);
  svc().fail("/v1/personal/opened", kyv_testing::ServiceDouble::error_body(503, "unavailable"));
  auto opened = bob().open(world->listed.path, std::nullopt, kyv_client::LoginMethod::dev("unused"), record());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->path, world->dir.path / "inbox" / "notes.txt");
  EXPECT_EQ(text_of(*opened->path), std::string(kyv_base::as_chars(world->plain)));
  EXPECT_EQ(kinds().back(), SK::Decrypting);
}

}  // namespace
