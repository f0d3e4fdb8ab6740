// The blocking pool: every job starts at once on a thread of its own up to the bound, past
// which it is refused rather than queued behind a wait; threads left idle end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pool.hpp"

namespace {

using namespace std::chrono_literals;

// Polls until `ready` or the limit; the limit only stops a test that went wrong.
bool eventually(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPool, EveryWaitGetsAThreadUpToTheBoundThenItRefuses) {
  kyv_desktop::BlockingPool pool(4);
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  std::atomic<int> waiting = 0, finished = 0;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.submit([&] {
      ++waiting;
      released.wait();
      ++finished;
    }));
  // All four wait at once: none is queued behind another.
  EXPECT_TRUE(eventually([&] { return waiting == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  bool ran = false;
  EXPECT_FALSE(pool.submit([&] { ran = true; }));
  go.set_value();
  EXPECT_TRUE(eventually([&] { return finished == 4; }));
  EXPECT_FALSE(ran);  // refused, not kept for later
  EXPECT_TRUE(eventually([&] { return pool.submit([] {}); }));
}

TEST(BlockingPool, ThreadsLeftIdleEndAndNewOnesStartWhenNeeded) {
  kyv_desktop::BlockingPool pool(8, 20ms);
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 4; }));
}

TEST(BlockingPool, DestructionWaitsForWhatRuns) {
  std::atomic<bool> finished = false;
  {
    kyv_desktop::BlockingPool pool;
    ASSERT_TRUE(pool.submit([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);
}

// Quitting: no job is taken any more, what runs is waited for only up to the bound, and the
// destructor still waits for a job that outlived it.
TEST(BlockingPool, SettlingTakesNoMoreJobsAndWaitsForWhatRunsUpToItsBound) {
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> started = false, finished = false;
  {
    kyv_desktop::BlockingPool pool;
    ASSERT_TRUE(pool.submit([&] {
      started = true;
      released.wait();
      finished = true;
    }));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(pool.settle(50ms));
    EXPECT_FALSE(finished);
    bool ran = false;
    EXPECT_FALSE(pool.submit([&] { ran = true; }));
    go.set_value();
    EXPECT_TRUE(pool.settle(20s));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(ran);
  }
  kyv_desktop::BlockingPool idle;
  EXPECT_TRUE(idle.settle(0ms));
}

}  // namespace
