/*
 * Checks the password check against small PAM services written to a temporary folder, and the ways
 * a prompt can fail before it is shown. Services are chosen by file name, so a name without a file
 * stands for a missing service. The prompt tests change the display variables of the whole process
 * and put them back before their fatal assertions, since such an assertion leaves the test at
 * once.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <fstream>

#include "kyv_client/platform/pam_check.hpp"
#include "kyv_client/platform/system_presence.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace pam = kyv_client::platform::pam;
using kyv_client::ClientError;

// A PAM configuration folder of the test's own: one service that lets everyone in, one
// that lets nobody in.
struct PamDir {
  kyv_testing::TempDir dir{"kyv-pam-"};
  PamDir() {
    std::ofstream(dir.path / "permit") << "auth required pam_permit.so\n";
    std::ofstream(dir.path / "deny") << "auth requisite pam_deny.so\n";
  }
  // The configuration folder is passed with each set of options, so the services come from this
  // folder. The PamDir must outlive their use.
  pam::Options options(std::string service) const { return {std::move(service), dir.path, false}; }
};

TEST(PamCheck, OutcomesOfTheServiceStack) {
  PamDir d;
  // The permit and deny stacks ignore who the user is, so root will do when the current name is
  // not known.
  const std::string user = pam::current_user().value_or("root");
  EXPECT_EQ(pam::check_password(d.options("permit"), user, "anything"), pam::Outcome::Accepted);
  EXPECT_EQ(pam::check_password(d.options("deny"), user, "anything"), pam::Outcome::Refused);
  // No service file: never the "other" fallback.
  EXPECT_EQ(pam::check_password(d.options("missing"), user, "anything"), pam::Outcome::Unavailable);
  // preflight takes no password, so a missing service can be found before the user is asked for
  // one.
  EXPECT_EQ(pam::preflight(d.options("missing"), user), pam::Outcome::Unavailable);
  EXPECT_EQ(pam::preflight(d.options("permit"), user), pam::Outcome::Accepted);
  // An account that does not exist has no usable password.
  auto strict = d.options("permit");
  strict.require_account_password = true;
  // The permit service accepts everyone, so it is the account check that gives this outcome.
  EXPECT_EQ(pam::preflight(strict, "no-such-user-kyv"), pam::Outcome::NoPassword);
}

TEST(SystemPresence, PromptsThatCannotStart) {
  PamDir d;
  auto with = [&](std::string service) {
    return kyv_client::presence::SystemPresence({d.options(std::move(service)), std::chrono::seconds(5)});
  };
  // A prompt must state a reason; an empty one is turned down as InvalidText.
  auto empty = with("permit").confirm("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ClientError::Kind::Other);
  EXPECT_EQ(empty.error().message(), "can't ask to confirm it's you: InvalidText");

  const char* display = std::getenv("DISPLAY");
  // The value is copied because changing the environment may invalidate the pointer from getenv.
  // The pointer itself is later tested only for null, to tell unset from empty.
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_wayland = wayland ? wayland : "";
  ::unsetenv("WAYLAND_DISPLAY");
  auto headless = with("permit").confirm("open a file");
  ::setenv("DISPLAY", ":0", 1);
  // DISPLAY has a value for this call, so the error comes from the missing service and not from a
  // missing display.
  auto no_service = with("missing").confirm("open a file");
  if (display) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
  // No else is needed: the variable was unset above and stays so if it had no value before.
  if (wayland) ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);

  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().message(), "can't ask to confirm it's you: NotInteractive");
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().message(), "can't ask to confirm it's you: Unavailable");
}

TEST(SystemPresence, UnreachableDisplayIsNotInteractive) {
  // GTK keeps the display it opened first for the life of the process.
  if (gdk_display_get_default()) GTEST_SKIP() << "skipped: GTK already has a display in this process";
  PamDir d;
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", "/nonexistent/kyv-display:0", 1);
  // A display that is named but cannot be opened must give the same error as no display at all.
  auto r = kyv_client::presence::SystemPresence({d.options("permit"), std::chrono::seconds(5)}).confirm("open a file");
  if (display) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't ask to confirm it's you: NotInteractive");
}

}  // namespace
