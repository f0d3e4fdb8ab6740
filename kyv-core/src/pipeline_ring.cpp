/*
 * Picks batch sizes and thread counts and moves items through the stages. done_[s] counts the
 * items stage s has finished; a stage waits until the one before it is ahead, and stage 0 until
 * the last one has freed a slot. run_jobs repeats a job's steps in rounds until each has met the
 * end of the run.
 */
#include <algorithm>
#include <cstdlib>

#include "pipeline.hpp"

namespace kyv_core::detail {

namespace {

// Plaintext bytes of one item, and what all the items of a ring may hold together.
constexpr std::size_t kItemBytes = std::size_t(1) << 20;
constexpr std::size_t kRingBytes = std::size_t(32) << 20;

}  // namespace

Shape shape_for(std::uint32_t chunk_size) noexcept {
  const std::size_t per_item = std::max<std::size_t>(1, kItemBytes / chunk_size);
  const std::size_t item = per_item * (std::size_t(chunk_size) + kyv_format::container::kTagLen);
  // With 16 MiB chunks an item is one chunk and the division gives 1, raised to 2; 64 KiB chunks
  // go 16 to an item and give 31, cut to 8.
  return {per_item, std::clamp<std::size_t>(kRingBytes / item, 2, 8)};
}

unsigned stream_threads(unsigned requested, std::uint64_t payload) noexcept {
  if (requested != 0) return requested;
  return payload < kPipelineFrom ? 1 : kyv_base::choose_threads(0);
}

Ring::Ring(std::size_t slots, std::size_t stages) : slots_(slots), cv_(stages), done_(stages, 0) {}

bool Ring::ready(std::size_t s, std::uint64_t j) const {
  if (s > 0) return done_[s - 1] > j;
  // The first test keeps j - slots_ from wrapping. With 3 slots, item 5 waits until item 2 has
  // left the last stage.
  return j < slots_ || done_.back() > j - slots_;
}

bool Ring::acquire(std::size_t s, std::uint64_t j) {
  std::unique_lock lock(m_);
  cv_[s].wait(lock, [&] { return aborted_ || j > end_ || ready(s, j); });
  return !aborted_ && j <= end_;
}

void Ring::release(std::size_t s, std::uint64_t j, bool last) {
  {
    std::lock_guard lock(m_);
    done_[s] = j + 1;
    // The end only moves down: Read may end the run at item 7 and Write then fail at item 4.
    if (last && j < end_) end_ = j;
  }
  if (last) {
    // One waiter each, as a stage belongs to one job; those waiting for items past j must wake to
    // stop.
    for (auto& cv : cv_) cv.notify_one();
    return;
  }
  cv_[(s + 1) % cv_.size()].notify_one();
}

void Ring::abort() {
  {
    std::lock_guard lock(m_);
    aborted_ = true;
  }
  for (auto& cv : cv_) cv.notify_one();
}

void run_jobs(kyv_base::Workers& workers, Ring& ring, std::span<const Job> jobs,
              const std::function<bool(std::size_t, std::uint64_t)>& work) {
  if (jobs.size() > workers.size()) std::abort();  // the plan was made for more threads than there are
  std::vector<std::function<void()>> fns;
  fns.reserve(jobs.size());
  for (const Job& job : jobs) {
    fns.emplace_back([&ring, &work, &job] {
      try {
        std::vector<bool> stopped(job.size(), false);
        for (std::uint64_t round = 0;; ++round) {
          bool any = false;
          for (std::size_t k = 0; k < job.size(); ++k) {
            if (stopped[k]) continue;
            any = true;
            const Step& st = job[k];
            if (round < st.lag) continue;
            const std::uint64_t j = round - st.lag;
            if (!ring.acquire(st.stage, j)) {
              stopped[k] = true;
              continue;
            }
            ring.release(st.stage, j, work(st.stage, j));
          }
          if (!any) return;
        }
      } catch (...) {
        ring.abort();  // the others must not wait for this thread
        throw;
      }
    });
  }
  workers.run_together(fns);
}

}  // namespace kyv_core::detail
