// The self-updater against an update server double and an https package server: a package
// signed with a minisign key made here replaces the program in a temporary install folder and
// the restart hook runs; every refusal leaves the old program alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/minisign.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "kyv_testing/test_pki.hpp"
#include "kyv_testing/test_server.hpp"
#include "kyv_testing/update_double.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = kyv_desktop::updater;
using kyv_app::Json;
using kyv_testing::Reply;
using kyv_testing::ServerRequest;
using kyv_testing::TestServer;

// Two small scripts of different content, so comparing the bytes of the installed file tells which
// program is in place.
constexpr std::string_view kOld = "#!/bin/sh\necho old\n";
constexpr std::string_view kNew = "#!/bin/sh\necho 0.2.0\n";

// A file that is missing or can't be opened gives an empty string, which equals neither kOld nor
// kNew, so a vanished program fails the comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha512_hex(std::string_view s) { return kyv_base::hex_encode(kyv_crypto::hash::sha512(kyv_base::as_bytes(s))); }

// Each test gets an installed old program, two running servers and a filled slot. An install reads
// the signed release from `slot`, asks `offers` whether it still stands, and fetches the bytes
// from `packages`; a test bends one of these and looks at the folder and `restarts` afterwards.
class SelfUpdate : public ::testing::Test {
 protected:
  kyv_testing::TempDir dir;
  fs::path folder = dir.path / "install";
  fs::path exe = folder / "kyv-desktop";
  kyv_testing::MinisignKey key = kyv_testing::make_minisign_key();
  TestServer offers;                         // the update server, plain http on loopback
  TestServer packages{TestServer::Mode::Tls};  // the downloads, https under the test CA
  // Guards offer_body, offer_text, offer_status and package, which the request handlers read while
  // a test may change them. It isn't recursive, so sign_and_offer, which takes it, must be called
  // without holding it.
  std::mutex mu;
  Json offer_body;
  std::optional<std::string> offer_text;  // served as it is instead of offer_body
  // Any value but 200 is answered with an empty body, whatever offer_body and offer_text hold.
  int offer_status = 200;
  // What is served for download. It is set apart from the signature and the digest, so a case can
  // make them disagree.
  std::string package{kNew};
  int restarts = 0;
  kyv_app::PendingUpdate slot;

  // Handlers are registered before their server starts, and the offer comes last because its
  // address is taken from the package server.
  void SetUp() override {
    fs::create_directories(folder);
    std::ofstream(exe, std::ios::binary) << kOld;
    fs::permissions(exe, fs::perms(0755));
    // Matched by prefix because the rest of the path names the system, the architecture and the
    // running version, as in /updater/linux/x86_64/0.1.7.
    offers.on_prefix("GET", "/updater/", [this](const ServerRequest&) {
      std::lock_guard lock(mu);
      if (offer_status != 200) return Reply::text(offer_status, "", "");
      return Reply::json(offer_text.value_or(offer_body.dump()));
    });
    offers.start();
    packages.on("GET", "/kyv-desktop-0.2.0", [this](const ServerRequest&) {
      std::lock_guard lock(mu);
      return Reply::text(200, package, "application/octet-stream");
    });
    packages.start();
    sign_and_offer(kNew, "timestamp:1767225600\tfile:kyv-desktop\tversion:0.2.0");
  }

  std::string url() const { return packages.base_url() + "/kyv-desktop-0.2.0"; }

  // The server offers the package with this signature; the signed release is kept in the slot.
  void sign_and_offer(std::string_view signed_bytes, std::string_view comment, bool legacy = false,
                      const kyv_testing::MinisignKey* by = nullptr) {
    // The signature covers signed_bytes, while `package` is left as it is: signing "other bytes"
    // gives a well-formed signature that doesn't fit the download. Without `by` the fixture's own
    // key signs, the one installer() accepts.
    const std::string sig = kyv_testing::minisign_sign(by ? *by : key, kyv_base::as_bytes(signed_bytes), comment, legacy);
    {
      std::lock_guard lock(mu);
      offer_body = {{"version", "0.2.0"},
                    {"notes", "Faster opening"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"url", url()}, {"signature", sig}}}}}};
    }
    kyv_client::AvailableUpdate u;
    u.version = "0.2.0";
    u.notes = "Faster opening";
    u.platform = "linux-x86_64";
    // Size and digest describe kNew even when other bytes were signed. The signature is the one
    // the server offers, so offer and release agree until a case changes one of them.
    u.package = {url(), kNew.size(), sha512_hex(kNew), sig};
    slot.replace(u);
  }
  // Gives a copy, so a changed release has to be put back with slot.replace. The slot must not be
  // empty here.
  kyv_client::AvailableUpdate kept() { return *slot.get(); }

  // Made anew on each call, so a test may alter its copy freely. The `true` demands a signed
  // version in the signature's comment, and the restart hook only counts, so the test process goes
  // on.
  updater::Installer installer() {
    return updater::Installer{
        .settings = {kyv_testing::minisign_public_setting(key), true},
        .source = kyv_client::update::update_source_from(offers.base_url(), kyv_testing::release_signer()),
        .version = "0.1.7",
        .executable = exe,
        .trust = kyv_testing::test_ca_trust(),
        .restart = [this] { ++restarts; }};
  }
  // Flattens the result to "installed" or "kind: message", so one string comparison checks both
  // the kind of error and its text.
  std::string install(const updater::Installer& inst) {
    auto r = updater::install_update(slot, inst);
    if (r) return "installed";
    return std::string(r.error().kind_name()) + ": " + r.error().message();
  }
  std::string install() { return install(installer()); }
  // Nothing but the old program in the install folder.
  void expect_untouched() {
    EXPECT_EQ(read(exe), kOld);
    EXPECT_EQ(restarts, 0);
    // Counting the entries also catches a temporary file left beside the program, which the
    // content check would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
};

TEST_F(SelfUpdate, ASignedPackageReplacesTheProgramAndRestartsIt) {
  // The server's signature may differ by surrounding white space; the digest may be upper case.
  {
    std::lock_guard lock(mu);
    auto& sig = offer_body["platforms"]["linux-x86_64"]["signature"];
    sig = "\n " + sig.get<std::string>() + " \n";
  }
  auto release = kept();
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : release.package.sha512) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  slot.replace(release);

  EXPECT_EQ(install(), "installed");
  EXPECT_EQ(read(exe), kNew);
  // The replacement must carry the old program's mode; a file created with default permissions
  // could not be executed.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // The path tells the server the running version, 0.1.7, not the offered one.
  EXPECT_EQ(offers.requests().back().target, "/updater/linux/x86_64/0.1.7");
  EXPECT_EQ(packages.requests().size(), 1u);
  EXPECT_TRUE(slot.get());  // the slot keeps its offer
}

// The new program is in place once renamed, but a refused sync of its folder means it may not
// outlast a cut: not installed, not restarted into, and the error says where it is.
TEST_F(SelfUpdate, ARefusedFolderSyncIsAFailedInstall) {
  // A scope guard: `this` merely serves as a non-null pointer so that the deleter runs, and
  // nothing is deleted. It takes the process-wide probe away however the test ends, so later tests
  // don't meet the failing sync.
  const std::unique_ptr<void, void (*)(void*)> unprobed(this, [](void*) { kyv_client::temp::set_probe(nullptr); });
  // Fails just the sync of the install folder; 0 lets each other step proceed, so the rename has
  // already happened when the error comes.
  kyv_client::temp::set_probe([&](kyv_client::temp::Step step, const fs::path& p) {
    return step == kyv_client::temp::Step::SyncFolder && p == folder ? EIO : 0;
  });
  EXPECT_EQ(install(), fmt::format("other: update failed: the new program is at {}, but the disk could not confirm that "
                                   "it was saved: {}",
                                   exe.string(), kyv_client::IoError::from_errno(EIO).message()));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(read(exe), kNew);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SelfUpdate, RefusalsLeaveTheOldProgram) {
  const auto other_key = kyv_testing::make_minisign_key();
  // `arrange` spoils one thing in an otherwise good update. An empty `expected` means the message
  // names a key made during this run, so only its beginning is compared.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string failed = "other: update failed: ";
  const Case cases[] = {
      {"bad signature", [&] { sign_and_offer("other bytes", "version:0.2.0"); },
       failed + "the package signature is invalid"},
      {"another key", [&] { sign_and_offer(kNew, "version:0.2.0", false, &other_key); }, ""},
      {"not prehashed", [&] { sign_and_offer(kNew, "version:0.2.0", true); },
       failed + "the package signature is not of the prehashed kind (Ed25519 over BLAKE2b-512)"},
      {"no signed version", [&] { sign_and_offer(kNew, "timestamp:1767225600\tfile:kyv-desktop"); },
       failed +
           "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
           "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"signed for another version", [&] { sign_and_offer(kNew, "version:0.1.9"); },
       failed + "the update signature was made for version 0.1.9, not for 0.2.0"},
      {"one byte longer, signed as served",
       [&] {
         // The signature is valid for the 22 bytes served, so it can't be what refuses them: the
         // slot's release says 21 bytes and holds the digest of kNew.
         const std::string longer = std::string(kNew) + "x";
         sign_and_offer(longer, "version:0.2.0");
         std::lock_guard lock(mu);
         package = longer;
       },
       "rejected: artifact rejected: update refused: the download doesn't match the signed release"},
      {"another digest",
       [&] {
         auto u = kept();
         // The served bytes and their signature still match each other; just the digest in the
         // kept release differs.
         u.package.sha512 = sha512_hex("something else");
         slot.replace(u);
       },
       "rejected: artifact rejected: update refused: the download doesn't match the signed release"},
      {"http package address",
       [&] {
         // The address is changed in both the slot and the offer, so the two still agree and the
         // refusal is about the scheme.
         const std::string http = "http://127.0.0.1:" + std::to_string(packages.port()) + "/kyv-desktop-0.2.0";
         auto u = kept();
         u.package.url = http;
         slot.replace(u);
         std::lock_guard lock(mu);
         offer_body["platforms"]["linux-x86_64"]["url"] = http;
       },
       failed + "the package address http://127.0.0.1:" + std::to_string(packages.port()) +
           "/kyv-desktop-0.2.0 is not https"},
      {"empty slot", [&] { slot.replace(std::nullopt); }, failed + "check for updates first"},
      {"nothing offered any more",
       [&] {
         std::lock_guard lock(mu);
         // 204 is the update server's way of saying there is nothing to offer, so it has a message
         // of its own, unlike the 503 below.
         offer_status = 204;
       },
       failed + "the update is no longer offered"},
      {"server error",
       [&] {
         std::lock_guard lock(mu);
         offer_status = 503;
       },
       failed + "the update server answered with HTTP status 503"},
      {"another version offered",
       [&] {
         std::lock_guard lock(mu);
         // The slot still holds 0.2.0: a newer version on the server is not installed in place of
         // the release that was checked.
         offer_body["version"] = "0.3.0";
       },
       failed + "the update server's offer doesn't match the signed release"},
      {"another signature offered",
       [&] {
         std::lock_guard lock(mu);
         offer_body["platforms"]["linux-x86_64"]["signature"] = "c2ln";
       },
       failed + "the update server's offer doesn't match the signed release"},
      {"offer without url",
       [&] {
         std::lock_guard lock(mu);
         offer_body["platforms"]["linux-x86_64"].erase("url");
       },
       failed + "the `url` field was not set on the updater response"},
      {"offer without signature",
       [&] {
         std::lock_guard lock(mu);
         offer_body["platforms"]["linux-x86_64"].erase("signature");
       },
       failed + "the `signature` field was not set on the updater response"},
      // The signed offer itself, with what a lenient reader would let through.
      {"offer with a key given twice",
       [&] {
         std::lock_guard lock(mu);
         // A Json object can't hold a key twice, so the text is spliced: substr(1) drops the
         // opening brace and the new prefix brings its own, leaving "version" in the object two
         // times.
         offer_text = R"({"version":"0.2.0",)" + offer_body.dump().substr(1);
       },
       failed + "the update server's answer is not JSON"},
      {"offer with bytes after a NUL",
       [&] {
         std::lock_guard lock(mu);
         // The explicit length 3 keeps the NUL and the braces after it; without it the string
         // would end at the NUL and add nothing.
         offer_text = offer_body.dump() + std::string("\0{}", 3);
       },
       failed + "the update server's answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts by restoring a good offer and slot here, and the
    // status, text and package below. Without this the change of one case would leak into the
    // next.
    sign_and_offer(kNew, "version:0.2.0");
    {
      std::lock_guard lock(mu);
      offer_status = 200;
      offer_text.reset();
      package = std::string(kNew);
    }
    c.arrange();
    const std::string got = install();
    if (c.expected.empty())
      EXPECT_TRUE(got.starts_with(failed + "the package is signed by key ")) << got;
    else
      EXPECT_EQ(got, c.expected);
    // `restarts` is not reset between cases, so it has to stay 0 through the whole table.
    expect_untouched();
  }

  auto no_source = installer();
  no_source.source.reset();
  EXPECT_EQ(install(no_source), failed + "no update source");
  expect_untouched();
}

TEST_F(SelfUpdate, APathThroughASymbolicLinkIsRefusedFirst) {
  fs::create_directory_symlink(folder, dir.path / "linked");
  auto inst = installer();
  inst.executable = dir.path / "linked" / "kyv-desktop";
  // With an empty slot the install would otherwise fail with "check for updates first", so getting
  // the link message shows that the location is judged before the slot.
  slot.replace(std::nullopt);
  EXPECT_EQ(install(inst),
            "other: update failed: this app is running from a location that goes through a symbolic link (" +
                (dir.path / "linked").string() +
                "), and updates can't replace it there. Move the app to a folder of your own and open it from there.");
  EXPECT_TRUE(offers.requests().empty());
  expect_untouched();
}

TEST_F(SelfUpdate, AFolderTheUserCannotWriteOffersNoUpdate) {
  // A system folder, as a user who cannot write it (root writes everywhere: a child becomes nobody).
  fs::permissions(folder, fs::perms(0555));
  auto inst = installer();
  const std::string expected =
      "this copy of Velmora is installed in " + folder.string() +
      ", a folder you can't change, so it can't update itself: update it the way it was installed (for example with "
      "your system's package manager)";
  // Returns a bool instead of using EXPECT, because a failure recorded in a forked child would be
  // lost to the parent; the child hands the answer back as its exit status.
  const auto judge = [&] {
    const auto problem = updater::install_location_problem(exe);
    const auto r = updater::install_update(slot, inst);
    return problem == expected && !r && r.error().message() == "update failed: " + expected;
  };
  bool ok = false;
  if (::geteuid() != 0) {
    ok = judge();
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first: once the user id is no longer root, the process may not change its
      // group. Exit status 2 means the switch failed, 1 that the answer was wrong. _exit keeps the
      // child from running on into the rest of the tests and their cleanup.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      ::_exit(judge() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status and counts as a failure.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Restored before the checks, since the problem must be gone once the folder is writable, and an
  // ordinary user couldn't remove the program from a 0555 folder at cleanup.
  fs::permissions(folder, fs::perms(0755));
  EXPECT_TRUE(ok);
  EXPECT_EQ(updater::install_location_problem(exe), std::nullopt);
  EXPECT_TRUE(offers.requests().empty());
  expect_untouched();
}

TEST_F(SelfUpdate, ACheckOffersNothingTheInstallationCannotInstall) {
  kyv_testing::ScopedEnv home{"HOME", dir.path.string()};
  kyv_testing::UpdateDouble manifests;
  manifests.publish(kyv_testing::release_manifest_json("0.2.0", {{"linux-x86_64", kept().package}}));
  auto app = *kyv_app::App::with_target(dir.path / "config.toml", {"https://svc.example", std::string(64, 'a'), false},
                                        std::make_shared<kyv_testing::MemoryStore>());
  app->use_update_source(kyv_client::update::update_source_from(manifests.base_url(), kyv_testing::release_signer()));
  // SetUp filled the slot, so it is emptied to show that the check itself puts the release there.
  slot.replace(std::nullopt);

  auto inst = installer();
  auto offered = updater::check_update_command(*app, slot, inst, Json::object());
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["version"], "0.2.0");
  ASSERT_TRUE(slot.get());

  // Stands in for the real location check, so the refusal needs no change of permissions or user.
  inst.location_problem = [](const fs::path& p) -> std::optional<std::string> { return "cannot write " + p.string(); };
  auto refused = updater::check_update_command(*app, slot, inst, Json::object());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().app_error());
  EXPECT_EQ(refused.error().app_error()->message(), "cannot write " + exe.string());
  // The refused check also drops the offer kept by the earlier one, so nothing stays ready to
  // install.
  EXPECT_FALSE(slot.get());
  EXPECT_EQ(install(inst), "other: update failed: cannot write " + exe.string());
  expect_untouched();
}

TEST(SelfUpdateKeys, TheBuiltInReleaseKeyAndTrustedComments) {
  const auto ctx = kyv_desktop::config::build_context();
  ASSERT_TRUE(ctx);
  const auto settings = updater::Settings::from_json(ctx->updater);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->require_signed_version);
  const auto key = updater::public_key_from_setting(settings->pubkey);
  ASSERT_TRUE(key);
  // Pins the key built into the program: a different release key in the build's settings fails
  // here.
  EXPECT_EQ(kyv_base::hex_encode(key->key_id), "d56a1412e4e189cd");
  EXPECT_FALSE(updater::public_key_from_setting("not base64!"));
  // Valid base64 is not enough: the decoded text must also have the form of a public key file,
  // which a single line lacks.
  EXPECT_FALSE(updater::public_key_from_setting(kyv_base::base64_encode(kyv_base::as_bytes("one line\n"))));

  EXPECT_EQ(updater::signed_version("timestamp:1\tfile:x\tversion:0.2.0"), "0.2.0");
  EXPECT_EQ(updater::signed_version("version:1.0.0"), "1.0.0");
  // Fields are separated by tabs and the version must begin its field, so "version:" inside the
  // file name does not count.
  EXPECT_EQ(updater::signed_version("timestamp:1\tfile:version:2"), std::nullopt);
  EXPECT_EQ(updater::signed_version(""), std::nullopt);
}

}  // namespace
