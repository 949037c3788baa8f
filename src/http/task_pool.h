// The HTTP server's handler pool: grows a thread on demand (up to a cap) when every worker is
// busy, and keeps idle workers for reuse. Only requests that have been read completely take a
// worker; handlers block (model calls, child processes, fsync), so the pool grows rather than
// queueing behind one slow handler. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::http {

class GrowingPool {
 public:
  explicit GrowingPool(size_t max_workers) : max_workers_(max_workers) {}
  ~GrowingPool() { shutdown(); }

  void enqueue(std::function<void()> fn);
  // Runs what is queued, then joins every worker; later enqueues are dropped.
  void shutdown();

 private:
  void work();

  const size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace orvane::http
