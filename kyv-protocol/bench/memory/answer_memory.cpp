// Decodes the costliest answers that fit under the body caps and reports how far each raises
// the peak resident memory (VmHWM) above what the answer text itself holds. Each case runs in
// a child process of its own, so memory freed by one case cannot hide the cost of the next.
// A hostile answer of many small values is refused once it passes the value bound, so its
// tree stays small; the largest answer that passes is bounded by the same count.
// Histories are read straight into their records: honest ones, written as the service writes
// them, may raise the peak by at most 4 times their size; hostile ones filling the 80 MiB cap
// with the smallest entries are shown beside them. The transport refuses a history over the
// cap before it is read; one is decoded here all the same, to show what it would cost.
//   usage: kyv_protocol_answer_memory
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <string>
#include "kyv_base/random.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_testing/peak_memory.hpp"

namespace {

using kyv_testing::vm_hwm_kib;

using kyv_protocol::client::AnyJson;
using kyv_protocol::client::HttpAnswer;
namespace pp = kyv_protocol::personal;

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

// ---- Histories as the service writes them: every key, absent values as null. Accounts and
// addresses are as long as the development service's ("u." and 20 hex digits,
// "alice@example.org"); every other file was opened.

constexpr std::int64_t kSentAt = 1'790'000'000;

std::string account(std::size_t n) { return fmt::format("u.{:020x}", 0x5eed0000 + n); }
constexpr const char* kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
std::string email(std::size_t n) { return fmt::format("{}@example.org", kNames[n % 8]); }

pp::RecipientState state_of(std::size_t n) { return n % 2 ? pp::RecipientState::NotOpened : pp::RecipientState::Opened; }
std::optional<std::int64_t> when(std::size_t n, std::int64_t at) {
  if (n % 2) return std::nullopt;
  return at;
}

pp::FileStatus sent_file(std::size_t n, std::size_t recipients) {
  pp::FileStatus f;
  f.artifact_id = kyv_base::random_array<16>();
  f.sender = account(0);
  f.sender_email = email(0);
  f.created_at = kSentAt + std::int64_t(n);
  f.rules = {.require_approval = true, .one_time = true};
  for (std::size_t r = 0; r < recipients; ++r)
    f.recipients.push_back({.account = account(1 + r),
                            .email = email(1 + r),
                            .state = state_of(n + r),
                            .requested_at = when(n + r, f.created_at + 60),
                            .opened_at = when(n + r, f.created_at + 120)});
  return f;
}

pp::ReceivedFile received_file(std::size_t n) {
  return {.artifact_id = kyv_base::random_array<16>(),
          .sender = account(100 + n % 50),
          .sender_email = email(1 + n % 7),
          .created_at = kSentAt + std::int64_t(n),
          .state = state_of(n),
          .requested_at = when(n, kSentAt + std::int64_t(n) + 60),
          .opened_at = when(n, kSentAt + std::int64_t(n) + 120)};
}

// The answer's text, written entry by entry so that no tree of the whole is ever built.
std::string history(std::size_t sent, std::size_t recipients, std::size_t received) {
  std::string s;
  s.reserve(sent * (120 + 200 * recipients) + received * 330 + 32);
  s += "{\"sent\":[";
  for (std::size_t i = 0; i < sent; ++i) {
    if (i) s += ',';
    s += kyv_base::json::to_text(sent_file(i, recipients));
  }
  s += "],\"received\":[";
  for (std::size_t i = 0; i < received; ++i) {
    if (i) s += ',';
    s += kyv_base::json::to_text(received_file(i));
  }
  s += "]}";
  return s;
}

// A list under `key` of `element` repeated until the text has `size` bytes at most.
std::string history_of(const char* key, const std::string& element, std::size_t size) {
  const std::string head = fmt::format("{{\"{}\":", key);
  std::string s = head + array_of(element, size - head.size() - 20);
  s += std::string_view(key) == "sent" ? ",\"received\":[]}" : ",\"sent\":[]}";
  return s;
}

// A sent file with as many of the smallest recipients as one entry may hold values.
std::string crowded_file() {
  const std::string head = R"({"artifact_id":"00000000000000000000000000000000","sender":"","created_at":0,)"
                           R"("rules":{"require_approval":false,"one_time":false},"recipients":)";
  const std::size_t per_entry = (kyv_protocol::client::kMaxAnswerValues - 16) / 3;
  std::string s = head + "[";
  for (std::size_t i = 0; i < per_entry; ++i) s += i ? R"(,{"account":"","state":"opened"})" : R"({"account":"","state":"opened"})";
  return s + "]}";
}

struct Case {
  const char* name;
  std::function<std::string()> body;
  bool history = false;
  double bound = 0;  // the largest rise allowed, in times the text's size; 0: 64 MiB whatever the size
};

// In the child: builds the answer, decodes it, and reports through the exit status whether
// it was accepted; the rise of the peak in KiB goes down the pipe.
[[noreturn]] void run(const Case& c, int out) {
  HttpAnswer a;
  a.status = 200;
  a.url = "https://service.example/v1/x";
  a.body = c.body();
  malloc_trim(0);  // what building the text freed must not hide what reading it costs
  reset_hwm();
  const long before = vm_hwm_kib();
  const bool accepted = c.history ? bool(kyv_protocol::client::decode<pp::History>(a))
                                  : bool(kyv_protocol::client::decode<AnyJson>(a));
  const long rise = vm_hwm_kib() - before;
  const bool over_cap = c.history && a.body.size() > kyv_protocol::client::kHistoryBodyLimit;
  std::printf("%-56s %9zu bytes%s  %-8s  peak +%6.1f MiB  (%.2f times the text)\n", c.name, a.body.size(),
              over_cap ? " (over the cap)" : "", accepted ? "accepted" : "refused", double(rise) / 1024,
              double(rise) * 1024 / double(a.body.size()));
  std::fflush(stdout);
  const long allowed = c.bound > 0 ? long(c.bound * double(a.body.size()) / 1024) : 64 * 1024;
  const long result[2] = {rise, allowed};
  if (::write(out, result, sizeof result) != sizeof result) std::_Exit(2);
  std::_Exit(c.history && c.bound > 0 && !accepted ? 3 : 0);
}

}  // namespace

int main() {
  using kyv_protocol::client::kDefaultBodyLimit;
  using kyv_protocol::client::kHistoryBodyLimit;
  // The strings of the last case fill the cap with just under the bound of values.
  const std::size_t fill = kDefaultBodyLimit / kyv_protocol::client::kMaxAnswerValues - 3;
  const auto fixed = [](std::string element) { return [element] { return array_of(element, kDefaultBodyLimit); }; };
  const Case cases[] = {
      {"8 MiB of {}", fixed("{}")},
      {"8 MiB of numbers", fixed("0")},
      {"8 MiB of one-character strings", fixed("\"a\"")},
      {"8 MiB of strings at the bound", fixed("\"" + std::string(fill, 's') + "\"")},
      {"history: 50,000 sent + 50,000 received", [] { return history(50'000, 1, 50'000); }, true, 4},
      {"history: 100,000 sent + 100,000 received", [] { return history(100'000, 1, 100'000); }, true, 4},
      {"history: 30,000 sent to 15 people each", [] { return history(30'000, 15, 0); }, true, 4},
      {"history: the cap filled with the smallest received files",
       [] {
         return history_of("received",
                           R"({"artifact_id":"00000000000000000000000000000000","sender":"","created_at":0,)"
                           R"("state":"opened"})",
                           kHistoryBodyLimit);
       },
       true},
      {"history: the cap filled with the smallest sent files",
       [] {
         return history_of("sent",
                           R"({"artifact_id":"00000000000000000000000000000000","sender":"","created_at":0,)"
                           R"("rules":{"require_approval":false,"one_time":false},"recipients":[]})",
                           kHistoryBodyLimit);
       },
       true},
      {"history: the cap filled with the smallest recipients",
       [] { return history_of("sent", crowded_file(), kHistoryBodyLimit); }, true},
  };
  long worst_fixed = 0;
  bool within = true;
  for (const auto& c : cases) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) run(c, fds[1]);
    long result[2] = {-1, 0};
    int status = 0;
    const bool ok = ::read(fds[0], result, sizeof result) == sizeof result;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "answer_memory: case \"%s\" failed\n", c.name);
      return 1;
    }
    if (!c.history) worst_fixed = std::max(worst_fixed, result[0]);
    if (c.bound > 0 && result[0] > result[1]) {
      std::fprintf(stderr, "answer_memory: case \"%s\" rose past %.1f MiB\n", c.name, double(result[1]) / 1024);
      within = false;
    }
  }
  std::printf("largest rise of peak resident memory under the 8 MiB cap: %.1f MiB (bound: 64 MiB)\n",
              double(worst_fixed) / 1024);
  return within && worst_fixed < 64 * 1024 ? 0 : 1;
}
