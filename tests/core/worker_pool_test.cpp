// The worker pool: every job runs once, on a worker of its own at a time
// (callers give each worker its own context), and a wait returns only once
// its job has run.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/worker_pool.h"

TEST(WorkerPool, EachJobRunsOnceAndNoWorkerRunsTwoAtOnce) {
  constexpr size_t kWorkers = 3, kJobs = 400;
  vdr_worker_pool pool(kWorkers);
  ASSERT_EQ(pool.size(), kWorkers);
  std::atomic<int> busy[kWorkers] = {};
  std::atomic<bool> overlap{false}, bad_worker{false};
  std::vector<std::atomic<int>> runs(kJobs);
  std::vector<uint64_t> tickets;
  for (size_t i = 0; i < kJobs; ++i)
    tickets.push_back(pool.submit([&, i](size_t w) {
      if (w >= kWorkers) {
        bad_worker = true;
        return;
      }
      if (busy[w].fetch_add(1) != 0) overlap = true;
      volatile unsigned spin = 0;
      for (unsigned k = 0; k < 2000; ++k) spin = spin + k;
      runs[i].fetch_add(1);
      busy[w].fetch_sub(1);
    }));
  // Waiting in reverse order: a ticket's wait does not depend on the others'.
  for (size_t i = kJobs; i-- > 0;) {
    pool.wait(tickets[i]);
    EXPECT_EQ(runs[i].load(), 1) << i;
  }
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(bad_worker.load());
}

TEST(WorkerPool, JobsQueuedAtTheEndStillRun) {
  std::atomic<int> ran{0};
  {
    vdr_worker_pool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&ran](size_t) { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 50);
}
