#pragma once
// A private X server (Xvfb) for tests that show windows, started once per test process and
// ended with it; and a private session bus, the same. Each gives a reason to skip where it cannot start.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace kyv_testing {

inline bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `argv` as a child that ends with this process and reads one line it writes to the
// descriptor given as "{fd}" in its arguments.
inline std::string start_reporting_child(const char* program, std::initializer_list<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    std::vector<std::string> owned;
    for (auto a : args) {
      if (const auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
      owned.push_back(std::move(a));
    }
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(program, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pollfd pfd{fds[0], POLLIN, 0};
  std::string line;
  char c;
  while (::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return line;
}

// Sets DISPLAY to this process's Xvfb server, started at the first call (with that call's
// screen); the reason to skip when there is none. Later calls (a suite set up again, as a
// repeated run does) keep the first: the toolkit stays on the display it opened.
inline std::string start_xvfb(const char* screen = "1280x1024x24") {
  static const std::string number = [&]() -> std::string {
    if (!on_path("Xvfb")) return {};
    return start_reporting_child("Xvfb", {"-displayfd", "{fd}", "-screen", "0", screen, "-nolisten", "tcp"});
  }();
  if (number.empty())
    return on_path("Xvfb") ? "skipped: the display server did not start" : "skipped: Xvfb is not installed";
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return {};
}

// Sets DBUS_SESSION_BUS_ADDRESS to this process's private session bus, started at the first
// call; the reason to skip when there is none. Later calls keep it: the process's own bus
// connection stays on the first.
inline std::string start_session_bus() {
  static const std::string address = []() -> std::string {
    if (!on_path("dbus-daemon")) return {};
    return start_reporting_child("dbus-daemon", {"--session", "--nofork", "--print-address={fd}"});
  }();
  if (address.empty())
    return on_path("dbus-daemon") ? "skipped: the session bus did not start" : "skipped: dbus-daemon is not installed";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return {};
}

}  // namespace kyv_testing
