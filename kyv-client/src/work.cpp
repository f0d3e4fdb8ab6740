#include "kyv_client/work.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace kyv_client::work {
namespace {

struct State {
  // The count and the idle callback.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finishing = 0;  // Finishing and Awaiting
  bool ended = false;
  std::function<void()> idle;
  // The list, and whether the process is ending (then it is never let go).
  std::mutex list_mu;
  std::set<std::filesystem::path> temporaries;
  std::set<pid_t> groups;
  std::atomic<bool> stopping = false;
  std::mutex hook_mu;
  std::shared_ptr<const std::function<void()>> hook;
  std::shared_ptr<const std::function<bool(pid_t)>> group_probe;
};

State& work_state() {
  // Never destroyed: threads the process ends around may still reach it.
  static State* s = new State;
  return *s;
}

class StoppableReader final : public kyv_format::io::Reader {
 public:
  explicit StoppableReader(std::unique_ptr<kyv_format::io::Reader> source) : source_(std::move(source)) {}
  std::expected<std::size_t, kyv_format::io::IoError> read(kyv_base::MutByteView buf) override {
    step();
    if (stopping()) return std::unexpected(kyv_format::io::IoError::other("the program is ending"));
    return source_->read(buf);
  }

 private:
  std::unique_ptr<kyv_format::io::Reader> source_;
};

}  // namespace

std::unique_ptr<kyv_format::io::Reader> stoppable(std::unique_ptr<kyv_format::io::Reader> source) {
  return std::make_unique<StoppableReader>(std::move(source));
}

void set_step_hook(std::function<void()> hook) {
  auto& s = work_state();
  std::lock_guard lock(s.hook_mu);
  s.hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void step() {
  auto& s = work_state();
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(s.hook_mu);
    hook = s.hook;
  }
  if (hook) (*hook)();
}

std::expected<void, kyv_format::io::IoError> SteppedWriter::write_all(kyv_base::ByteView data) {
  step();
  return inner_.write_all(data);
}

Finishing::Finishing() {
  auto& s = work_state();
  // Once the process is ending, nothing new starts: this waits until it has ended.
  std::lock_guard list(s.list_mu);
  std::lock_guard lock(s.mu);
  ++s.finishing;
}

namespace {

// One hold fewer; the idle callback runs once none is left.
void let_go() {
  auto& s = work_state();
  std::function<void()> idle;
  {
    std::lock_guard lock(s.mu);
    if (--s.finishing == 0) {
      idle.swap(s.idle);
      s.cv.notify_all();
    }
  }
  if (idle) idle();
}

// Whether a process other than a zombie is in `group`, from /proc: its members need not be our
// children, so waitpid cannot tell.
bool group_runs(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone meanwhile
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

Finishing::~Finishing() { let_go(); }

Awaiting Awaiting::unless_closing() {
  auto& s = work_state();
  Awaiting a;
  std::lock_guard lock(s.mu);
  if (s.stopping.load() || s.ended) return a;
  ++s.finishing;
  a.held_ = true;
  return a;
}

Awaiting& Awaiting::operator=(Awaiting&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void Awaiting::release() noexcept {
  if (std::exchange(held_, false)) let_go();
}

std::size_t finishing() {
  auto& s = work_state();
  std::lock_guard lock(s.mu);
  return s.finishing;
}

void when_idle(std::function<void()> idle) {
  auto& s = work_state();
  {
    std::lock_guard lock(s.mu);
    if (s.finishing > 0) {
      s.idle = std::move(idle);
      return;
    }
    s.idle = nullptr;
  }
  idle();
}

void clear_idle() {
  auto& s = work_state();
  std::lock_guard lock(s.mu);
  s.idle = nullptr;
}

void stop() { work_state().stopping.store(true); }
void resume() { work_state().stopping.store(false); }
bool stopping() { return work_state().stopping.load(); }

Listing::Listing() : lock_(work_state().list_mu) {}

void Listing::temporary(const std::filesystem::path& path) { work_state().temporaries.insert(path); }
void Listing::group(pid_t group) { work_state().groups.insert(group); }

void forget_temporary(const std::filesystem::path& path) {
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  s.temporaries.erase(path);
}

void forget_group(pid_t group) {
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  s.groups.erase(group);
}

std::size_t temporaries() {
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  return s.temporaries.size();
}

std::size_t groups() {
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  return s.groups.size();
}

void set_group_probe(std::function<bool(pid_t)> probe) {
  auto& s = work_state();
  std::lock_guard lock(s.hook_mu);
  s.group_probe = probe ? std::make_shared<const std::function<bool(pid_t)>>(std::move(probe)) : nullptr;
}

bool await_group_end(pid_t group, std::chrono::milliseconds limit) {
  auto& s = work_state();
  std::shared_ptr<const std::function<bool(pid_t)>> probe;
  {
    std::lock_guard lock(s.hook_mu);
    probe = s.group_probe;
  }
  const auto runs = [&] { return probe ? (*probe)(group) : group_runs(group); };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (runs()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void end() {
  auto& s = work_state();
  s.stopping.store(true);
  // The list is taken for good. A Finishing holds it while it starts, and an Awaiting is not
  // taken once stopping is set, so the count read under both is final once it is zero.
  s.list_mu.lock();
  std::unique_lock lock(s.mu);
  while (s.finishing > 0) {
    s.list_mu.unlock();
    s.cv.wait(lock, [&] { return s.finishing == 0; });
    lock.unlock();
    s.list_mu.lock();
    lock.lock();
  }
  s.ended = true;
  lock.unlock();
  for (pid_t group : s.groups) ::kill(-group, SIGKILL);
  // What a dying child still writes must not land after its folder is gone. The leaders are
  // not reaped here: a zombie keeps its group's id from passing to another group.
  const auto deadline = std::chrono::steady_clock::now() + kGroupEndLimit;
  for (pid_t group : s.groups) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)await_group_end(group, std::max(left, std::chrono::milliseconds(0)));
  }
  for (const auto& path : s.temporaries) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  s.groups.clear();
  s.temporaries.clear();
}

}  // namespace kyv_client::work
