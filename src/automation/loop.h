// A periodic background loop: one thread that runs a job every period until it is stopped.
//
// Timing follows a ticker: ticks fall due at start + n * period, so the first run comes one full
// period after the loop starts. Runs never overlap (the job runs on the loop's own thread). A
// tick that falls due while a run is busy is held back, so the next run starts as soon as the
// busy one ends; further ticks that fall due meanwhile are dropped.
//
// Thread-safety: the job runs on the loop's thread only. Stop (or the destructor) may be called
// from any other thread; it waits for a running job to finish. The timer must outlive the loop.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace orvane {

// The loop's view of time, so tests can drive the schedule by hand.
class LoopTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopTimer() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until `when`; returns false as soon as a stop is requested.
  virtual bool SleepUntil(TimePoint when, std::stop_token stop) = 0;

  // The monotonic system clock.
  static LoopTimer& Steady();
};

class PeriodicLoop {
 public:
  // Starts the loop's thread. A period that is not positive starts nothing.
  PeriodicLoop(std::chrono::nanoseconds period, std::function<void()> job,
               LoopTimer& timer = LoopTimer::Steady());
  // Stops the loop and waits for its thread.
  ~PeriodicLoop();
  PeriodicLoop(const PeriodicLoop&) = delete;
  PeriodicLoop& operator=(const PeriodicLoop&) = delete;

  // Asks the loop to end and waits for it; a running job finishes first. Idempotent.
  void Stop();
  std::chrono::nanoseconds period() const { return period_; }

 private:
  void run(std::stop_token stop);

  const std::chrono::nanoseconds period_;
  const std::function<void()> job_;
  LoopTimer& timer_;
  std::jthread thread_;  // last: started once the members above are set
};

}  // namespace orvane
