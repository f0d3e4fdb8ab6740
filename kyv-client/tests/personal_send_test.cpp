// Sending to e-mail recipients: the address rules, the signed directory lookup, sealing for
// every recipient, the registration and the order in which the sealed file is placed; and the
// sender's rules, which hold at every open the recipients make afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "client_fixtures.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/viewfile.hpp"
#include "kyv_client/work.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/latch.hpp"
#include "kyv_testing/personal_world.hpp"
#include "view_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace personal = kyv_client::personal;
namespace pp = kyv_protocol::personal;
using kyv_client::Client;
using kyv_client::ClientError;
using kyv_client::Paths;
using kyv_client_test::read_file;
using kyv_client_test::ScopedEnv;
using kyv_client_test::seen_when_idle;
using kyv_testing::MemoryStore;
using kyv_testing::ServerRequest;
using view_test::kConvertedPdf;
using Kind = ClientError::Kind;
using Deny = kyv_protocol::types::DenyReason;

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(PersonalSendHelpers, AddressesAreTrimmedDeduplicatedAndCounted) {
  auto many = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(fmt::format("p{}@example.org", i));
    return v;
  };
  const std::string at254 = std::string(254 - 12, 'a') + "@example.org";
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;  // empty: `error` expected
    std::string error;
  };
  const Case cases[] = {
      {"first form kept", {"  Bob@Example.ORG\t", "bob@example.org", "", "carol@example.org"},
       {"Bob@Example.ORG", "carol@example.org"}, ""},
      {"non-ASCII letters are not folded", {"zoë@example.org", "ZOË@example.org"},
       {"zoë@example.org", "ZOË@example.org"}, ""},
      {"fifteen pass", many(15), many(15), ""},
      {"sixteen fail", many(16), {}, "configuration error: at most 15 recipients per file"},
      {"refused at the sixteenth, before what follows", [&] {
         auto v = many(16);
         v.push_back("not an address");
         return v;
       }(), {}, "configuration error: at most 15 recipients per file"},
      {"a repeat after fifteen is no sixteenth", [&] {
         auto v = many(15);
         v.push_back(" P0@EXAMPLE.org ");
         return v;
       }(), many(15), ""},
      {"254 bytes pass", {at254}, {at254}, ""},
      {"255 bytes fail", {"a" + at254}, {}, "configuration error: \"a" + at254 + "\" is not an email address"},
      {"only blanks", {" ", "\n", ""}, {}, "configuration error: add at least one recipient"},
      {"one bad stops all", {"bob@example.org", " say \"hi\" "}, {},
       "configuration error: \"say \\\"hi\\\"\" is not an email address"},
  };
  for (const auto& c : cases) {
    auto r = personal::normalize_emails(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), Kind::Config) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.name;
    }
  }
}

// One service for the suite (its records are signed with the max key, which is slow); Alice
// sends, Bob and Carol receive, all three signed up by e-mail code.
class PersonalSend : public ::testing::Test {
 protected:
  struct World : kyv_testing::PersonalWorld {
    std::map<std::string, personal::SignedUp> people;
    std::map<std::string, std::shared_ptr<MemoryStore>> stores;
    World() {
      for (const char* name : {"alice", "bob", "carol"}) {
        auto store = std::make_shared<MemoryStore>();
        auto up = sign_up(Paths::for_config(dir.path / name / "config.toml"), store, std::string(name) + "@example.org");
        if (up) people.emplace(name, std::move(*up));
        stores.emplace(name, std::move(store));
      }
    }
  };
  static inline World* world = nullptr;
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(world->people.size(), 3u) << "the three sign-ups";
    world->svc.clear_failures();
    world->files->on_registered({});
  }

  static const Client& client(const std::string& name) { return world->people.at(name).client; }
  static std::string account(const std::string& name) { return world->people.at(name).info.account; }
  static std::size_t seen() { return world->svc.service_requests().size(); }
  static std::vector<ServerRequest> since(std::size_t from) {
    auto all = world->svc.service_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  static std::size_t registrations() { return world->files->registered().size(); }

  // A new folder for one case.
  fs::path fresh_dir() {
    const fs::path d = world->dir.path / fmt::format("case{}", ++cases_);
    fs::create_directories(d);
    return d;
  }
  // One input file in a new folder.
  fs::path input(std::string_view name, std::string_view content) {
    const fs::path p = fresh_dir() / std::string(name);
    view_test::write_file_with_mode(p, content);
    return p;
  }
  static personal::SendRequest request(fs::path in, std::vector<std::string> to) {
    personal::SendRequest r;
    r.input = std::move(in);
    r.recipients = std::move(to);
    return r;
  }

  // What a recipient reads: the verified file, both shares, the plaintext and its manifest.
  struct Opened {
    kyv_format::header::Header header;
    kyv_core::manifest::Manifest manifest;
    std::string plain;
  };
  static Opened open_as(const std::string& name, const fs::path& sealed) {
    kyv_core::trust::TrustStore trust;
    trust.add(*kyv_format::ident::Identifier::new_(account("alice")),
              client("alice").device()->signing.verifying_key());
    auto v = kyv_core::verify::verify(*kyv_format::io::FileReader::open(sealed), trust);
    view_test::detail::require(v.has_value(), v ? "" : v.error().message());
    using kyv_core::verify::EnvelopeRole;
    auto device = client(name).device();
    auto mine = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, device->kem);
    auto service = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service,
                                                     kyv_testing::service_double_keys().service_kem);
    view_test::detail::require(mine && service, "unwrap both shares");
    kyv_format::io::MemoryWriter out;
    auto m = v->decrypt(*kyv_format::io::FileReader::open(sealed), *service, *mine, out);
    view_test::detail::require(m.has_value(), m ? "" : m.error().message());
    const auto& b = out.bytes();
    return Opened{v->header(), std::move(*m), std::string(b.begin(), b.end())};
  }

  static inline int cases_ = 0;
};

TEST_F(PersonalSend, SealsForEveryRecipientRegistersThenPlaces) {
  const fs::path in = input("report.pdf", "quarterly figures");
  auto req = request(in, {"  Bob@Example.org ", "bob@example.org", "", "carol@example.org"});
  req.rules = pp::FileRules{.require_approval = true, .one_time = true, .expires_at = 1, .view_only = false,
                            .allow_share_requests = false};
  const std::int64_t expiry = std::int64_t(kyv_client::now()) + 3600;
  req.expires_at = expiry;
  const auto from = seen();
  auto r = client("alice").send(req);
  ASSERT_TRUE(r) << r.error().message();

  const fs::path out = in.parent_path() / "report.kyv";
  EXPECT_EQ(r->path, out);
  EXPECT_EQ(r->recipients, (std::vector<personal::Contact>{{account("bob"), "bob@example.org"},
                                                          {account("carol"), "carol@example.org"}}));
  EXPECT_EQ(r->rules, req.rules);  // the rules' own expiry goes to the service untested
  EXPECT_EQ(r->expires_at, expiry);
  EXPECT_EQ(r->protection, "maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + SLH-DSA, SHA-512)");
  EXPECT_EQ(names_in(in.parent_path()), (std::vector<std::string>{"report.kyv", "report.pdf"}));
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lookups in list order, signed, without a body; the registration last.
  std::vector<std::string> calls;
  for (const auto& q : since(from)) {
    if (!q.header("kyv-signature")) continue;
    calls.push_back(q.method + " " + q.target);
    if (q.method == "GET") {
      EXPECT_FALSE(q.header("content-type")) << q.target;
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /v1/directory?email=Bob%40Example.org",
                                             "GET /v1/directory?email=carol%40example.org", "POST /v1/me/files"}));
  const auto reg = world->files->registered().back();
  EXPECT_EQ(kyv_base::hex_encode(reg.artifact_id), r->artifact_id);
  EXPECT_EQ(reg.sender, account("alice"));
  EXPECT_EQ(reg.recipients, (std::vector<std::string>{account("bob"), account("carol")}));
  EXPECT_EQ(reg.rules, req.rules);

  // Either recipient opens it with its own device key and the service's share.
  for (const char* who : {"bob", "carol"}) {
    const auto o = open_as(who, out);
    EXPECT_EQ(o.plain, "quarterly figures") << who;
    EXPECT_EQ(o.header.recipient_org.str(), account("bob"));
    ASSERT_EQ(o.header.recipients.size(), 2u);
    EXPECT_EQ(o.header.recipients[1].str(), account("carol"));
    EXPECT_EQ(o.header.policy_ref.str(), "personal");
    EXPECT_EQ(o.header.expires_at, std::optional<std::uint64_t>(expiry));
    EXPECT_FALSE(o.header.view_only);
    EXPECT_EQ(o.manifest.files.at(0).name, "report.pdf");
  }

  // What was registered is read back exactly; a cut-off file is refused.
  auto ht = personal::header_and_trailer(out);
  ASSERT_TRUE(ht) << ht.error().message();
  const std::string sealed = read_file(out);
  EXPECT_EQ(std::string(ht->first.begin(), ht->first.end()), sealed.substr(0, ht->first.size()));
  auto trailer = ht->second.encode();
  ASSERT_TRUE(trailer);
  EXPECT_EQ(std::string(trailer->begin(), trailer->end()), sealed.substr(sealed.size() - trailer->size()));
  const fs::path cut = in.parent_path() / "cut.kyv";
  view_test::write_file_with_mode(cut, sealed.substr(0, sealed.size() - 10));
  auto bad = personal::header_and_trailer(cut);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Rejected);
  EXPECT_EQ(personal::header_and_trailer(in.parent_path() / "absent.kyv").error().kind(), Kind::Io);
}

// Loading a signing key derives its SLH-DSA public key anew: a send does it once for all of
// its signed requests, not once per request.
TEST_F(PersonalSend, OneSendLoadsTheDeviceKeysOnce) {
  MemoryStore& store = *world->stores.at("alice");
  const int before_device = store.gets;
  ASSERT_TRUE(client("alice").device());
  const int per_load = store.gets - before_device;
  ASSERT_GT(per_load, 0);

  const auto from = seen();
  const int before_send = store.gets;
  auto r = client("alice").send(request(input("minutes.txt", "m"), {"bob@example.org", "carol@example.org"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(store.gets - before_send, per_load);
  // Still three signed requests, each signed by that device key.
  int signed_requests = 0;
  for (const auto& q : since(from)) {
    if (!q.header("kyv-signature")) continue;
    ++signed_requests;
    EXPECT_EQ(q.header("kyv-account"), account("alice")) << q.target;
  }
  EXPECT_EQ(signed_requests, 3);
}

TEST_F(PersonalSend, RefusalsLeaveNothingOnDiskAndNothingRegistered) {
  const std::int64_t now = std::int64_t(kyv_client::now());
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(fmt::format("p{}@example.org", i));
  struct Case {
    const char* name;
    std::vector<std::string> to;
    std::optional<std::int64_t> expires_at;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no address before the expiry", {" "}, now - 10, Kind::Config, "configuration error: add at least one recipient"},
      {"expiry this second", {"bob@example.org"}, now, Kind::Config, "configuration error: expiry is in the past"},
      {"sixteen", sixteen, std::nullopt, Kind::Config, "configuration error: at most 15 recipients per file"},
      {"second of three unknown", {"bob@example.org", "  dave@example.org ", "carol@example.org"}, std::nullopt,
       Kind::Invalid, "dave@example.org doesn't have an KYV account yet"},
  };
  for (const auto& c : cases) {
    const fs::path in = input("notes.txt", "x");
    auto req = request(in, c.to);
    req.expires_at = c.expires_at;
    const auto before = registrations();
    auto r = client("alice").send(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(registrations(), before) << c.name;
    EXPECT_EQ(names_in(in.parent_path()), std::vector<std::string>{"notes.txt"}) << c.name;
  }
}

TEST_F(PersonalSend, AnOutputThatExistsIsRefusedBeforeRegistering) {
  const fs::path in = input("plan.txt", "v1");
  const fs::path out = in.parent_path() / "plan.kyv";
  view_test::write_file_with_mode(out, "older");
  auto before = registrations();
  auto r = client("alice").send(request(in, {"bob@example.org"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::OutputExists);
  EXPECT_EQ(r.error().path(), out);
  EXPECT_EQ(registrations(), before);
  EXPECT_EQ(read_file(out), "older");
  EXPECT_EQ(names_in(in.parent_path()), (std::vector<std::string>{"plan.kyv", "plan.txt"}));

  auto req = request(in, {"bob@example.org"});
  req.overwrite = true;
  auto replaced = client("alice").send(req);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(registrations(), before + 1);
  EXPECT_EQ(open_as("bob", out).plain, "v1");

  // Taken while the service registered it: the registered file is kept beside and named.
  fs::remove(out);
  world->files->on_registered([out] { view_test::write_file_with_mode(out, "someone else's"); });
  auto raced = client("alice").send(request(in, {"bob@example.org"}));
  ASSERT_FALSE(raced);
  const fs::path kept = in.parent_path() / "plan (2).kyv";
  EXPECT_EQ(raced.error().message(),
            fmt::format("{} appeared while sealing; the registered artifact was kept as {}", out.string(), kept.string()));
  EXPECT_EQ(read_file(out), "someone else's");
  EXPECT_EQ(open_as("bob", kept).plain, "v1");
  EXPECT_EQ(names_in(in.parent_path()), (std::vector<std::string>{"plan (2).kyv", "plan.kyv", "plan.txt"}));
}

TEST_F(PersonalSend, AFailedRegistrationLeavesNoSealedFile) {
  struct Case {
    const char* name;
    kyv_testing::Reply reply;
    Kind kind;
    std::string start;  // of the message
  };
  const Case cases[] = {
      {"refused", kyv_testing::ServiceDouble::error_body(403, "not_authorized"), Kind::Denied, ""},
      {"not a file status", kyv_testing::Reply::json(R"({"artifact_id":"00"})"), Kind::Other, "invalid response: "},
  };
  for (const auto& c : cases) {
    world->svc.fail("/v1/me/files", c.reply);
    const fs::path in = input("memo.txt", "y");
    // The answer is kept back while the send holds the program; what is beside the input once
    // nothing holds it is what a program ending then leaves.
    std::optional<kyv_testing::KeptAnswers> kept(std::in_place, world->svc.service_server(), "/v1/me/files");
    std::expected<personal::SendResult, ClientError> r = std::unexpected(ClientError::other("not run"));
    std::thread sending([&] { r = client("alice").send(request(in, {"carol@example.org"})); });
    EXPECT_TRUE(kept->latch().reached()) << c.name;
    const auto when_idle = seen_when_idle(kept, sending, [&] { return names_in(in.parent_path()); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.start)) << r.error().message();
    EXPECT_EQ(when_idle, std::vector<std::string>{"memo.txt"}) << c.name;
    EXPECT_EQ(names_in(in.parent_path()), std::vector<std::string>{"memo.txt"}) << c.name;
  }
}

TEST_F(PersonalSend, LookupSendsTheTrimmedAddressFormEncodedAndSigned) {
  const auto from = seen();
  auto c = client("bob").lookup("  Carol@Example.org \n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (personal::Contact{account("carol"), "carol@example.org"}));
  const auto q = since(from).back();
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/v1/directory?email=Carol%40Example.org");
  EXPECT_TRUE(q.body.empty());
  EXPECT_FALSE(q.header("content-type"));
  EXPECT_EQ(q.header("kyv-account"), account("bob"));

  auto none = client("bob").lookup(" nobody@example.org ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::Invalid);
  EXPECT_EQ(none.error().message(), "nobody@example.org doesn't have an KYV account yet");
}

TEST_F(PersonalSend, ViewOnlySendsTheConvertedPackageBesideTheDocument) {
  const fs::path bin = world->dir.path / "bin";
  const fs::path program =
      view_test::fake_soffice(bin, "printf '%s' '" + std::string(kConvertedPdf) + "' > \"$8/input.pdf\"");
  ScopedEnv soffice("KYV_SOFFICE", program.string());
  const fs::path dir = fresh_dir();
  const fs::path doc = dir / "Budget 2026.docx";
  view_test::office_document(doc, "docx");
  auto req = request(doc, {"bob@example.org"});
  req.rules.view_only = true;
  req.rules.allow_share_requests = true;
  auto r = client("alice").send(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, dir / "Budget 2026.kyv");
  EXPECT_TRUE(world->files->registered().back().rules.view_only);

  const auto o = open_as("bob", r->path);
  EXPECT_TRUE(o.header.view_only);
  EXPECT_TRUE(o.header.recipients.empty());
  EXPECT_EQ(o.manifest.files.at(0).name, "Budget 2026.docx");
  EXPECT_EQ(o.manifest.files.at(0).content_type, std::string(kyv_client::viewfile::kMediaType));
  auto parts = kyv_client::viewfile::parse(kyv_base::as_bytes(o.plain));
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->display_name, "display.pdf");
  EXPECT_EQ(std::string(parts->display.begin(), parts->display.end()), kConvertedPdf);
  ASSERT_TRUE(parts->original);
  EXPECT_EQ(parts->original->name, "Budget 2026.docx");
  EXPECT_EQ(std::string(parts->original->bytes.begin(), parts->original->bytes.end()), read_file(doc));
}

TEST_F(PersonalSend, AFolderTravelsAsItsZip) {
  const fs::path dir = fresh_dir();
  const fs::path folder = dir / "Photos";
  fs::create_directories(folder);
  view_test::write_file_with_mode(folder / "a.txt", "alpha");
  auto r = client("alice").send(request(folder, {"carol@example.org"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, dir / "Photos.kyv");
  const auto o = open_as("carol", r->path);
  EXPECT_EQ(o.manifest.files.at(0).name, "Photos.zip");
  EXPECT_EQ(o.manifest.files.at(0).content_type, std::string(kyv_client::open::kFolderContentType));
  EXPECT_TRUE(o.plain.starts_with("PK"));
}

TEST_F(PersonalSend, ADeviceKeyNoLongerOnTheAccountIsRefusedBeforeAnyLookup) {
  auto device = client("alice").device();
  ASSERT_TRUE(device);
  const auto other = kyv_crypto::keys::SigningKey::generate_max();
  world->svc.add_personal_account(account("alice"), "alice@example.org", other.verifying_key(),
                                  device->kem.public_key());
  const auto from = seen();
  auto r = client("alice").send(request(input("a.txt", "z"), {"bob@example.org"}));
  world->svc.add_personal_account(account("alice"), "alice@example.org", device->signing.verifying_key(),
                                  device->kem.public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "configuration error: this device's key is no longer active for your account (keys were reset on another "
            "device): restore your backup or reset your keys");
  for (const auto& q : since(from)) EXPECT_NE(q.path, "/v1/directory");
}

// What the sender decided holds at the service for each open: a client that kept a share, or
// opened without asking, would get through where these are refused.
TEST_F(PersonalSend, TheSendersRulesHoldAtEveryOpen) {
  const std::atomic<bool> never{false};
  const auto open = [&](const std::string& who, const fs::path& sealed) {
    return client(who).open_personal(sealed, kyv_client::Output::to_dir(fresh_dir(), false), [](kyv_client::Step) {},
                                     never);
  };
  const auto revoke = [&](const std::string& id, pp::UpdateFileRequest u) {
    auto done = client("alice").update_file(id, u);
    ASSERT_TRUE(done) << done.error().message();
  };
  struct Case {
    const char* name;
    pp::FileRules rules;
    std::function<void(const std::string& artifact_id)> then;  // what the sender does after sending
    std::optional<Deny> first, second;                          // Bob's two opens; none: it opens
    bool carol_opens = true;
  };
  const Case cases[] = {
      {"no rule", {}, nullptr, std::nullopt, std::nullopt},
      {"one-time", {.one_time = true}, nullptr, std::nullopt, Deny::AlreadyOpened},
      {"revoked", {}, [&](const std::string& id) { revoke(id, {.revoke = true}); }, Deny::ExpiredOrRevoked,
       Deny::ExpiredOrRevoked, false},
      {"revoked for Bob only", {},
       [&](const std::string& id) { revoke(id, {.revoke_recipients = {account("bob")}}); }, Deny::ExpiredOrRevoked,
       Deny::ExpiredOrRevoked},
      {"past the sender's end", {.expires_at = std::int64_t(kyv_client::now()) - 1}, nullptr, Deny::ExpiredOrRevoked,
       Deny::ExpiredOrRevoked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(input("rules.txt", c.name), {"bob@example.org", "carol@example.org"});
    req.rules = c.rules;
    auto sent = client("alice").send(req);
    ASSERT_TRUE(sent) << sent.error().message();
    if (c.then) c.then(sent->artifact_id);
    for (const auto& want : {c.first, c.second}) {
      auto r = open("bob", sent->path);
      if (!want) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read_file(*r->path), c.name);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), ClientError::denied(*want).message());
      }
    }
    EXPECT_EQ(open("carol", sent->path).has_value(), c.carol_opens);
  }
}

// Each open of a file the sender must approve makes its own request; an approval lets that one
// open through, and a declined open is refused.
TEST_F(PersonalSend, EachOpenAsksTheSenderAgain) {
  auto req = request(input("ask.txt", "ask me first"), {"bob@example.org"});
  req.rules = pp::FileRules{.require_approval = true};
  auto sent = client("alice").send(req);
  ASSERT_TRUE(sent) << sent.error().message();
  const std::atomic<bool> never{false};
  std::vector<std::string> asked;  // the request each open waited for
  const auto open_and = [&](kyv_protocol::endpoints::Action answer) {
    const auto progress = [&](kyv_client::Step s) {
      if (s.kind != kyv_client::Step::Kind::AwaitingApproval) return;
      auto waiting = client("alice").requests();
      ASSERT_TRUE(waiting) << waiting.error().message();
      ASSERT_EQ(waiting->size(), 1u);
      asked.push_back(kyv_base::hex_encode(waiting->front().request_id));
      auto decided = client("alice").decide(asked.back(), answer);
      ASSERT_TRUE(decided) << decided.error().message();
    };
    return client("bob").open_personal(sent->path, kyv_client::Output::to_dir(fresh_dir(), false), progress, never);
  };
  auto first = open_and(kyv_protocol::endpoints::Action::Approve);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(read_file(*first->path), "ask me first");
  auto second = open_and(kyv_protocol::endpoints::Action::Decline);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), ClientError::denied(Deny::Declined).message());
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0], asked[1]);
  auto status = client("alice").file_status(sent->artifact_id);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->recipients.at(0).state, pp::RecipientState::Declined);
}

// A revocation ends the requests that waited for it: the sender no longer sees them, cannot
// approve them, and the open that asked stays shut. Revoking one recipient leaves the others'
// requests waiting.
TEST_F(PersonalSend, RevokingEndsTheRequestsItAnswers) {
  // One open that stops as soon as the service says it waits, leaving the request behind.
  const auto ask = [&](const std::string& who, const fs::path& sealed) {
    std::atomic<bool> stop{false};
    const auto progress = [&](kyv_client::Step s) {
      if (s.kind == kyv_client::Step::Kind::AwaitingApproval) stop = true;
    };
    auto r = client(who).open_personal(sealed, kyv_client::Output::to_dir(fresh_dir(), false), progress, stop);
    ASSERT_FALSE(r);
    ASSERT_TRUE(stop) << r.error().message();
  };
  // The request ids waiting about this file, by requester.
  const auto waiting = [&](const std::string& artifact_id) {
    std::map<std::string, std::string> out;
    auto all = client("alice").requests();
    EXPECT_TRUE(all) << all.error().message();
    if (all)
      for (const auto& q : *all)
        if (kyv_base::hex_encode(q.artifact_id) == artifact_id) out[q.requester] = kyv_base::hex_encode(q.request_id);
    return out;
  };
  struct Case {
    const char* name;
    pp::UpdateFileRequest revoke;
    bool carol_still_waits;
  };
  const Case cases[] = {
      {"the whole file", {.revoke = true}, false},
      {"Bob only", {.revoke_recipients = {account("bob")}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(input("asked.txt", c.name), {"bob@example.org", "carol@example.org"});
    req.rules = pp::FileRules{.require_approval = true};
    auto sent = client("alice").send(req);
    ASSERT_TRUE(sent) << sent.error().message();
    ask("bob", sent->path);
    ask("carol", sent->path);
    const auto before = waiting(sent->artifact_id);
    ASSERT_EQ(before.size(), 2u);
    const std::string bobs = before.at(account("bob"));

    auto revoked = client("alice").update_file(sent->artifact_id, c.revoke);
    ASSERT_TRUE(revoked) << revoked.error().message();
    const auto after = waiting(sent->artifact_id);
    EXPECT_FALSE(after.contains(account("bob")));
    EXPECT_EQ(after.contains(account("carol")), c.carol_still_waits);
    for (const auto& r : revoked->recipients) {
      const bool ended = r.account == account("bob") || !c.carol_still_waits;
      EXPECT_EQ(r.state == pp::RecipientState::Requested, !ended) << r.account;
    }

    auto approved = client("alice").approve(bobs);
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().message(), ClientError::denied(Deny::ExpiredOrRevoked).message());
    const std::atomic<bool> never{false};
    auto bob = client("bob").open_personal(sent->path, kyv_client::Output::to_dir(fresh_dir(), false),
                                           [](kyv_client::Step) {}, never);
    ASSERT_FALSE(bob);
    EXPECT_EQ(bob.error().message(), ClientError::denied(Deny::ExpiredOrRevoked).message());
  }
}

}  // namespace
