/*
 * Keeps a pool of threads asleep between jobs. run publishes one function under the mutex, raises
 * generation_ to wake the workers, does index 0 on the calling thread and returns once running_ is
 * back to 0. for_each and run_together start the pool when first needed and wrap their tasks into
 * such a function. The shared fields describe a single job, so two calls of run must not overlap.
 */
#include "kyv_base/workers.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace kyv_base {

namespace {

// The cores this thread may run on (a CPU set given by taskset or a container counts, not the
// machine's), else the machine's.
unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned choose_threads(unsigned requested) noexcept {
  if (requested != 0) return requested;
  return std::clamp(usable_cores(), 1u, kDefaultThreadCap);
}

Workers::Workers(unsigned threads) : wanted_(choose_threads(threads)) {}

unsigned Workers::start() {
  if (started_) return size();
  started_ = true;
  threads_.reserve(wanted_ - 1);
  for (unsigned i = 1; i < wanted_; ++i) {
    try {
      threads_.emplace_back([this, i] { worker(i); });
    } catch (const std::system_error&) {
      break;  // fewer threads, same results
    }
  }
  return size();
}

Workers::~Workers() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::worker(unsigned index) {
  std::size_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* work;
    {
      std::unique_lock lock(m_);
      // The predicate is tested under the lock, so a job published before this thread first waits
      // is not missed, and a spurious wakeup does not repeat one.
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      work = work_;
    }
    std::exception_ptr err;
    try {
      (*work)(index);
    } catch (...) {
      err = std::current_exception();
    }
    std::lock_guard lock(m_);
    if (err && !error_) error_ = err;
    if (--running_ == 0) done_.notify_one();
  }
}

void Workers::run(const std::function<void(unsigned)>& work) {
  {
    std::lock_guard lock(m_);
    work_ = &work;
    error_ = nullptr;
    // Set under the same lock as the new generation, so a worker cannot count down before the
    // number is in place.
    running_ = unsigned(threads_.size());
    ++generation_;
  }
  start_.notify_all();
  std::exception_ptr mine;
  // An exception from index 0 is held until the workers finish, because they still reach work
  // through a pointer to the caller's object. It then takes precedence over one from a worker.
  try {
    work(0);
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock lock(m_);
  done_.wait(lock, [&] { return running_ == 0; });
  work_ = nullptr;
  if (!mine) mine = error_;
  error_ = nullptr;
  lock.unlock();
  if (mine) std::rethrow_exception(mine);
}

void Workers::for_each(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count > 1) start();
  if (threads_.empty() || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  const std::function<void(unsigned)> work = [&](unsigned) {
    // Relaxed order is enough to give out distinct indexes; the mutex in run makes the results
    // visible to the caller. With count 3 and two threads, 3 and 4 are also drawn, and each ends
    // its thread's loop.
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  run(work);
}

void Workers::run_together(std::span<const std::function<void()>> jobs) {
  if (jobs.empty()) return;
  if (jobs.size() == 1) {
    jobs[0]();
    return;
  }
  start();
  const std::function<void(unsigned)> work = [&](unsigned index) {
    if (index < jobs.size()) jobs[index]();
  };
  run(work);
}

}  // namespace kyv_base
