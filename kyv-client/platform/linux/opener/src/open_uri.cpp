#include "kyv_client/platform/open_uri.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <gio/gio.h>

extern char** environ;

namespace kyv_client::platform {
namespace {

bool launch_with_gio(const std::string& uri) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

// The first executable "xdg-open" in an absolute entry of PATH; empty and relative entries
// would let the working folder choose the program.
std::optional<std::string> find_xdg_open() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += "/xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Started in a session of its own with no standard streams; nullopt when it could not start.
std::optional<pid_t> spawn_detached(const std::string& program, const std::string& uri) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&files) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&files);
    return std::nullopt;
  }
  bool ready = true;
  for (int fd : {0, 1, 2})
    ready = ready && posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  ready = ready && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID) == 0;
  pid_t pid = -1;
  std::string arg0 = program;
  std::string arg1 = uri;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const bool started = ready && ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (!started) return std::nullopt;
  return pid;
}

}  // namespace

void open_uri(const std::string& uri, std::function<void()> failed) {
  if (launch_with_gio(uri)) return;
  auto program = find_xdg_open();
  auto pid = program ? spawn_detached(*program, uri) : std::nullopt;
  if (!pid) {
    if (failed) failed();
    return;
  }
  // xdg-open may stay until the browser it started exits; its reaper must not hold anyone up.
  std::thread([pid = *pid, failed = std::move(failed)] {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    const bool opened = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!opened && failed) failed();
  }).detach();
}

}  // namespace kyv_client::platform
