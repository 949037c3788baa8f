// A worker pool for the HTTP server that grows a thread per connection on demand (up to a
// cap) and keeps idle workers for reuse. Every keep-alive connection occupies one worker for
// its whole life, so a fixed small pool would let idle browser tabs starve new requests.
// Thread-safe.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::http {

class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_workers) : max_workers_(max_workers) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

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
