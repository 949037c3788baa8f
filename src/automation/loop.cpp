#include "automation/loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log.h"

namespace orvane {

namespace {

class SteadyTimer final : public LoopTimer {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint when, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, when, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

LoopTimer& LoopTimer::Steady() {
  static SteadyTimer timer;
  return timer;
}

PeriodicLoop::PeriodicLoop(std::chrono::nanoseconds period, std::function<void()> job,
                           LoopTimer& timer)
    : period_(period), job_(std::move(job)), timer_(timer) {
  if (period_ > std::chrono::nanoseconds::zero() && job_) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
}

PeriodicLoop::~PeriodicLoop() { Stop(); }

void PeriodicLoop::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void PeriodicLoop::run(std::stop_token stop) {
  auto next = timer_.Now() + period_;
  bool held_tick = false;
  while (!stop.stop_requested()) {
    if (!held_tick) {
      if (!timer_.SleepUntil(next, stop)) return;
      next += period_;
    }
    try {
      job_();
    } catch (const std::exception& e) {
      // A failing job must not take the server down; the next tick tries again.
      logf("Hintergrundlauf fehlgeschlagen: {}", e.what());
    }
    auto now = timer_.Now();
    held_tick = now >= next;
    if (held_tick) {
      // One of the ticks that fell due during the run is held; the rest are dropped, and the
      // schedule goes on with the first tick after now.
      next += ((now - next) / period_ + 1) * period_;
    }
  }
}

}  // namespace orvane
