/*
 * Keeps one process-wide list of temporary paths and pid_t groups, and hands each change of a
 * job's paths to the journal as that job's record. A Job makes itself the thread's current one and
 * puts the outer one back when destroyed; paths listed meanwhile join its entries. Adding goes
 * through a Listing, which takes list_mu on construction, while the forget and count functions
 * lock it themselves, so a thread holding a Listing must not call them. An empty records path
 * means that none are kept.
 */
#include "kyv_client/work.hpp"

#include <algorithm>
#include <system_error>

#include "journal.hpp"
#include "work_state.hpp"

namespace kyv_client::work {

namespace shared {

State& state() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<JobState>& current_job() {
  // Per thread, so a job opened on one thread is not seen on another; a path listed there gets a
  // JobState of its own.
  thread_local std::shared_ptr<JobState> job;
  return job;
}

}  // namespace shared

using shared::current_job;
using shared::state;

// Moving out of the thread's slot leaves it empty until the body fills it. Jobs nest like a stack,
// so destroy them in reverse order on the thread that made them.
Job::Job(JobKind kind, std::string name) : outer_(std::move(current_job())), state_(std::make_shared<JobState>()) {
  state_->kind = kind;
  state_->name = std::move(name);
  current_job() = state_;
}

// Only the job's own thread changes it, so it reads it without the list (which the end of the
// process keeps).
std::string Job::artifact_id() const { return state_->artifact; }

Job::~Job() { current_job() = std::move(outer_); }

std::expected<void, ClientError> Job::artifact(std::string_view id) {
  const auto& job = current_job();
  if (!job) return {};
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  if (job->artifact == id) return {};
  std::string before = std::exchange(job->artifact, std::string(id));
  if (job->id.empty()) return {};
  auto written = journal::write(s.records, *job);
  // Put back so that a repeated call with this id does not stop at the equality check above and
  // skip the write.
  if (!written) job->artifact = std::move(before);
  return written;
}

std::expected<void, ClientError> Job::placed() {
  const auto& job = current_job();
  if (!job) return {};
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  if (job->placed) return {};
  job->placed = true;
  // Without a record there is nothing a next start could tell of this job.
  if (job->id.empty()) return {};
  auto written = journal::write(s.records, *job);
  if (!written) job->placed = false;
  return written;
}

void keep_records(std::filesystem::path state_dir) {
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  std::error_code ec;
  // Made absolute now, so a later change of the working directory does not move the records.
  const auto dir = state_dir.empty() ? std::filesystem::path() : std::filesystem::absolute(state_dir, ec);
  s.records = dir.empty() || ec ? std::filesystem::path() : dir / "work";
}

Listing::Listing() : lock_(state().list_mu) {}

namespace {

// Lists the path under its job (one of its own without one) and writes the job's record.
std::expected<void, ClientError> list(const std::filesystem::path& path, bool claim) {
  auto& s = state();
  auto job = current_job() ? current_job() : std::make_shared<JobState>();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ClientError(IoError::from_error_code(ec)));
  job->entries.emplace_back(claim, std::move(absolute));
  if (auto written = journal::write(s.records, *job); !written) {
    // The record on disk is the one before, or none: it names no more than is listed.
    job->entries.pop_back();
    return written;
  }
  // The key is the path as passed while the entry is absolute, so a path listed as ./x must be
  // forgotten as ./x, not as x.
  s.temporaries[path] = shared::Listed{.claim = claim, .job = std::move(job)};
  return {};
}

// Under list_mu.
std::expected<void, ClientError> unlist(const std::filesystem::path& path) {
  auto& s = state();
  const auto it = s.temporaries.find(path);
  if (it == s.temporaries.end()) return {};
  auto job = std::move(it->second.job);
  s.temporaries.erase(it);
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  const auto entry = std::find_if(job->entries.begin(), job->entries.end(),
                                  [&](const auto& e) { return e.second == absolute; });
  if (entry == job->entries.end()) return {};
  job->entries.erase(entry);
  // With two entries, forgetting the first rewrites the record and forgetting the second strikes
  // it. While awaiting is above 0 the record stays, even with no entries.
  if (job->entries.empty() && job->awaiting == 0) return journal::strike(s.records, *job);
  return journal::write(s.records, *job);
}

}  // namespace

std::expected<void, ClientError> Listing::temporary(const std::filesystem::path& path) { return list(path, false); }
std::expected<void, ClientError> Listing::claim(const std::filesystem::path& path) { return list(path, true); }
std::expected<void, ClientError> Listing::unmade(const std::filesystem::path& path) { return unlist(path); }
void Listing::group(pid_t group) { state().groups.insert(group); }

std::expected<void, ClientError> forget_temporary(const std::filesystem::path& path) {
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  return unlist(path);
}

void forget_group(pid_t group) {
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  s.groups.erase(group);
}

std::size_t temporaries() {
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  return s.temporaries.size();
}

std::size_t groups() {
  auto& s = state();
  std::lock_guard lock(s.list_mu);
  return s.groups.size();
}

}  // namespace kyv_client::work
