// The call-owned threads: every task once, jobs truly side by side, failures carried back.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>
#include "kyv_base/workers.hpp"

TEST(Workers, EveryTaskOnceOnAnyCount) {
  for (unsigned n : {1u, 2u, 5u}) {
    kyv_base::Workers w(n);
    EXPECT_EQ(w.size(), n);
    for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(37)}) {
      std::vector<std::atomic<int>> seen(count);
      w.for_each(count, [&](std::size_t i) { seen[i]++; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << n << "/" << i;
    }
  }
  EXPECT_GE(kyv_base::Workers(0).size(), 1u);
  EXPECT_LE(kyv_base::Workers(0).size(), kyv_base::kDefaultThreadCap);
}

// The machine's choice counts the cores this thread may use: held to one core, the plain
// single-threaded code runs, as on a one-core machine.
TEST(Workers, TheChoiceFollowsTheCoresAllowed) {
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned held = kyv_base::choose_threads(0);
  ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(kyv_base::choose_threads(3), 3u);
}

TEST(Workers, JobsRunTogetherAndFailuresComeBack) {
  kyv_base::Workers w(3);
  std::latch all(3);  // each job waits for the others: this only ends if they run at once
  const std::function<void()> jobs[] = {[&] { all.arrive_and_wait(); }, [&] { all.arrive_and_wait(); },
                                        [&] { all.arrive_and_wait(); }};
  w.run_together(jobs);
  EXPECT_THROW(w.for_each(10, [](std::size_t i) { if (i == 7) throw std::runtime_error("seven"); }),
               std::runtime_error);
  // Still usable after a failure.
  std::atomic<int> sum = 0;
  w.for_each(4, [&](std::size_t i) { sum += int(i); });
  EXPECT_EQ(sum.load(), 6);
}
