#pragma once
// Holding work where it is until the test lets it go, by a latch rather than by time: a latch
// that threads wait at, and a server's answers to one path kept back at one. Test code only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kyv_testing/test_server.hpp"

namespace kyv_testing {

// Shared by the threads that wait, so one still on its way out when the test is done with it
// touches nothing freed.
class Latch {
 public:
  // Counts this thread, then returns once the latch is open.
  void wait() {
    std::unique_lock lock(mu_);
    ++passed_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Whether a thread came to wait within `limit` (the bound only ends a test that failed).
  bool reached(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return passed_ > 0; });
  }
  // How many threads came to wait.
  std::size_t passed() const {
    std::lock_guard lock(mu_);
    return passed_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t passed_ = 0;
  bool open_ = false;
};

// Keeps `server`'s answers to `path` back at `latch` until it opens, but for the first `skip`
// of them, which go at once: each answer is made, and whatever it spends spent, before it is
// kept. Going, it opens the latch and keeps no more.
class KeptAnswers {
 public:
  KeptAnswers(TestServer& server, std::string path, std::shared_ptr<Latch> latch = std::make_shared<Latch>(),
              std::size_t skip = 0)
      : server_(server), latch_(std::move(latch)) {
    server.before_answer([latch = latch_, path = std::move(path), seen = std::make_shared<std::atomic<std::size_t>>(0),
                          skip](const ServerRequest& r, const Reply&) {
      if (r.path == path && seen->fetch_add(1) >= skip) latch->wait();
    });
  }
  ~KeptAnswers() {
    latch_->open();
    server_.before_answer(nullptr);
  }
  KeptAnswers(const KeptAnswers&) = delete;
  KeptAnswers& operator=(const KeptAnswers&) = delete;
  Latch& latch() const { return *latch_; }

 private:
  TestServer& server_;
  std::shared_ptr<Latch> latch_;
};

}  // namespace kyv_testing
