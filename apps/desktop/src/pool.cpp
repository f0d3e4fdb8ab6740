#include "pool.hpp"

#include <system_error>

namespace kyv_desktop {

Pool::Pool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Pool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_for)
    : max_(max_threads), idle_for_(idle_for) {}

BlockingPool::~BlockingPool() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, t] : all) t.join();
}

// Under the lock. A thread is listed as ended only once it no longer needs the lock.
void BlockingPool::reap(std::unique_lock<std::mutex>&) {
  for (const auto& id : ended_) {
    const auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  ended_.clear();
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  reap(lock);
  if (stopping_) return false;
  // Every queued job already has an idle thread on its way to it; this one gets its own.
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  if (threads_.size() >= max_) return false;
  jobs_.push_back(std::move(job));
  try {
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    jobs_.pop_back();  // no thread can have taken it: they all need the lock we hold
    return false;
  }
  return true;
}

bool BlockingPool::settle(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  return settled_.wait_for(lock, within, [this] { return jobs_.empty() && running_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_for_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job answers for itself; its failure must not end the thread under the others.
      }
      job = nullptr;  // what it holds is released before the lock is taken again
      lock.lock();
      if (--running_ == 0 && jobs_.empty()) settled_.notify_all();
      continue;
    }
    if (stopping_ || !woken) {
      ended_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

}  // namespace kyv_desktop
