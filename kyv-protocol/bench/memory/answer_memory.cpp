// Decodes the costliest answers that fit under the body cap and reports how far each raises
// the peak resident memory (VmHWM) above what the answer text itself holds. Each case runs in
// a child process of its own, so memory freed by one case cannot hide the cost of the next.
// A hostile answer of many small values is refused once it passes the value bound, so its
// tree stays small; the largest answer that passes is bounded by the same count.
//   usage: kyv_protocol_answer_memory
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include "kyv_protocol/client.hpp"
#include "kyv_testing/peak_memory.hpp"

namespace {

using kyv_testing::vm_hwm_kib;

using kyv_protocol::client::AnyJson;
using kyv_protocol::client::HttpAnswer;

// Lets the high-water mark fall back to what is resident now.
void reset_hwm() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || ::write(fd, "5", 1) != 1) {
    std::fprintf(stderr, "answer_memory: cannot reset VmHWM\n");
    std::exit(1);
  }
  ::close(fd);
}

// A JSON array of `element` repeated until the text has `size` bytes at most, in a buffer
// allocated once.
std::string array_of(const std::string& element, std::size_t size) {
  std::string s;
  s.reserve(size);
  s += '[';
  while (s.size() + element.size() + 2 <= size) {
    if (s.size() > 1) s += ',';
    s += element;
  }
  s += ']';
  return s;
}

struct Case {
  const char* name;
  std::string element;
};

// In the child: builds the answer, decodes it, and reports through the exit status whether
// it was accepted; the rise of the peak in KiB goes down the pipe.
[[noreturn]] void run(const Case& c, int out) {
  HttpAnswer a;
  a.status = 200;
  a.url = "https://service.example/v1/x";
  a.body = array_of(c.element, kyv_protocol::client::kDefaultBodyLimit);
  reset_hwm();
  const long before = vm_hwm_kib();
  auto r = kyv_protocol::client::decode<AnyJson>(a);
  const long rise = vm_hwm_kib() - before;
  std::printf("%-34s %8zu bytes  %-8s  peak +%6.1f MiB\n", c.name, a.body.size(), r ? "accepted" : "refused",
              double(rise) / 1024);
  std::fflush(stdout);
  if (::write(out, &rise, sizeof rise) != sizeof rise) std::_Exit(2);
  std::_Exit(0);
}

}  // namespace

int main() {
  // The strings of the last case fill the cap with just under the bound of values.
  const std::size_t fill = kyv_protocol::client::kDefaultBodyLimit / kyv_protocol::client::kMaxAnswerValues - 3;
  const Case cases[] = {
      {"8 MiB of {}", "{}"},
      {"8 MiB of numbers", "0"},
      {"8 MiB of one-character strings", "\"a\""},
      {"8 MiB of strings at the bound", "\"" + std::string(fill, 's') + "\""},
  };
  long worst = 0;
  for (const auto& c : cases) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) run(c, fds[1]);
    long rise = -1;
    int status = 0;
    const bool ok = ::read(fds[0], &rise, sizeof rise) == sizeof rise;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "answer_memory: case \"%s\" failed\n", c.name);
      return 1;
    }
    worst = std::max(worst, rise);
  }
  std::printf("largest rise of peak resident memory: %.1f MiB (bound: 64 MiB)\n", double(worst) / 1024);
  return worst < 64 * 1024 ? 0 : 1;
}
