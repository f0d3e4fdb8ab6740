// The program's start-up and its end: the configuration built on a thread of its own, the shell
// run (again, for a launch that met an instance on its way out), then the process ended
// around what still runs.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "handover.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/work.hpp"
#include "kyv_protocol/client.hpp"
#include "shell.hpp"
#include "signals.hpp"

namespace kyv_desktop {

std::optional<config::Context> build_context_on_thread(
    const std::function<std::expected<config::Context, std::string>()>& build) {
  struct Job {
    const std::function<std::expected<config::Context, std::string>()>* build;
    std::optional<config::Context> result;
  } job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "kyv-context");
        auto* j = static_cast<Job*>(data);
        if (auto c = (*j->build)()) j->result = std::move(*c);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

namespace {

// A launch that meets an instance on its way out starts again; a few times at most, as each
// such instance has given up its name by then.
constexpr int kLaunchAttempts = 3;

}  // namespace

int run_program(int argc, char** argv, std::shared_ptr<dialogs::DialogService> dialog_service,
                std::function<std::shared_ptr<kyv_client::UserPresence>()> system_prompt, bool automation) {
  // Told to stop before its loop runs, a launch ends at once, whatever it waits on.
  signals::end_at_once();
  kyv_protocol::install_tls_provider();
  // Read before anything can replace the file: after an update the link names the old one.
  const auto executable = updater::running_executable();
  std::optional<config::Context> context;  // built once
  std::unique_ptr<Shell> shell;
  int status = 0;
  for (int attempt = 1;; ++attempt) {
    auto cell = std::make_shared<HandleCell>();
    auto app = kyv_app::App::new_(std::nullopt);
    if (!app) {
      std::fprintf(stderr, "Velmora: %s\n", app.error().message().c_str());
      return 2;
    }
    // Every temporary is recorded beside the configuration before it is made, so that the next
    // start can remove what a killed process left.
    kyv_client::work::keep_records((*app)->state_dir());
    auto shared_app =
        kyv_app::App::with_presence(std::move(*app), std::make_shared<AnnouncedPresence>(cell, system_prompt()));
    Options options;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    options.instance =
        handover::instance_id(kyv_client::defaults::process_environment(), ec ? std::filesystem::path() : cwd);
    options.dialogs = dialog_service;
    options.automation = automation;
    if (!context && !(context = build_context_on_thread(config::build_context))) {
      std::fprintf(stderr, "Velmora: the generated configuration failed during its creation\n");
      return 101;
    }
    auto made = Shell::create(std::move(shared_app), cell, *context, std::move(options));
    if (!made) {
      std::fprintf(stderr, "Velmora failed to start: %s\n", made.error().c_str());
      return 1;
    }
    shell = std::move(*made);
    status = shell->run(argc, argv);
    const auto launch = shell->launch();
    if (launch == Shell::Launch::done) break;
    if (launch == Shell::Launch::failed || attempt == kLaunchAttempts) {
      std::fprintf(stderr, "Velmora failed to start: %s\n", shell->launch_error().c_str());
      return 1;
    }
    shell.reset();  // it never ran a loop of its own
  }
  // Signals stay caught: from here on they cannot cut off what is still being written.
  const bool restart = shell->restart_requested();
  const bool settled = shell->settled();
  // A job still running after its wait was cancelled is not waited for: the process ends
  // around it, once the files whose release was spent are complete, what was given up is
  // removed and the receipts on their way have their answers.
  if (settled) {
    shell.reset();
  } else {
    kyv_client::work::end();
    kyv_client::Client::settle_receipts();
  }
  if (restart) {
    // The file now in place, which an update has just replaced. Exec gives it the default
    // signal actions back.
    execv(executable ? executable->c_str() : "/proc/self/exe", argv);
    std::fprintf(stderr, "Velmora: cannot start again: %s\n", std::strerror(errno));
    if (settled) return 1;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (!settled) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace kyv_desktop
