#pragma once
// The desktop program around the application object: a GtkApplication (one instance per
// configuration file in a user session), its WebKitGTK windows serving the built-in pages, the
// command bridge on the "ipc" scheme, events to the pages, native dialogs and the hand-over of
// sealed files. GTK objects are touched on the main thread only.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "dialogs.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/shell.hpp"
#include "presence.hpp"
#include "updater.hpp"
#include "viewer.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GBytes GBytes;
typedef struct _GError GError;

namespace kyv_desktop {

class ViewerWindows;

struct Options {
  // The session-bus name that later launches of the same configuration hand their files to;
  // none: this launch is an instance of its own.
  std::optional<std::string> instance = std::string(config::kIdentifier);
  std::shared_ptr<dialogs::DialogService> dialogs;
  // Called at the end of the setup hook (tests drive the running program from here).
  std::function<void()> on_started;
  // Test shells only: viewer windows that are not kept out of screen capture, which this
  // desktop cannot do. The program never sets it, so it refuses view-only files up front.
  bool unprotected_viewers = false;
  // Test programs only: a WebDriver may start an automation session and take the main window.
  bool automation = false;
  // How long a later launch waits for the running instance to take its arguments: as long as
  // its registration waits for that instance's answer (GDBus's default call timeout).
  std::chrono::milliseconds handover_limit{25'000};
};

class ShellHandle;

class Shell {
 public:
  // Builds the shell around the application object; a failure is the shell's error text.
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(
      std::unique_ptr<kyv_app::App> app, std::shared_ptr<HandleCell> cell, config::Context context, Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the application ends; a second launch forwards its arguments
  // to the running instance and returns 0 here.
  int run(int argc, char** argv);
  // After run, how the launch went: it ran or handed its arguments over (done); it found an
  // instance that went away before it took them, one that was ending, and a new shell takes
  // the launch on (again); or the instance is there but did not take them (failed: a timeout
  // included, as an instance that does not answer in time will not answer a new launch
  // either). launch_error says what went wrong.
  enum class Launch { done, again, failed };
  Launch launch() const;
  const std::string& launch_error() const;
  // After run: whether the program asked to be started again.
  bool restart_requested() const;
  // After run: whether every blocking job returned within the grace that quitting gives them
  // once every window is gone and their waits were cancelled. When not, destroying the shell
  // would wait for them: the program ends its process instead.
  bool settled() const;

  // Main thread, while running.
  WebKitWebView* view(std::string_view label) const;
  kyv_app::App& app();
  kyv_app::Pending& pending();
  ShellHandle& handle();
  viewer::Views& views();
  // The handle as what the commands and the viewer windows see of it.
  kyv_app::Handle& app_handle();
  ViewerWindows& viewer_windows();
  void quit();

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool settled_ = true;
};

// Runs `job` on the thread that owns the default main context, unless `alive` has turned false
// by then; from any thread. A shell's own thread owns it from the shell's making until it is
// gone, so a job never runs the toolkit on the thread that posts it.
void post_main(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> job);

// Whether a call of a launch to the running instance failed because that instance has gone:
// it left the bus without answering, no longer owns the name or no longer serves the object.
bool instance_gone(const GError& error);

// Whether a render node in `dri` (/dev/dri) can be opened by this process; without one the GL
// that WebKit gets is Mesa's software rasteriser.
bool can_open_render_node(const std::filesystem::path& dri);

namespace bridge {
struct Response;
}
// The answer's body for the page, its buffer moved in rather than copied.
GBytes* answer_bytes(bridge::Response& response);

// The program: start-up in order, with exit codes 2 (no application object), 1 (no shell)
// and 101 (no built-in configuration).
int run_program(int argc, char** argv, std::shared_ptr<dialogs::DialogService> dialogs,
                std::function<std::shared_ptr<kyv_client::UserPresence>()> system_prompt, bool automation = false);

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
// none when it failed.
std::optional<config::Context> build_context_on_thread(
    const std::function<std::expected<config::Context, std::string>()>& build);

}  // namespace kyv_desktop
