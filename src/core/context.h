// Context: deadline, cancellation and trace id carried by every call that can block or trace.
//
// A Context is a cheap value; copies share their cancellation state. A child made with
// WithDeadline/WithTimeout is cancelled when its parent is, and its deadline is never later than
// the parent's. Detached() keeps only the trace id (used for background work started from a
// request). Thread-safe: any thread may call Done() or Cancel() at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static Context Background();

  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child with its own cancellation (Cancel on the child leaves the parent running).
  Context WithCancel() const;
  Context WithTrace(std::string trace_id) const;
  Context Detached() const;

  std::optional<TimePoint> Deadline() const { return deadline_; }
  // Time left until the deadline (zero when passed); nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  bool Done() const;
  bool Cancelled() const;
  bool DeadlineExceeded() const;
  // "context deadline exceeded" or "context canceled"; empty while not done.
  std::string Err() const;
  const std::string& TraceID() const { return trace_id_; }
  void Cancel() const;

 private:
  struct CancelNode {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<CancelNode> parent;
  };

  std::shared_ptr<CancelNode> node_;
  std::optional<TimePoint> deadline_;
  std::string trace_id_;
};

}  // namespace orvane
