// ReminderScheduler: fires each due reminder once. A reminder is due when it is not done, has
// not fired for its current `at` (empty `notifiedAt`) and its `at` has passed.
//
// The scheduler sleeps until the earliest `at` of the reminders still to fire; a change to the
// reminder list (Wake, called by the store's publish listener) makes it look again. Firing is
// one store update that sets `notifiedAt` and writes one activity entry per reminder, so a
// restart does not fire it again; each firing is traced and handed to the push notifier.
// A reminder found more than 24 h after its time (the server was down) is not fired: the
// dashboard shows it as overdue, nothing sounds or is pushed, and it is traced once.
//
// Thread-safety: RunOnce runs on one thread at a time (the scheduler's own once Start was
// called; tests call it directly instead). Wake may be called from any thread and never
// blocks. The store, clock, logger and notifier must outlive the scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/timeutil.h"

namespace orvane {

class Store;
namespace tracing {
class Logger;
}

class PushNotifier;

// One reminder as it fired.
struct FiredReminder {
  std::string id, title, at, notes;
  bool late = false;  // fired more than kReminderLateAfter after its time
  std::chrono::seconds lateBy{0};
};

// Firing later than this after `at` counts as late (the server was down or busy).
inline constexpr std::chrono::seconds kReminderLateAfter{60};
// Found later than this after `at`: shown as overdue only, never sounded or pushed.
inline constexpr std::chrono::hours kReminderStaleAfter{24};

class ReminderScheduler {
 public:
  // notifier may be null (no push configured); log may be null (no trace).
  ReminderScheduler(Store& store, const Clock& clock, tracing::Logger* log, PushNotifier* notifier);
  ~ReminderScheduler();
  ReminderScheduler(const ReminderScheduler&) = delete;
  ReminderScheduler& operator=(const ReminderScheduler&) = delete;

  // Fires every reminder due at the clock's time and returns the time the next one falls due
  // (nullopt: none is waiting). When saving the firing fails, nothing has fired and the time
  // returned is a short while from now, to try again.
  std::optional<SysTime> RunOnce();

  // Starts the scheduler's thread, which runs RunOnce at start and then whenever the next
  // reminder falls due or Wake was called. Call once.
  void Start();
  // Asks the thread to look at the reminders again; quick, callable from a store listener.
  void Wake();
  // Ends the thread (a running pass finishes first). Idempotent.
  void Stop();

  // How many passes ran (for the benchmark and tests: an idle scheduler runs none).
  std::uint64_t passes() const;

 private:
  void run(std::stop_token stop);

  Store& store_;
  const Clock& clock_;
  tracing::Logger* const log_;
  PushNotifier* const notifier_;

  // Reminders already traced as stale ("id@at"), so each is traced once. Used by RunOnce only.
  std::unordered_set<std::string> stale_traced_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;        // guarded by mu_
  std::uint64_t passes_ = 0;  // guarded by mu_
  std::jthread thread_;       // last: started once the members above are set
};

}  // namespace orvane
