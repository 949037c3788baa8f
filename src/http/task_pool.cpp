#include "http/task_pool.h"

namespace orvane::http {

void GrowingPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(fn));
  // Queue depth beyond the idle workers means a new connection would wait: add a worker.
  if (jobs_.size() > idle_ && threads_.size() < max_workers_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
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
    job();
  }
}

}  // namespace orvane::http
