#pragma once
// Two kinds of worker threads. Pool: a fixed set running jobs in the order they were queued,
// for the command tasks, which only hand work on and never wait. BlockingPool: for work that
// waits on a person, a document, another process or the network; a job never queues behind
// a busy thread, so one wait never holds up another.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace kyv_desktop {

class Pool {
 public:
  explicit Pool(std::size_t threads);
  // Runs what is queued, then joins.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// At most this many waits at once; past it a command is refused with kTooManyWaits.
inline constexpr std::size_t kMaxBlockingThreads = 64;
inline constexpr std::string_view kTooManyWaits =
    "too many things are waiting at once (64): finish or cancel one, then try again";

class BlockingPool {
 public:
  // A thread that has had nothing to do for `idle_for` ends.
  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads,
                        std::chrono::milliseconds idle_for = std::chrono::seconds(30));
  // Runs what is queued, waits for every running job, then joins.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts the job at once on an idle thread, or on a new one. False, and the job is dropped
  // unrun, when `max_threads` are all busy or no thread can be started.
  [[nodiscard]] bool submit(std::function<void()> job);
  // The threads alive now, busy or idle.
  std::size_t threads() const;
  // Takes no more jobs and waits up to `within` for those queued or running to return: true
  // when all did. Those still running are left to the destructor.
  [[nodiscard]] bool settle(std::chrono::milliseconds within);

 private:
  void work();
  void reap(std::unique_lock<std::mutex>& lock);

  const std::size_t max_;
  const std::chrono::milliseconds idle_for_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::condition_variable settled_;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that have returned, to be joined
};

}  // namespace kyv_desktop
