#pragma once
// What the parts of the work register share: the process's list of temporaries and groups,
// the count of holds, and each thread's job. See work.hpp for the lock order.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kyv_client/work.hpp"

namespace kyv_client::work {

// One job's part of the list, and its record on disk once it has one. Changed under list_mu.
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

namespace shared {

struct Listed {
  bool claim = false;
  std::shared_ptr<JobState> job;
};

struct State {
  // The count of holds and the idle callback.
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

// Never destroyed: threads the process ends around may still reach it.
State& state();

// This thread's innermost job; empty outside one.
std::shared_ptr<JobState>& current_job();

}  // namespace shared

}  // namespace kyv_client::work
