/*
 * Answers status requests from a stored copy and asks the pipeline again only when that copy is
 * absent, too old or dated after the current time.
 */
#include "voice/status_cache.h"

#include <string>

namespace orvane::voice {

voice::Status StatusCache::Get(std::string_view wake_word) {
  voice::Status out;
  {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.Now();
    if (!status_ || now < looked_up_ || now - looked_up_ >= refresh_) {
      // Stored without a wake word, so callers with different words can share it.
      status_ = pipeline_.Status({});
      looked_up_ = now;
    }
    out = *status_;
  }
  out.WakeWord = std::string(wake_word);
  return out;
}

}  // namespace orvane::voice
