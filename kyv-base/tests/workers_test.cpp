// The call-owned threads: every task once, jobs truly side by side, failures carried back.
#include <gtest/gtest.h>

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
