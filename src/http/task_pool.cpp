#include "http/task_pool.h"

#include <exception>

namespace orvane::http {

void GrowingPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(fn));
  // Queue depth beyond the idle workers means a new connection would wait: add a worker.
  if (jobs_.size() > idle_ && threads_.size() < max_workers_) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::exception&) {
      // No thread to be had (address space, a process limit): a running worker takes the job.
      if (threads_.empty()) {
        jobs_.pop_back();
        throw;
      }
    }
  }
  cv_.notify_one();
}

void GrowingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void GrowingPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping with nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job that fails past its own handling (an allocation failed while its answer was
    // handed back) ends only itself: its connection is closed by its deadline.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace orvane::http
