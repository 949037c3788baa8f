/*
 * Builds each id from a clock reading passed through one process-wide counter, so all prefixes
 * share a single rising sequence.
 */
#include "core/ids.h"

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace orvane {

namespace {
std::atomic<std::int64_t> last_issued{0};

std::int64_t nextNanos(std::int64_t now) {
  std::int64_t prev = last_issued.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  // With 100 last issued, a reading of 90 gives 101. A failed exchange reloads prev, so next is
  // worked out again.
  do {
    next = now > prev ? now : prev + 1;
  } while (!last_issued.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}
}  // namespace

std::string base36(std::uint64_t v) {
  if (v == 0) return "0";
  char buf[16];
  // Digits come lowest first, so the buffer fills from its end: 71 gives "1z". 64 bits need at
  // most 13.
  int i = sizeof buf;
  while (v > 0) {
    buf[--i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  }
  return std::string(buf + i, sizeof buf - i);
}

std::string id(std::string_view prefix, const Clock& clock) {
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  std::string out(prefix);
  out += '_';
  out += base36(static_cast<std::uint64_t>(nextNanos(now)));
  return out;
}

std::string id(std::string_view prefix) { return id(prefix, Clock::System()); }

}  // namespace orvane
