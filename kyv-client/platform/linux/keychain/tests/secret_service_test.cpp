/*
 * Exercises the Linux keychain twice: without a session bus address, where a read must end in a
 * configuration error, and against a real gnome-keyring. The keyring test spans two processes. The
 * parent makes a temporary home, runs its own executable again under dbus-run-session with the
 * keyring unlocked, and judges that child by exit status and log. The child, recognised by an
 * environment variable, stores a signing key and a KEM key, reads them back through a second
 * keychain object and deletes them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kyv_base/codec.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/platform/secret_service.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace ks = kyv_client::keystore;
namespace ss = kyv_client::platform::secret_service;

// Set in the child that runs inside its own session bus with an unlocked keyring.
constexpr const char* kChildFlag = "KYV_KEYRING_TEST_CHILD";

std::string self_path() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length; a failed
  // call gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool on_path(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SecretService, NoSessionBusIsUnavailable) {
  if (std::getenv(kChildFlag)) GTEST_SKIP() << "runs outside the test session bus";
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the pointer from getenv need not stay valid once the environment changes.
  const std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ks::OsKeychain keychain;
  auto r = keychain.get("acme/00");
  // Restored before the assertions: a failing ASSERT returns from the test and would leave the
  // variable unset for later ones.
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kyv_client::ClientError::Kind::Config);
  EXPECT_TRUE(r.error().message().starts_with("configuration error: the system keychain is unavailable: "))
      << r.error().message();
}

// The real Secret Service: gnome-keyring on a private session bus, in a private home.
TEST(SecretService, KeysInTheRealKeyring) {
  if (!std::getenv(kChildFlag)) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
      GTEST_SKIP() << "skipped: dbus-run-session or gnome-keyring-daemon is not installed";
    kyv_testing::TempDir home("kyv-keyring-");
    const auto run = home.path / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const auto log = home.path / "log.txt";
    // The argument after the sh -c script becomes its $0, so exec replaces the shell with this
    // test binary and the test's exit status comes back. Status 77 is kept for a daemon that did
    // not start.
    const std::string cmd =
        "env HOME=" + quote(home.path.string()) + " XDG_DATA_HOME=" + quote((home.path / "data").string()) +
        " XDG_RUNTIME_DIR=" + quote(run.string()) + " " + kChildFlag +
        "=1 dbus-run-session -- sh -c 'printf test | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null || exit 77; exec \"$0\" --gtest_filter=SecretService.KeysInTheRealKeyring' " +
        quote(self_path()) + " >" + quote(log.string()) + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), {});
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
      GTEST_SKIP() << "skipped: gnome-keyring-daemon could not start:\n" << out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Exit status 0 alone proves little, since a filter that matches nothing or a skipped test
    // also gives 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  auto store = ks::os_keychain();
  const auto& signing = kyv_testing::suite_keys(2).sender;
  auto stored = ks::store_key(*store, "acme", signing);
  ASSERT_TRUE(stored) << stored.error().message();
  auto loaded = ks::load_signing(*store, stored->key_ref());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->second.verifying_key(), signing.verifying_key());

  const auto& kem = kyv_testing::suite_keys(2).recipient;
  auto kem_id = ks::store_kem(*store, "acme", kem);
  ASSERT_TRUE(kem_id) << kem_id.error().message();

  // Read back from the service itself, not from the cache.
  ks::OsKeychain direct;
  auto raw = direct.get(ks::kem_entry("acme", *kem_id));
  ASSERT_TRUE(raw && *raw) << (raw ? "absent" : raw.error().message());
  // Pins the stored form, 33 bytes starting with 5, which a round trip through load_kem alone
  // would not notice changing.
  EXPECT_EQ((*raw)->size(), 33u);
  EXPECT_EQ((**raw)[0], 5);
  auto kem_back = ks::load_kem(direct, "acme", *kem_id);
  ASSERT_TRUE(kem_back) << kem_back.error().message();
  EXPECT_EQ(kem_back->public_key(), kem.public_key());
  auto sig_back = ks::load_signing(direct, stored->key_ref());
  ASSERT_TRUE(sig_back) << sig_back.error().message();

  ASSERT_TRUE(ks::delete_(*store, stored->key_ref()));
  ASSERT_TRUE(store->delete_(ks::kem_entry("acme", *kem_id)));
  // value() needs a successful read, so a deleted entry must come back as an empty optional and
  // not as an error.
  EXPECT_FALSE(direct.get(ks::signing_entry("acme", stored->key_id)).value());
  EXPECT_FALSE(direct.get(ks::kem_entry("acme", *kem_id)).value());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(direct.delete_(ks::kem_entry("acme", *kem_id)));
}

}  // namespace
