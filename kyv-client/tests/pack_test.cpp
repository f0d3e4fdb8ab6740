// Sealing and registering: what is sealed, the checks before any registry traffic, the
// registry checks, and placing after a successful registration only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "company_fixture.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/latch.hpp"
#include "kyv_testing/small_disk.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using kyv_client::ClientError;
using kyv_client_test::CompanyRoad;
using kyv_client_test::write_file;
using kyv_client_test::seen_when_idle;
using Kind = ClientError::Kind;
namespace fs = std::filesystem;

TEST(PrepareInput, FilesAreSealedAsTheyAreAndFoldersAsAPrivateZip) {
  kyv_testing::TempDir t;
  write_file(t.path / "report.pdf", "pdf");
  write_file(t.path / "notes", "plain");
  fs::create_directories(t.path / "data");
  write_file(t.path / "data" / "x.txt", "x");
  fs::create_directory_symlink(t.path / "data", t.path / "link");

  auto file = kyv_client::pack::prepare_input(t.path / "report.pdf", std::nullopt);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path, t.path / "report.pdf");
  EXPECT_EQ(file->name, "report.pdf");
  EXPECT_EQ(file->default_output, t.path / "report.kyv");
  EXPECT_FALSE(file->content_type);
  auto bare = kyv_client::pack::prepare_input(t.path / "notes", std::string("renamed.txt"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->default_output, t.path / "notes.kyv");
  EXPECT_EQ(bare->name, "renamed.txt");
  // A link given as the input is followed: the folder it points to is sealed under the link's name.
  auto link = kyv_client::pack::prepare_input(t.path / "link", std::nullopt);
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_TRUE(link->temp);
  EXPECT_EQ(link->name, "link.zip");
  EXPECT_EQ(link->default_output, t.path / "link.kyv");

  fs::path zip;
  {
    auto folder = kyv_client::pack::prepare_input(t.path / "data", std::nullopt);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(folder->name, "data.zip");
    EXPECT_EQ(folder->default_output, t.path / "data.kyv");
    EXPECT_EQ(folder->content_type, "application/vnd.kyv.folder+zip");
    ASSERT_TRUE(folder->temp);
    zip = folder->path;
    // Private: nobody else can read the zip or look into its folder.
    struct stat st{};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(zip.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(zip.parent_path()));

  auto nameless = kyv_client::pack::prepare_input("/", std::nullopt);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "configuration error: input has no usable file name");
  auto missing = kyv_client::pack::prepare_input(t.path / "missing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

TEST(PlaceRegistered, AnOutputTakenMeanwhileKeepsTheArtifactBesideIt) {
  kyv_testing::TempDir t;
  write_file(t.path / "report.kyv", "someone else's");
  write_file(t.path / "report (2).kyv", "taken too");
  auto temp = kyv_client::open::PartialFile::create(t.path, ".tmp");
  ASSERT_TRUE(temp);
  ASSERT_EQ(::write((*temp)->fd(), "sealed", 6), 6);
  kyv_client::pack::Sealed sealed{std::move(*temp), {}};
  auto r = kyv_client::pack::place_registered(sealed, t.path / "report.kyv", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("{} appeared while sealing; the registered artifact was kept as {}",
                                             (t.path / "report.kyv").string(), (t.path / "report (3).kyv").string()));
  sealed.temp.reset();
  EXPECT_EQ(kyv_client_test::read_file(t.path / "report (3).kyv"), "sealed");
  EXPECT_EQ(kyv_client_test::read_file(t.path / "report.kyv"), "someone else's");
  EXPECT_EQ(t.entries(), 3u);
}

class PackRoad : public CompanyRoad {
 protected:
  std::size_t registry_requests() const { return svc_->service_requests().size(); }
};

// Refusals found before any registry request, in the order the checks run.
TEST_F(PackRoad, LocalChecksComeBeforeAnyRequest) {
  const auto a = sender();
  write_file(home.path / "report.pdf", "pdf");
  const auto before = registry_requests();
  struct Case {
    const char* what;
    std::function<void(kyv_client::pack::PackRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"recipient", [](auto& r) { r.recipient = "Org B"; }, "configuration error: invalid recipient \"Org B\""},
      {"policy", [](auto& r) { r.policy = "a/b"; }, "configuration error: invalid policy \"a/b\""},
      {"expiry now", [](auto& r) { r.expires_at = std::int64_t(kyv_client::now()); },
       "configuration error: expiry is in the past"},
      {"output exists", [&](auto& r) { r.output = home.path / "report.pdf"; },
       fmt::format("{} already exists (use --overwrite or choose another directory)", (home.path / "report.pdf").string())},
      {"not signed in", [](auto&) {}, "not logged in (run `kyv login`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = request(home.path / "report.pdf", home.path / "report.kyv");
    c.change(req);
    auto r = a.pack(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An older signing key is refused without asking the registry either.
  auto old = kyv_client::keystore::store_key(*store, "org-a", kyv_testing::make_signing_key(3, 0x33));
  ASSERT_TRUE(old);
  auto req = request(home.path / "report.pdf", home.path / "report.kyv");
  req.signing_key = old->key_ref();
  req.register_ = false;
  auto r = a.pack(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("configuration error: the signing key is an older key; new files need"));
  EXPECT_EQ(registry_requests(), before);
  EXPECT_FALSE(fs::exists(home.path / "report.kyv"));
}

TEST_F(PackRoad, RegistryChecksAndAFailedRegistrationLeaveNoFile) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "report.pdf", "pdf");
  auto only_input = [&] { return std::distance(fs::directory_iterator(home.path), {}) == 2; };  // input, org-a/

  // A max key that the registry does not list as active for the sender.
  auto unlisted = kyv_client::keystore::store_key(*store, "org-a", kyv_testing::make_signing_key(5, 0x77));
  ASSERT_TRUE(unlisted);
  auto req = request(home.path / "report.pdf", home.path / "report.kyv");
  req.signing_key = unlisted->key_ref();
  auto r = a.pack(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("configuration error: signing key {} is not an active key of org-a in the registry",
                        unlisted->key_id));
  // A recipient that publishes an encryption key but runs no key agent.
  const auto& agent = kyv_testing::service_double_keys().agent_kem;
  svc_->add_org({.org_id = "org-d", .display_name = "Org D", .domain = "d.test", .idp_issuer = idp_b_->issuer(),
                 .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
  req = request(home.path / "report.pdf", home.path / "report.kyv");
  req.recipient = "org-d";
  r = a.pack(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration error: org-d cannot receive artifacts (no key agent)");
  EXPECT_TRUE(only_input());

  // The service refuses the registration: nothing is placed and no temporary remains.
  svc_->fail("/v1/artifacts", kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
  r = a.pack(request(home.path / "report.pdf", home.path / "report.kyv"));
  svc_->clear_failures();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Denied);
  EXPECT_TRUE(only_input());
  // Sealing again simply works.
  r = a.pack(request(home.path / "report.pdf", home.path / "report.kyv"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(home.path / "report.kyv"));
  // The registration carried exactly the header region and the trailer, with the bearer token.
  const auto log = svc_->service_requests();
  const auto it = std::find_if(log.rbegin(), log.rend(), [](const auto& q) { return q.path == "/v1/artifacts"; });
  ASSERT_NE(it, log.rend());
  const auto body = nlohmann::ordered_json::parse(it->body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "header_region");
  EXPECT_TRUE(body.contains("trailer"));
  EXPECT_TRUE(it->header("authorization")->starts_with("Bearer "));
  EXPECT_EQ(nlohmann::ordered_json::parse(r->to_json()).begin().key(), "path");
  EXPECT_EQ(std::prev(nlohmann::ordered_json::parse(r->to_json()).end()).key(), "protection");

  // Without registering, sealing needs no sign-in and places the file at once.
  fs::remove(a.paths().session_file);
  req = request(home.path / "report.pdf", home.path / "unused.kyv");
  req.output.reset();
  req.register_ = false;
  req.overwrite = true;
  r = a.pack(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, home.path / "report.kyv");
  EXPECT_FALSE(r->registered);
}

// A folder of more entries than a recipient opens is refused at seal, naming the count and the
// limit, before anything is registered; one of exactly that many is sealed, its count in the
// zip's 64-bit end record.
TEST_F(PackRoad, AFolderOfMoreEntriesThanARecipientOpensIsNotSealed) {
  const auto a = sender();
  sign_in(a);
  const fs::path deps = home.path / "deps";
  fs::create_directory(deps);
  // Links to two empty files (a file system caps links at some 65,000 a file): the quickest
  // entries to make, each sealed as a file of its own.
  const fs::path empty[] = {home.path / "empty0", home.path / "empty1"};
  for (const auto& e : empty) write_file(e, "");
  for (int i = 0; i <= 100'000; ++i) ASSERT_EQ(::link(empty[i % 2].c_str(), (deps / std::to_string(i)).c_str()), 0);
  for (const auto& e : empty) fs::remove(e);
  const auto registrations = [] {
    const auto log = svc_->service_requests();
    return std::count_if(log.begin(), log.end(), [](const auto& q) { return q.path == "/v1/artifacts"; });
  };
  const auto before = registrations();
  auto r = a.pack(request(deps, home.path / "deps.kyv"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("configuration error: cannot send {}: folder has 100001 entries (limit 100000)", deps.string()));
  EXPECT_EQ(registrations(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path), {}), 2);  // deps/, org-a/

  fs::remove(deps / "0");
  auto zip = kyv_client::folder::zip_dir(deps);
  ASSERT_TRUE(zip) << zip.error().message();
  int err = 0;
  zip_t* z = zip_open(zip->path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(zip_get_num_entries(z, 0), 100'000);
  zip_discard(z);
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(fmt::format("unzip -tqq '{}' >/dev/null 2>&1", zip->path().string()).c_str()), 0);
  }
}

// A seal first makes sure the folder beside the input has room for the sealed file; a disk that
// fills while it seals is named as full too. Nothing is registered and nothing is left.
TEST_F(PackRoad, ASealWithoutRoomIsNamedAsFull) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "report.pdf", std::string(300'000, 'r'));
  const auto registrations = [] {
    const auto log = svc_->service_requests();
    return std::count_if(log.begin(), log.end(), [](const auto& q) { return q.path == "/v1/artifacts"; });
  };
  const auto before = registrations();
  {
    const kyv_client_test::ScopedProbe probe({.available = [](const fs::path&) { return std::uint64_t(50'000); },
                                              .allocate = nullptr});
    auto r = a.pack(request(home.path / "report.pdf", home.path / "report.kyv"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::WriteFailed);
    EXPECT_EQ(r.error().path(), home.path);
    // The payload, its records and the header as written, with room for the longest trailer.
    EXPECT_GT(r.error().needed(), 300'000u + 34'563u);
    EXPECT_LT(r.error().needed(), 300'000u + 34'563u + 16'384u);
    const std::string message = r.error().message();
    EXPECT_TRUE(message.starts_with(
        fmt::format("There isn't enough free space in {} to seal report.pdf (3", home.path.string())))
        << message;
    EXPECT_TRUE(message.ends_with(" KB needed, 50 KB free)")) << message;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path), {}), 2);  // input, org-a/

  kyv_testing::SmallDisk disk(1 << 20);
  if (!disk) GTEST_SKIP() << "no file system can be mounted here";
  const auto bytes = kyv_base::random_vec(2'000'000);
  write_file(home.path / "big.bin", std::string(bytes.begin(), bytes.end()));
  const std::string full =
      fmt::format("There isn't enough free space in {} to seal big.bin (2.0 MB needed, ", disk.path().string());
  auto early = a.pack(request(home.path / "big.bin", disk.path() / "big.kyv"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), full + "1.0 MB free)");
  {
    // The disk seemed to have room when sealing began.
    const kyv_client_test::ScopedProbe probe({.available = [](const fs::path&) { return std::uint64_t(1) << 40; },
                                              .allocate = nullptr});
    auto late = a.pack(request(home.path / "big.bin", disk.path() / "big.kyv"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::WriteFailed);
    EXPECT_EQ(late.error().io().os_error(), ENOSPC);
    EXPECT_TRUE(late.error().message().starts_with(full)) << late.error().message();
  }
  EXPECT_EQ(disk.entries(), 0u);
  EXPECT_EQ(registrations(), before);
}

// A registration under way holds the program until it is answered and the artifact placed,
// though the program closed meanwhile: the service may have recorded it. A refused one has
// removed its temporary by the time it lets the program end.
TEST_F(PackRoad, ARegistrationUnderWayHoldsTheProgramUntilTheArtifactIsPlaced) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "report.pdf", "pdf");
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(home.path)) out.insert(e.path().filename().string());
    return out;
  };
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "recorded");
    if (refused) svc_->fail("/v1/artifacts", kyv_testing::ServiceDouble::error_body(403, "not_authorized"));
    std::optional<kyv_testing::KeptAnswers> kept(std::in_place, svc_->service_server(), "/v1/artifacts");
    std::expected<kyv_client::pack::PackResult, ClientError> sealed = std::unexpected(ClientError::other("not run"));
    std::thread sealing([&] { sealed = a.pack(request(home.path / "report.pdf", home.path / "report.kyv")); });
    EXPECT_TRUE(kept->latch().reached());
    EXPECT_EQ(kyv_client::work::finishing(), 1u);
    kyv_client::work::stop();
    // The program ends once nothing holds it: what is beside the input then is what it leaves.
    const auto when_idle = seen_when_idle(kept, sealing, names);
    kyv_client::work::resume();
    svc_->clear_failures();
    EXPECT_EQ(sealed.has_value(), !refused);
    const std::set<std::string> input = {"org-a", "report.pdf"}, placed = {"org-a", "report.kyv", "report.pdf"};
    EXPECT_EQ(when_idle, refused ? input : placed);
    EXPECT_EQ(kyv_client::work::finishing(), 0u);
    EXPECT_EQ(kyv_client::work::temporaries(), 0u);
  }
}

// Closing while the sealed file is checked before its registration holds nothing, and once the
// checks are done a closing program sends no registration: the seal ends as cancelled and
// leaves nothing behind.
TEST_F(PackRoad, ASealWhoseProgramStartsClosingBeforeItsRegistrationRegistersNothing) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "report.pdf", "pdf");
  const auto registrations = [&] {
    return std::ranges::count_if(svc_->service_requests(), [](const auto& q) { return q.path == "/v1/artifacts"; });
  };
  const auto registered_before = registrations();
  // The sender's record is asked for once to seal, then again to check the sealed file.
  std::optional<kyv_testing::KeptAnswers> kept(std::in_place, svc_->service_server(), "/v1/registry/orgs/org-a",
                                               std::make_shared<kyv_testing::Latch>(), 1);
  std::expected<kyv_client::pack::PackResult, ClientError> sealed = std::unexpected(ClientError::other("not run"));
  std::thread sealing([&] { sealed = a.pack(request(home.path / "report.pdf", home.path / "report.kyv")); });
  EXPECT_TRUE(kept->latch().reached());
  EXPECT_EQ(kyv_client::work::finishing(), 0u);
  kyv_client::work::stop();
  kept.reset();
  sealing.join();
  kyv_client::work::resume();
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), Kind::Cancelled);
  EXPECT_EQ(registrations(), registered_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path), {}), 2);  // the input and org-a/
  EXPECT_EQ(kyv_client::work::finishing(), 0u);
  EXPECT_EQ(kyv_client::work::temporaries(), 0u);

  // Closing once the sealed file is checked: the seal's last step. A first seal counts them.
  std::atomic<int> taken = 0, stop_at = 0;
  kyv_client::work::set_step_hook([&] {
    if (++taken == stop_at) kyv_client::work::stop();
  });
  auto counted = a.pack(request(home.path / "report.pdf", home.path / "counted.kyv"));
  ASSERT_TRUE(counted) << counted.error().message();
  const auto registered_after_count = registrations();
  stop_at = taken.load();
  taken = 0;
  sealed = a.pack(request(home.path / "report.pdf", home.path / "report.kyv"));
  kyv_client::work::set_step_hook(nullptr);
  const bool stopped = kyv_client::work::stopping();
  kyv_client::work::resume();
  EXPECT_TRUE(stopped) << "the seal took " << taken << " steps of " << stop_at;
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), Kind::Cancelled);
  EXPECT_EQ(registrations(), registered_after_count);
  EXPECT_FALSE(fs::exists(home.path / "report.kyv"));
  EXPECT_EQ(kyv_client::work::finishing(), 0u);
  EXPECT_EQ(kyv_client::work::temporaries(), 0u);
}

}  // namespace

namespace {

// A sealed file is said to be there only once it lasts there: a refused sync fails the seal,
// named for its folder, and leaves no file, registered or not.
TEST_F(PackRoad, ARefusedSyncFailsTheSealAndLeavesNoFile) {
  const auto a = sender();
  sign_in(a);
  write_file(home.path / "report.pdf", "report");
  using S = kyv_client::temp::Step;
  for (const bool registered : {false, true}) {
    for (const S fail : {S::SyncFile, S::SyncFolder}) {
      SCOPED_TRACE(fmt::format("{} {}", registered, int(fail)));
      kyv_testing::TempDir out;
      kyv_client_test::TempSteps probe;
      probe.fail = fail;
      probe.under = out.path;
      auto req = request(home.path / "report.pdf", out.path / "report.kyv");
      req.register_ = registered;
      auto r = a.pack(req);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::WriteFailed);
      EXPECT_EQ(r.error().message(),
                fmt::format("The disk holding {} reported an input/output error while trying to seal report.pdf",
                            out.path.string()));
      EXPECT_EQ(out.entries(), 0u);
    }
  }
}

}  // namespace
