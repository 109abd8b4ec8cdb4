// The one pool of worker threads (worker_pool.h).
#include "core/worker_pool.h"

// Reserving first keeps the vector from reallocating while threads start, since each thread's
// lambda captures this and its index k, and worker k always runs as threads_[k].
vdr_worker_pool::vdr_worker_pool(size_t workers) {
  threads_.reserve(workers);
  for (size_t k = 0; k < workers; ++k)
    threads_.emplace_back([this, k] { work(k); });
}

vdr_worker_pool::~vdr_worker_pool() {
  {
    // stop_ is set under the mutex so that a worker cannot check the wait predicate and then miss
    // this notification.
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread &t : threads_) t.join();
}

uint64_t vdr_worker_pool::submit(job j) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(m_);
    ticket = next_ticket_++;
    todo_.emplace_back(ticket, std::move(j));
  }
  work_cv_.notify_one();
  return ticket;
}

void vdr_worker_pool::wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(m_);
  // Waiting on the done_ set lets callers wait in any order, whatever order the jobs finish in.
  done_cv_.wait(lock, [this, ticket] { return done_.count(ticket) != 0; });
  done_.erase(ticket);
}

void vdr_worker_pool::work(size_t worker) {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
    // Woken with an empty queue can only mean stop_, so jobs queued before shutdown still run.
    if (todo_.empty()) return; // stopping
    auto [ticket, j] = std::move(todo_.front());
    todo_.pop_front();
    // The mutex is released while the job runs, so other workers and submit can proceed.
    lock.unlock();
    j(worker);
    lock.lock();
    done_.insert(ticket);
    // notify_all, because each waiter is waiting for its own ticket.
    done_cv_.notify_all();
  }
}
