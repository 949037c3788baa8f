/*
 * Each pass reads the reminders, sorts the open ones into waiting, due and stale, and marks the
 * due ones as notified in one store update. Around that update it stages push messages beforehand
 * and releases or drops them afterwards, depending on what was really saved. The thread then
 * sleeps until the time the pass returned, until Wake sets a flag, or until Stop. The flag and the
 * pass counter are shared under mu_; everything else in a pass belongs to the thread running it.
 */
#include "reminders/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/ids.h"
#include "core/log.h"
#include "core/strings.h"
#include "reminders/push.h"
#include "store/store.h"
#include "trace/logger.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

// After a failed save of a firing, the next try.
constexpr std::chrono::seconds kRetryAfterSaveError{30};
// The longest sleep: the wall clock may be set while the scheduler waits.
constexpr std::chrono::hours kLongestSleep{1};

// A copy of what a pass needs from a reminder, usable after the store's read has ended. `at` is
// the stored text and due the instant parsed from it.
struct Candidate {
  std::string id, title, at, notes;
  SysTime due;
};

std::string activityText(const FiredReminder& r) {
  std::string text = "Erinnerung fällig: „" + r.title + "“";
  if (r.late) text += " (verspätet)";
  return text;
}

}  // namespace

ReminderScheduler::ReminderScheduler(Store& store, const Clock& clock, tracing::Logger* log,
                                     PushNotifier* notifier)
    : store_(store), clock_(clock), log_(log), notifier_(notifier) {}

ReminderScheduler::~ReminderScheduler() { Stop(); }

std::optional<SysTime> ReminderScheduler::RunOnce() {
  {
    std::lock_guard lock(mu_);
    ++passes_;
  }
  // One instant serves the whole pass, so sorting, lateness and the retry time agree with each
  // other.
  const SysTime now = nowOf(clock_);
  std::vector<Candidate> due;
  std::vector<Candidate> stale;
  std::optional<SysTime> next;
  store_.Read([&](const State& s, std::uint64_t) {
    for (const auto& r : s.Reminders) {
      if (r.Done || !r.NotifiedAt.empty()) continue;
      auto at = parseRFC3339(trimSpace(r.At));
      if (!at) continue;  // the field rules keep these out; an old file may hold one
      // A reminder whose time equals now is already due.
      if (at->instant > now) {
        if (!next || at->instant < *next) next = at->instant;
        continue;
      }
      // Exactly 24 hours late still fires; anything beyond that is stale.
      auto& into = now - at->instant > kReminderStaleAfter ? stale : due;
      // The text is kept untrimmed, because the update below compares it with the stored value to
      // notice a moved reminder.
      into.push_back(Candidate{r.ID, r.Title, r.At, r.Notes, at->instant});
    }
  });

  for (const auto& c : stale) {
    // insert reports false for a pair seen before. The set lives in memory only, so a restart
    // traces a stale reminder once more, and so does moving it to another stale time.
    if (!stale_traced_.insert(c.id + "@" + c.at).second) continue;
    Context ctx = tracing::WithTrace(Context::Background(), tracing::NewTraceID("reminder"));
    trace(log_, ctx, "reminders", "reminder_stale", tracing::Direction::Output,
          json::Value{{"id", c.id},
                      {"title", c.title},
                      {"at", c.at},
                      {"late_seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(now - c.due).count()},
                      {"note", "more than 24 h late: shown as overdue, not sounded or pushed"}});
  }
  // Stale reminders alone cause no store update and no push.
  if (due.empty()) return next;

  auto lateness = [&](const Candidate& c) {
    // Cut to whole seconds: 60.9 s counts as 60 and is not yet late, 61 s is.
    return std::chrono::duration_cast<std::chrono::seconds>(now - c.due);
  };
  std::vector<PushMessage> staged;
  if (notifier_) {
    const std::string stamp = Store::Now(clock_);
    for (const auto& c : due) {
      staged.push_back(PushMessage{pushKey(c.id, c.at), c.id, c.title, c.at, c.notes,
                                   lateness(c) > kReminderLateAfter, stamp});
    }
    // Staged before the firing is saved: a crash in between fires again, never loses a push.
    if (auto held = notifier_->Stage(staged); !held) {
      logf("Erinnerungen: Push-Ausgang nicht gespeichert: {}", held.error().message);
    }
  }

  std::unordered_map<std::string, const Candidate*> by_id;
  // The pointers lead into due, which must not grow or shrink from here on.
  for (const auto& c : due) by_id.emplace(c.id, &c);
  std::vector<FiredReminder> fired;
  const std::string notified_at = Store::Now(clock_);
  auto saved = store_.UpdateIfChanged([&](State& s) -> Result<bool> {
    // Starts from nothing on each call, so the list matches the state this call works on.
    fired.clear();
    for (auto& r : s.Reminders) {
      auto found = by_id.find(r.ID);
      // Looked at again under the lock: ticked, moved or fired meanwhile means not now.
      if (found == by_id.end() || r.Done || !r.NotifiedAt.empty() || r.At != found->second->at) {
        continue;
      }
      r.NotifiedAt = notified_at;
      const auto late_by = lateness(*found->second);
      fired.push_back(
          FiredReminder{r.ID, r.Title, r.At, r.Notes, late_by > kReminderLateAfter, late_by});
    }
    for (const auto& f : fired) {
      // Each entry goes to the front, so the newest stand first and the resize below cuts off the
      // oldest.
      s.Activity.insert(s.Activity.begin(),
                        Activity{id("act", clock_), "reminder", activityText(f), notified_at});
    }
    if (s.Activity.size() > kMaxActivity) s.Activity.resize(kMaxActivity);
    // False when every candidate was ticked, moved or fired since the read, so there is nothing to
    // save.
    return !fired.empty();
  });
  // Without a save nothing counts as fired: all staged messages are then dropped below and no
  // firing is traced.
  if (!saved) fired.clear();

  if (notifier_) {
    std::vector<std::string> fired_keys, dropped_keys;
    for (const auto& m : staged) {
      // Both id and `at` must match, as they do in the key.
      bool went = std::any_of(fired.begin(), fired.end(),
                              [&](const FiredReminder& f) { return f.id == m.id && f.at == m.at; });
      (went ? fired_keys : dropped_keys).push_back(m.key);
    }
    // Comes after the save, so no push goes out for a newly staged firing that was not stored.
    notifier_->Release(fired_keys, dropped_keys);
  }

  for (const auto& f : fired) {
    Context ctx = tracing::WithTrace(Context::Background(), tracing::NewTraceID("reminder"));
    trace(log_, ctx, "reminders", "reminder_due", tracing::Direction::Output,
          json::Value{{"id", f.id},
                      {"title", f.title},
                      {"at", f.at},
                      {"notified_at", notified_at},
                      {"late", f.late},
                      {"late_seconds", f.lateBy.count()},
                      {"push", notifier_ != nullptr}});
  }
  if (!saved) {
    logf("Erinnerungen: Auslösung nicht gespeichert: {}", saved.error().message);
    SysTime retry = now + kRetryAfterSaveError;
    // The earlier time wins: with a reminder due in 10 s the next pass comes then, otherwise after
    // 30 s.
    return next ? std::min(*next, retry) : retry;
  }
  return next;
}

void ReminderScheduler::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void ReminderScheduler::Wake() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a call that arrives while a pass is running is remembered and the
    // following wait returns at once.
    woken_ = true;
  }
  cv_.notify_one();
}

void ReminderScheduler::Stop() {
  if (!thread_.joinable()) return;
  // The wait in run takes the stop token, so this ends a sleep of up to an hour without a notify.
  thread_.request_stop();
  thread_.join();
}

std::uint64_t ReminderScheduler::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void ReminderScheduler::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<SysTime> next;
    // An exception leaving the thread's function would end the whole process; here it costs one
    // pass and a 30 s delay.
    try {
      next = RunOnce();
    } catch (const std::exception& e) {
      logf("Erinnerungen: Lauf fehlgeschlagen: {}", e.what());
      next = nowOf(clock_) + kRetryAfterSaveError;
    }
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestSleep);
    if (next) {
      // A time that passed during the run gives a negative difference, raised to zero; one three
      // hours away is cut to an hour, after which the clock is read afresh.
      sleep = std::clamp<std::chrono::nanoseconds>(*next - nowOf(clock_),
                                                   std::chrono::nanoseconds::zero(), sleep);
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, sleep, [&] { return woken_; });
    // Cleared before the next pass reads the store, so that pass sees the change that was
    // announced. Several calls during one sleep lead to a single pass.
    woken_ = false;
  }
}

}  // namespace orvane
