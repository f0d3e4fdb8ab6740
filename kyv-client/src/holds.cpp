#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "journal.hpp"
#include "kyv_client/work.hpp"
#include "work_state.hpp"

namespace kyv_client::work {

using shared::current_job;
using shared::state;

namespace {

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

// One hold fewer; the idle callback runs once none is left.
void let_go() {
  auto& s = state();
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
    char st = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &st, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && st != 'Z' && st != 'X') return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<kyv_format::io::Reader> stoppable(std::unique_ptr<kyv_format::io::Reader> source) {
  return std::make_unique<StoppableReader>(std::move(source));
}

void set_step_hook(std::function<void()> hook) {
  auto& s = state();
  std::lock_guard lock(s.hook_mu);
  s.hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void step() {
  auto& s = state();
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
  auto& s = state();
  // Once the process is ending, nothing new starts: this waits until it has ended.
  std::lock_guard list(s.list_mu);
  std::lock_guard lock(s.mu);
  ++s.finishing;
}

Finishing::~Finishing() { let_go(); }

std::expected<Awaiting, ClientError> Awaiting::unless_closing() {
  auto& s = state();
  Awaiting a;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.load() || s.ended) return std::unexpected(ClientError::cancelled());
    ++s.finishing;
    a.held_ = true;
  }
  const auto& job = current_job();
  if (!job) return a;
  // Said on disk before the request goes: an open whose answer is lost with the process may
  // have spent its release. An open's record is made here if it has none yet. Where that
  // cannot be written, nothing is sent.
  std::lock_guard list(s.list_mu);
  const bool written = !job->id.empty();
  const bool told = job->asked;
  job->asked = true;
  ++job->awaiting;
  if ((written && !told) || (!written && job->kind == JobKind::Open && !job->artifact.empty())) {
    if (auto recorded = journal::write(s.records, *job); !recorded) {
      job->asked = told;
      --job->awaiting;
      return std::unexpected(std::move(recorded).error());  // `a` lets its hold go
    }
  }
  a.job_ = job;
  return a;
}

Awaiting& Awaiting::operator=(Awaiting&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
    job_ = std::move(other.job_);
  }
  return *this;
}

void Awaiting::release() noexcept {
  if (!std::exchange(held_, false)) return;
  if (job_) {
    auto& s = state();
    std::lock_guard list(s.list_mu);
    --job_->awaiting;
    // A record left by a failure here says the job asked, and a next start tells of it so:
    // what it placed already says placed.
    (void)journal::settle(s.records, *job_);
    job_.reset();
  }
  let_go();
}

std::size_t finishing() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.finishing;
}

void when_idle(std::function<void()> idle) {
  auto& s = state();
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
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.idle = nullptr;
}

void stop() { state().stopping.store(true); }
void resume() { state().stopping.store(false); }
bool stopping() { return state().stopping.load(); }

void set_group_probe(std::function<bool(pid_t)> probe) {
  auto& s = state();
  std::lock_guard lock(s.hook_mu);
  s.group_probe = probe ? std::make_shared<const std::function<bool(pid_t)>>(std::move(probe)) : nullptr;
}

bool await_group_end(pid_t group, std::chrono::milliseconds limit) {
  auto& s = state();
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
  auto& s = state();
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
  std::set<std::filesystem::path> folders;
  for (const auto& [path, listed] : s.temporaries) {
    if (listed.claim) continue;
    std::error_code ec;
    if (std::filesystem::remove_all(path, ec) > 0) folders.insert(std::filesystem::absolute(path, ec).parent_path());
  }
  // A claimed folder is empty once the temporaries beside it are gone; it is only ever rmdir'd.
  for (const auto& [path, listed] : s.temporaries) {
    std::error_code ec;
    if (listed.claim && ::rmdir(path.c_str()) == 0) folders.insert(std::filesystem::absolute(path, ec).parent_path());
  }
  // The records go once what they name is gone for good. Nobody is left to tell of one that
  // cannot be struck: the next start removes what it names, and tells of it.
  bool gone = true;
  for (const auto& folder : folders) gone = journal::sync_folder(folder).has_value() && gone;
  for (auto& [path, listed] : s.temporaries) {
    if (!gone) break;
    listed.job->entries.clear();
    (void)journal::strike(s.records, *listed.job);
  }
  s.groups.clear();
  s.temporaries.clear();
}

}  // namespace kyv_client::work
