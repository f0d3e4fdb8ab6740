#pragma once
// A small fixed set of threads that one call owns while it runs: the engine keeps no pool of
// its own between calls, and a caller that wants one core gets the plain single-threaded code.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kyv_base {

// At most this many threads when the caller leaves the choice to the machine: the streaming
// pipelines have four stages, and more threads would only crowd other work.
inline constexpr unsigned kDefaultThreadCap = 4;

// `requested` threads, the caller's included; 0 chooses by the machine (the cores the calling
// thread may run on, at most kDefaultThreadCap).
unsigned choose_threads(unsigned requested) noexcept;

class Workers {
 public:
  // `threads` counts the calling thread, so 1 starts none; 0 chooses as choose_threads. The
  // threads start with the first work given (starting them is not free), and a thread the
  // system refuses to start is done without.
  explicit Workers(unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Threads that will run work, the caller's included (before they were started: as asked).
  unsigned size() const noexcept { return started_ ? unsigned(threads_.size()) + 1 : wanted_; }
  // Starts the threads now; answers size().
  unsigned start();

  // Runs task(0) .. task(count - 1) over every thread, the caller's included, taking them in
  // index order, and returns once all have run. The first exception a task throws is rethrown
  // here after the others have finished.
  void for_each(std::size_t count, const std::function<void(std::size_t)>& task);

  // Runs jobs[i] on thread i, all at the same time (the caller runs jobs[0]), for jobs that
  // wait on each other; jobs.size() must not exceed size(). Rethrows as for_each; a job that
  // can throw while others wait on it must release them first.
  void run_together(std::span<const std::function<void()>> jobs);

 private:
  void worker(unsigned index);
  void run(const std::function<void(unsigned)>& work);

  unsigned wanted_;
  bool started_ = false;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable start_, done_;
  const std::function<void(unsigned)>* work_ = nullptr;
  std::size_t generation_ = 0;
  unsigned running_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace kyv_base
