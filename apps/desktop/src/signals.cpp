#include "signals.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace kyv_desktop::signals {
namespace {

constexpr std::array kEnding = {SIGINT, SIGTERM, SIGHUP};

// The handler only writes the signal's number where the loop reads it; a full pipe drops it,
// and one ending signal among those already noted is enough.
int g_notes[2] = {-1, -1};
// Read by the handler: a lock-free atomic is all it may touch besides write and _exit.
std::atomic<bool> g_at_once{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void note(int sig) {
  if (g_at_once.load()) ::_exit(0);
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = ::write(g_notes[1], &byte, 1);
  errno = saved;
}

bool catch_once() {
  static const bool caught = [] {
    if (::pipe2(g_notes, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action{};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kEnding) ::sigaction(sig, &action, nullptr);
    return true;
  }();
  return caught;
}

using SignalCallback = std::function<void(int)>;

}  // namespace

void end_at_once() {
  g_at_once.store(true);
  // Should they not be caught, their default action ends the process at once all the same.
  (void)catch_once();
}

void loop_starts() { g_at_once.store(false); }

guint watch(std::function<void(int)> on_signal) {
  if (!catch_once()) return 0;
  unsigned char stale[64];
  while (::read(g_notes[0], stale, sizeof stale) > 0) {
  }
  return g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, g_notes[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        unsigned char buf[64];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
          for (ssize_t i = 0; i < n; ++i) (*static_cast<SignalCallback*>(data))(buf[i]);
        return G_SOURCE_CONTINUE;
      },
      new SignalCallback(std::move(on_signal)), [](gpointer data) { delete static_cast<SignalCallback*>(data); });
}

void unwatch(guint id) {
  if (id) g_source_remove(id);
}

}  // namespace kyv_desktop::signals
