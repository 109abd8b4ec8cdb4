// The one pool of worker threads: `normalize` hands it batches of lines and
// the comparison run the lanes of each window. Worker k always runs on the
// k-th thread, so a caller can give every worker its own context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

class vdr_worker_pool {
 public:
  // The job gets the number of the worker that runs it (0 .. workers - 1).
  using job = std::function<void(size_t worker)>;

  explicit vdr_worker_pool(size_t workers);
  // Runs the jobs still queued, then stops the threads.
  ~vdr_worker_pool();
  vdr_worker_pool(const vdr_worker_pool &) = delete;
  vdr_worker_pool &operator=(const vdr_worker_pool &) = delete;

  size_t size() const { return threads_.size(); }
  // Queues a job for the first idle worker; the ticket names it to wait().
  uint64_t submit(job j);
  // Returns once the job of that ticket has run; wait once per ticket (the
  // pool remembers a finished job until its ticket is waited for).
  void wait(uint64_t ticket);

 private:
  void work(size_t worker);

  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::pair<uint64_t, job>> todo_;
  std::unordered_set<uint64_t> done_;
  uint64_t next_ticket_ = 1;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};
