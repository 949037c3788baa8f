/*
 * Provides one shared real clock, built on first use; C++ makes that initialisation thread-safe.
 */
#include "core/clock.h"

namespace orvane {

const Clock& Clock::System() {
  static const SystemClock clock;
  return clock;
}

}  // namespace orvane
