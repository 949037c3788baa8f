// The fixed home rules: grocery items follow the planned meals of the next eight days,
// reminders follow the calendar events of the next 45 days, kanban cards follow the tasks.
//
// Each rule is one Store::Update and idempotent: a second run over the same data changes
// nothing apart from update times. The rules only change or delete managed records
// (AIManaged true) carrying their own marker: grocery items with the source prefix
// "mealplan:auto:", reminders linked to an event, cards linked to a task. Records the user made
// are never touched.
//
// Thread-safety: runs keep no state of their own and may overlap; the store's lock makes each
// rule atomic. Everything reached through AutomationDeps must outlive the runs, including the
// detached ones started by startAutomationRun (the application record lives for the process).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "automation/loop.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/json_list_cache.h"
#include "core/timeutil.h"
#include "store/store.h"
#include "trace/logger.h"

namespace orvane {

// The encodings of the lists a run writes into the trace, kept from one run to the next so
// that the records no run changed are copied, not encoded again (see json::ListEncodings).
// Shared by overlapping runs; thread-safe.
struct AutomationTraceLists {
  json::SharedListEncodings<CalendarEvent> events;
  json::SharedListEncodings<Task> tasks;
  json::SharedListEncodings<MealPlan> meal_plans;
  json::SharedListEncodings<Recipe> recipes;
  json::SharedListEncodings<GroceryItem> groceries;
  json::SharedListEncodings<Reminder> reminders;
  json::SharedListEncodings<KanbanCard> kanban;
};

struct AutomationDeps {
  Store& db;
  tracing::Logger* debug;  // may be null: no trace
  Zone timezone;           // the household zone; null means the process's local zone
  const Clock& clock;      // "now" for the day windows and the time stamps
  // May be null: the trace's lists are encoded afresh on every run.
  AutomationTraceLists* trace_lists = nullptr;
};

// The result of one run: the number of changes each rule made (created, changed and removed
// records counted together). Its JSON form is {"ok":true,"groceries":..,"reminders":..,
// "kanban":..}.
struct AutomationCounts {
  bool ok = true;
  std::int64_t groceries = 0;
  std::int64_t reminders = 0;
  std::int64_t kanban = 0;
};

constexpr auto jsonFields(const AutomationCounts*) {
  using R = AutomationCounts;
  return std::make_tuple(json::field("ok", &R::ok), json::field("groceries", &R::groceries),
                         json::field("reminders", &R::reminders),
                         json::field("kanban", &R::kanban));
}

// Runs the grocery, reminder and card rules in this order, each as one store update, traces
// the state before and after (component "automation", stage "home_sync") under the context's
// trace id or a fresh "automation" one, and adds an "automation" activity entry when anything
// changed. Never fails: a failed save of the state file is ignored (the change stays in memory).
AutomationCounts runHomeAutomations(const AutomationDeps& deps, const Context& ctx,
                                    const std::string& reason);

// Starts runHomeAutomations on a detached thread with ctx.Detached() (same trace id, no
// deadline, no cancellation) and returns at once. Pass Context::Background() for a run with
// a trace of its own.
void startAutomationRun(const AutomationDeps& deps, const Context& ctx, std::string reason);

// Starts the periodic loop that runs runHomeAutomations with a fresh background context and the
// reason "interval"; the first run comes one interval after the start. Returns null (no loop)
// when the interval is not positive. Destroying the loop stops it.
std::unique_ptr<PeriodicLoop> homeAutomationLoop(const AutomationDeps& deps,
                                                 std::chrono::nanoseconds interval,
                                                 LoopTimer& timer = LoopTimer::Steady());

// The three rules; each returns its number of changes.
int syncMealPlanGroceries(const AutomationDeps& deps);
int syncEventReminders(const AutomationDeps& deps);
int syncTaskCards(const AutomationDeps& deps);

// q trimmed, multiplied by f when it reads as a number (a decimal comma is accepted), written
// in plain decimal notation with the fewest digits that read back ("300", "0.75"). Empty, a
// factor of exactly 1, or not a number: the trimmed text as written.
std::string scaleQuantity(std::string_view q, double f);
// The sum when both read as numbers, else b when a is empty, a when b is empty, else
// a + " + " + b.
std::string mergeQuantity(std::string_view a, std::string_view b);

}  // namespace orvane
