// The voice status as the state and health answers show it, looked up at most once per refresh
// period: the look-up searches the search path for three programs and checks two model files,
// a few dozen file-system calls, while the dashboard polls the answers every few seconds.
//
// A program installed or removed shows within one refresh period.
// Ownership: the application record holds one cache beside the pipeline it reads.
// Thread-safety: Get may be called from any thread; mu_ guards the cached status. The look-up
// runs under mu_, so concurrent callers at the end of a period wait for one look-up instead of
// each doing their own.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "voice/pipeline.h"

namespace orvane::voice {

class StatusCache {
 public:
  static constexpr std::chrono::seconds kDefaultRefresh{3};

  // pipeline and clock must outlive the cache; the pipeline's settings are read at each look-up.
  explicit StatusCache(const Pipeline& pipeline, const Clock& clock = Clock::System(),
                       std::chrono::nanoseconds refresh = kDefaultRefresh)
      : pipeline_(pipeline), clock_(clock), refresh_(refresh) {}

  // Pipeline::Status(wake_word), from a look-up at most one refresh period old (a clock that
  // went backwards also starts a new look-up).
  voice::Status Get(std::string_view wake_word);

 private:
  const Pipeline& pipeline_;
  const Clock& clock_;
  const std::chrono::nanoseconds refresh_;

  std::mutex mu_;
  std::optional<voice::Status> status_;  // guarded by mu_; without the wake word
  Clock::TimePoint looked_up_;           // guarded by mu_
};

}  // namespace orvane::voice
