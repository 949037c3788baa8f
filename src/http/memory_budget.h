// The bytes of request bodies and answers in flight, counted against one limit for the whole
// server: a request whose body would pass it is refused (503) before its body is read, so that
// many large uploads at once cannot take more memory than the limit allows. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace orvane::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // Takes n bytes; false (and nothing taken) when that would pass the limit. Taking nothing
  // always succeeds.
  bool Take(std::size_t n) {
    if (n == 0) return true;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Counts n bytes that are in memory already (an answer), even past the limit.
  void Charge(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace orvane::http
