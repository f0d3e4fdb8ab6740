#include "kyv_client/work.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "placing.hpp"
#include "state_file.hpp"
#include "text.hpp"

namespace kyv_client::work {

// One job's part of the list, and its record on disk once it has one.
struct JobState {
  JobKind kind = JobKind::Other;
  std::string name;
  std::string artifact;
  bool asked = false;
  bool placed = false;
  std::size_t awaiting = 0;  // Awaiting held for it now
  std::vector<std::pair<bool, std::filesystem::path>> entries;  // (claimed folder, absolute path)
  std::string id;    // the record's name; empty while it has none
  int lock_fd = -1;  // held for the record's life
};

namespace {

thread_local std::shared_ptr<JobState> t_job;

struct Listed {
  bool claim = false;
  std::shared_ptr<JobState> job;
};

struct State {
  // The count and the idle callback.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finishing = 0;  // Finishing and Awaiting
  bool ended = false;
  std::function<void()> idle;
  // The list, and whether the process is ending (then it is never let go).
  std::mutex list_mu;
  std::map<std::filesystem::path, Listed> temporaries;
  std::set<pid_t> groups;
  std::filesystem::path records;  // <state>/work; empty: none kept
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

namespace {

constexpr std::string_view kRecordHead = "kyv-work 1";
constexpr std::string_view kRecordExt = ".job";
constexpr std::string_view kLockExt = ".lock";
constexpr std::string_view kOpensFile = "opens-cut-short";
constexpr std::size_t kRecordLimit = 1 << 20;
// The names the program gives its temporaries: one of these, then six random letters or digits.
constexpr std::string_view kTemporaryPrefixes[] = {".kyv-partial-", ".kyv-folder-", ".kyv-convert-", ".tmp"};

constexpr std::string_view kKindNames[] = {"other", "open", "seal", "send"};

JobKind kind_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == name) return static_cast<JobKind>(i);
  return JobKind::Other;
}

// One value a line: a backslash and a line break are escaped, every other byte kept.
std::string escape_line(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescape_line(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string record_text(const JobState& job) {
  std::string t(kRecordHead);
  t += "\nkind " + std::string(kind_name(job.kind));
  t += "\nname " + escape_line(job.name);
  t += "\nartifact " + escape_line(job.artifact);
  t += job.asked ? "\nasked 1" : "\nasked 0";
  if (job.placed) t += "\nplaced 1";
  for (const auto& [claim, path] : job.entries) t += (claim ? "\nclaim " : "\ntemp ") + escape_line(path.native());
  t += '\n';
  return t;
}

std::string ascii_lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Record {
  Stopped job;
  bool placed = false;  // the output is whole in place: nothing was cut short
  std::vector<std::pair<bool, std::filesystem::path>> entries;
};

std::optional<Record> parse_record(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kRecordHead) return std::nullopt;
  Record r;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, space);
    std::string value = unescape_line(std::string_view(line).substr(space + 1));
    if (key == "kind") r.job.kind = kind_of(value);
    else if (key == "name") r.job.name = std::move(value);
    else if (key == "artifact") r.job.artifact = std::move(value);
    else if (key == "asked") r.job.asked = value == "1";
    else if (key == "placed") r.placed = value == "1";
    else if (key == "temp" || key == "claim") r.entries.emplace_back(key == "claim", std::move(value));
  }
  return r;
}

void sync_dir(const std::filesystem::path& dir) {
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
}

// Writes the job's record anew, first taking its lock when it has none. Under list_mu.
std::expected<void, ClientError> write_record(const std::filesystem::path& records, JobState& job) {
  if (records.empty()) return {};
  if (job.id.empty()) {
    KYV_TRY(detail::make_dirs(records));
    for (int attempt = 0;; ++attempt) {
      std::string id = detail::random_name("job-");
      const auto lock = records / (id + std::string(kLockExt));
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 100) continue;
        return std::unexpected(ClientError(IoError::from_errno(errno)));
      }
      // Held until the record is struck, or the process is gone: then the next start may clean up.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(lock.c_str());
        return std::unexpected(ClientError(IoError::from_errno(e)));
      }
      job.id = std::move(id);
      job.lock_fd = fd;
      break;
    }
  }
  return detail::replace_file(records / (job.id + std::string(kRecordExt)), record_text(job));
}

// The record goes before its lock, so that a record found is never one whose lock was let go
// while its job ran.
void strike_record(const std::filesystem::path& records, JobState& job) noexcept {
  if (job.id.empty()) return;
  ::unlink((records / (job.id + std::string(kRecordExt))).c_str());
  sync_dir(records);
  ::unlink((records / (job.id + std::string(kLockExt))).c_str());
  ::close(job.lock_fd);
  job.lock_fd = -1;
  job.id.clear();
}

// The job has nothing left that a crash could leave behind or cut short: its record goes.
void settle_record(const std::filesystem::path& records, JobState& job) noexcept {
  if (job.entries.empty() && job.awaiting == 0) strike_record(records, job);
}

// Only what the program itself names as a temporary, and not a link, is ever removed from a
// record: a record that was changed by someone else cannot make recovery remove anything more.
bool temporary_name(const std::filesystem::path& p) {
  if (!p.is_absolute()) return false;
  const std::string name = p.filename().string();
  for (std::string_view prefix : kTemporaryPrefixes) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
  }
  return false;
}

void remove_left(bool claim, const std::filesystem::path& p) {
  struct stat st{};
  if (!p.is_absolute() || ::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (claim) {
    // A claimed folder carries the result's own name: only an empty folder goes (rmdir).
    if (S_ISDIR(st.st_mode)) ::rmdir(p.c_str());
    return;
  }
  if (!temporary_name(p)) return;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // a link inside is removed, never followed
}

}  // namespace

std::string_view kind_name(JobKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Job::Job(JobKind kind, std::string name) : outer_(std::move(t_job)), state_(std::make_shared<JobState>()) {
  state_->kind = kind;
  state_->name = std::move(name);
  t_job = state_;
}

// Only the job's own thread changes it, so it reads it without the list (which the end of the
// process keeps).
std::string Job::artifact_id() const { return state_->artifact; }

Job::~Job() { t_job = std::move(outer_); }

void Job::artifact(std::string_view id) {
  if (!t_job) return;
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  if (t_job->artifact == id) return;
  t_job->artifact = std::string(id);
  if (!t_job->id.empty()) (void)write_record(s.records, *t_job);
}

std::expected<void, ClientError> Job::placed() {
  if (!t_job) return {};
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  if (t_job->placed) return {};
  t_job->placed = true;
  // Without a record there is nothing a next start could tell of this job.
  if (t_job->id.empty()) return {};
  auto written = write_record(s.records, *t_job);
  if (!written) t_job->placed = false;
  return written;
}

void keep_records(std::filesystem::path state_dir) {
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  std::error_code ec;
  const auto dir = state_dir.empty() ? std::filesystem::path() : std::filesystem::absolute(state_dir, ec);
  s.records = dir.empty() || ec ? std::filesystem::path() : dir / "work";
}

std::vector<Stopped> recover(const std::filesystem::path& state_dir) {
  std::error_code ec;
  const auto records = std::filesystem::absolute(state_dir, ec) / "work";
  if (ec) return {};
  struct Found {
    std::filesystem::file_time_type when;
    std::string id;
    int lock_fd;
    Record record;
  };
  std::vector<Found> found;
  for (const auto& entry : std::filesystem::directory_iterator(records, ec)) {
    const auto path = entry.path();
    if (path.extension() != kRecordExt || !entry.is_regular_file(ec)) continue;
    const std::string id = path.stem().string();
    // A job still running holds its lock; a record without a lock file has lost its job.
    const int fd = ::open((records / (id + std::string(kLockExt))).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    auto text = detail::read_small_file(path, kRecordLimit);
    auto record = text ? parse_record(*text) : std::nullopt;
    if (!record) {
      // Struck by its job meanwhile, or not one of ours to read: nothing to remove or tell.
      if (text) ::unlink(path.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    found.push_back({entry.last_write_time(ec), id, fd, std::move(*record)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.when < b.when; });
  // Kept before any record is struck, so that a crash meanwhile loses none of them.
  std::vector<std::string> opens;
  for (const auto& f : found) {
    const auto& a = f.record.job.artifact;
    if (f.record.job.kind == JobKind::Open && f.record.job.asked && !f.record.placed && a.size() == 32 &&
        std::all_of(a.begin(), a.end(), detail::is_hex))
      opens.push_back(a);
  }
  if (!opens.empty()) {
    std::vector<std::string> kept;
    if (auto text = detail::read_small_file(records / kOpensFile, kRecordLimit)) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) kept.push_back(std::move(line));
    }
    for (const auto& id : opens) {
      std::string lower = ascii_lower(id);
      std::erase(kept, lower);
      kept.push_back(std::move(lower));
    }
    if (kept.size() > kOpensKept) kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(kOpensKept));
    std::string text;
    for (const auto& id : kept) text += id + '\n';
    (void)detail::replace_file(records / kOpensFile, text);
  }
  std::vector<Stopped> stopped;
  for (auto& f : found) {
    // The temporaries before the folders they may have been claimed beside.
    for (const auto& [claim, path] : f.record.entries)
      if (!claim) remove_left(false, path);
    for (const auto& [claim, path] : f.record.entries)
      if (claim) remove_left(true, path);
    ::unlink((records / (f.id + std::string(kRecordExt))).c_str());
    sync_dir(records);
    ::unlink((records / (f.id + std::string(kLockExt))).c_str());
    if (f.lock_fd >= 0) ::close(f.lock_fd);
    if (!f.record.placed) stopped.push_back(std::move(f.record.job));
  }
  return stopped;
}

bool open_cut_short(const std::filesystem::path& state_dir, std::string_view artifact) {
  std::error_code ec;
  auto text = detail::read_small_file(std::filesystem::absolute(state_dir, ec) / "work" / kOpensFile, kRecordLimit);
  if (!text) return false;
  const std::string lower = ascii_lower(artifact);
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (line == lower) return true;
  return false;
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
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.load() || s.ended) return a;
    ++s.finishing;
    a.held_ = true;
  }
  if (t_job) {
    // Said on disk before the request goes: an open whose answer is lost with the process may
    // have spent its release. An open's record is made here if it has none yet.
    std::lock_guard list(s.list_mu);
    a.job_ = t_job;
    ++a.job_->awaiting;
    const bool written = !a.job_->id.empty();
    const bool told = a.job_->asked;
    a.job_->asked = true;
    if ((written && !told) || (!written && a.job_->kind == JobKind::Open && !a.job_->artifact.empty()))
      (void)write_record(s.records, *a.job_);
  }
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
    auto& s = work_state();
    std::lock_guard list(s.list_mu);
    --job_->awaiting;
    settle_record(s.records, *job_);
    job_.reset();
  }
  let_go();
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

namespace {

// Lists the path under its job (one of its own without one) and writes the job's record.
std::expected<void, ClientError> list(const std::filesystem::path& path, bool claim) {
  auto& s = work_state();
  auto job = t_job ? t_job : std::make_shared<JobState>();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ClientError(IoError::from_error_code(ec)));
  job->entries.emplace_back(claim, std::move(absolute));
  if (auto written = write_record(s.records, *job); !written) {
    job->entries.pop_back();
    settle_record(s.records, *job);
    return written;
  }
  s.temporaries[path] = Listed{.claim = claim, .job = std::move(job)};
  return {};
}

// Under list_mu.
void unlist(const std::filesystem::path& path) {
  auto& s = work_state();
  const auto it = s.temporaries.find(path);
  if (it == s.temporaries.end()) return;
  auto job = std::move(it->second.job);
  s.temporaries.erase(it);
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  const auto entry = std::find_if(job->entries.begin(), job->entries.end(),
                                  [&](const auto& e) { return e.second == absolute; });
  if (entry == job->entries.end()) return;
  job->entries.erase(entry);
  if (job->entries.empty() && job->awaiting == 0) {
    strike_record(s.records, *job);
  } else {
    (void)write_record(s.records, *job);
  }
}

}  // namespace

std::expected<void, ClientError> Listing::temporary(const std::filesystem::path& path) { return list(path, false); }
std::expected<void, ClientError> Listing::claim(const std::filesystem::path& path) { return list(path, true); }
void Listing::unmade(const std::filesystem::path& path) { unlist(path); }
void Listing::group(pid_t group) { work_state().groups.insert(group); }

void forget_temporary(const std::filesystem::path& path) {
  auto& s = work_state();
  std::lock_guard lock(s.list_mu);
  unlist(path);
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
  for (const auto& [path, listed] : s.temporaries) {
    if (listed.claim) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A claimed folder is empty once the temporaries beside it are gone; it is only ever rmdir'd.
  for (const auto& [path, listed] : s.temporaries)
    if (listed.claim) ::rmdir(path.c_str());
  for (auto& [path, listed] : s.temporaries) {
    listed.job->entries.clear();
    strike_record(s.records, *listed.job);
  }
  s.groups.clear();
  s.temporaries.clear();
}

}  // namespace kyv_client::work
