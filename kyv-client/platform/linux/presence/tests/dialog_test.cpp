// The prompt on a real X server (Xvfb), answered with synthetic input (xdotool), with
// screenshots in the build folder. Skipped where Xvfb or xdotool is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtk/gtk.h>

#include "kyv_client/platform/system_presence.hpp"
#include "kyv_testing/temp_dir.hpp"
#include "kyv_testing/xvfb.hpp"

// GTK, its libraries and fontconfig keep caches for the life of the process, and the leak
// checker counts some of them at exit; none of it is ours.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer looks this hook up by its unmangled name, so it needs C linkage. The declaration
// just before the definition gives the function a prototype.
extern "C" const char* __lsan_default_suppressions() {
  // Each entry is matched as a substring against the module, function and source names in a leak's
  // stack, so a short form such as libpango also covers libraries whose names begin with it.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\n"
         "leak:libgdk_pixbuf\nleak:libX11.so\nleak:libpixman\nleak:libepoxy\nleak:libdbus-1.so\n"
         // the error buffer of a failed library load on a prompt thread still ending
         "leak:_dlerror_run\n";
}

namespace {

using namespace std::chrono_literals;
using kyv_client::ClientError;
using kyv_client::presence::SystemPresence;
using kyv_testing::on_path;

// The command's standard output and whether it exited 0.
std::pair<bool, std::string> run(const std::string& cmd) {
  // popen passes the command to a shell, which is why callers can use pipes and redirections.
  // Standard error is not captured.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {false, out};
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  // The shell reports the last command of a pipeline, so a failure earlier in the pipe does not
  // show here. A command ended by a signal counts as failed.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

// One X server and one folder of PAM services serve the whole suite, held in static members. A
// non-empty skip_reason_ means that the setup stopped early and the other members may be unset.
class Dialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("xdotool")) {
      skip_reason_ = "skipped: Xvfb or xdotool is not installed";
      return;
    }
    // An empty result means the server is up. DISPLAY is read only after this call, and the
    // screenshots use that value.
    skip_reason_ = kyv_testing::start_xvfb("800x600x24");
    if (!skip_reason_.empty()) return;
    display_ = std::getenv("DISPLAY");
    pam_dir_ = new kyv_testing::TempDir("kyv-pam-");
    std::ofstream(pam_dir_->path / "permit") << "auth required pam_permit.so\n";
    std::ofstream(pam_dir_->path / "deny") << "auth requisite pam_deny.so\n";
  }
  // After a skipped setup the pointer is still null, and deleting null does nothing.
  static void TearDownTestSuite() { delete pam_dir_; }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no body sees a null pam_dir_.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // The default of 60s is longer than the 20s waits in the tests, so an answer that is slow to
  // arrive fails the wait instead of passing for a timeout of the prompt.
  static SystemPresence presence(std::string service, std::chrono::milliseconds timeout = 60s) {
    return SystemPresence({{std::move(service), pam_dir_->path, false}, timeout});
  }
  // The prompt's window id once it shows.
  static std::string wait_for_window() {
    // With --sync the search blocks until a window matches, and timeout ends it after 20 seconds.
    // The status is that of head, so it is the empty id that tells the caller no window came.
    auto [ok, id] = run("timeout 20 xdotool search --sync --onlyvisible --name '^Velmora$' 2>/dev/null | head -n1");
    while (!id.empty() && (id.back() == '\n')) id.pop_back();
    return ok ? id : std::string();
  }
  static void screenshot(const std::string& name) {
    const std::string path = std::string(KYV_TEST_OUTPUT_DIR) + "/" + name;
    // Screenshots are only an aid: without the import tool none is taken, and a failed one does
    // not fail the test.
    if (on_path("import")) (void)run("import -display " + display_ + " -window root " + path);
  }
  static bool window_gone() {
    // The window may vanish a little after confirm returns, so this polls 50 times, 100ms apart,
    // for at least 5 seconds before giving up. A search that fails is taken as no visible window.
    for (int i = 0; i < 50; ++i) {
      if (run("xdotool search --onlyvisible --name '^Velmora$' >/dev/null 2>&1").first == false) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static inline std::string display_;
  static inline std::string skip_reason_;
  static inline kyv_testing::TempDir* pam_dir_ = nullptr;
};

TEST_F(Dialog, ShowsTheReasonAndAcceptsThePassword) {
  auto p = presence("permit");
  // confirm blocks until the prompt ends, so it needs a thread of its own; a deferred task would
  // not start before the wait below. The future's destructor waits for that thread, and p is
  // declared first so that it outlives the lambda's reference.
  auto answer = std::async(std::launch::async, [&] { return p.confirm("open a file"); });
  const std::string win = wait_for_window();
  ASSERT_FALSE(win.empty()) << "the prompt did not show";
  std::this_thread::sleep_for(300ms);
  screenshot("presence-prompt.png");
  // Focusing and typing are one xdotool call, so the keys are sent as soon as the window has the
  // focus.
  ASSERT_TRUE(run("xdotool windowfocus --sync " + win + " type --delay 20 'correct horse'").first);
  std::this_thread::sleep_for(200ms);
  screenshot("presence-prompt-typed.png");
  // Return goes to the window by id first; the second form, sent to whatever has the focus, runs
  // only if that command fails.
  ASSERT_TRUE(run("xdotool key --window " + win + " --clearmodifiers Return").first ||
              run("xdotool key Return").first);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(window_gone());
}

TEST_F(Dialog, WrongPasswordSaysSoAndCancelRefuses) {
  auto p = presence("deny");
  auto answer = std::async(std::launch::async, [&] { return p.confirm("revoke a file"); });
  const std::string win = wait_for_window();
  ASSERT_FALSE(win.empty()) << "the prompt did not show";
  ASSERT_TRUE(run("xdotool windowfocus --sync " + win + " type --delay 20 'wrong'").first);
  ASSERT_TRUE(run("xdotool key Return").first);
  // Gives the refusal time to arrive and be drawn. The check after the screenshot then shows that
  // a wrong password leaves the prompt open.
  std::this_thread::sleep_for(1500ms);
  screenshot("presence-prompt-refused.png");
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);  // still asking
  // Every password is refused by this service, so only cancelling can end the prompt before its
  // timeout.
  ASSERT_TRUE(run("xdotool windowfocus --sync " + win + " key Escape").first);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::NotConfirmed);
  EXPECT_TRUE(window_gone());
}

TEST_F(Dialog, UnansweredPromptTimesOutAndCloses) {
  auto p = presence("permit", 1500ms);
  // Nothing is typed, so confirm can run on the test's own thread and returns once its 1500ms are
  // over.
  auto r = p.confirm("send a file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::NotConfirmed);
  EXPECT_TRUE(window_gone());
  // The next prompt shows as usual.
  auto next = presence("permit", 1500ms).confirm("send a file");
  EXPECT_EQ(next.error().kind(), ClientError::Kind::NotConfirmed);
  EXPECT_TRUE(window_gone());
}

// A running shell owns the main context: the prompt is shown on its loop, not on a thread of
// the prompt's own.
TEST_F(Dialog, RunsOnTheShellsMainLoopWhenOneRuns) {
  // Hands the loop from the shell thread to the test, once GTK is initialised and the context is
  // owned.
  std::promise<GMainLoop*> started;
  std::thread shell([&] {
    GMainContext* ctx = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(ctx));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    started.set_value(loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_main_context_release(ctx);
  });
  GMainLoop* loop = started.get_future().get();
  auto p = presence("permit");
  auto answer = std::async(std::launch::async, [&] { return p.confirm("view a file"); });
  const std::string win = wait_for_window();
  ASSERT_FALSE(win.empty()) << "the prompt did not show";
  ASSERT_TRUE(run("xdotool windowfocus --sync " + win + " type --delay 20 'pw'").first);
  ASSERT_TRUE(run("xdotool key Return").first);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(window_gone());
  // The loop runs until here because it serves the prompt's window, including its closing. The
  // thread must be joined before its std::thread object is destroyed.
  g_main_loop_quit(loop);
  shell.join();
}

}  // namespace
