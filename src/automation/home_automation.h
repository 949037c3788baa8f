// The fixed home rules: grocery items follow the planned meals of the next eight days,
// reminders follow the calendar events of the next 45 days, kanban cards follow the tasks.
//
// The rules run inside the store's changes: the application wires homeRulesHook into the store,
// so every change runs the rules whose inputs it touched before it is published, and the derived
// records are saved with the change that caused them. A change with a reason (an entity change,
// a tool call of the agent) is traced and logged as the run of that reason. runHomeAutomations
// runs all three rules as one change of its own (the loop, the manual run, start-up, the scout).
// The rules are idempotent: a second run over the same data changes nothing (a grocery item that
// is as wanted keeps its update time). The rules only change or delete managed records
// (AIManaged true) carrying their own marker: grocery items with the source prefix
// "mealplan:auto:", reminders linked to an event, cards linked to a task. Records the user made
// are never touched.
//
// Thread-safety: runs keep no state of their own and may overlap; the store serialises changes,
// so each run sees and writes a consistent state. Everything reached through AutomationDeps must
// outlive the runs, including the detached ones started by startAutomationRun (the application
// record lives for the process).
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

// Runs the grocery, reminder and card rules in this order as one store change, with an
// "automation" activity entry in the same change when anything changed, and traces the state
// before and after (component "automation", stage "home_sync") under the context's trace id or a
// fresh "automation" one. A run that changes nothing saves nothing. Never fails: a failed save
// of the state file is ignored (the store then holds the last saved state again).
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

// The store's derivation hook (Store::SetDerivation): after a change's function, on its draft,
// runs the rules whose inputs the change touched (grocery rule: meal plans, recipes, groceries;
// reminder rule: events, reminders; card rule: tasks, cards). A managed card linked to a task
// that the change moved into "done" marks the task done first, one moved out of "done" reopens
// it. With the note's reason the rules run as a traced run of that reason (activity entry in the
// draft, trace records written once the change is resolved); without one they run silently.
Store::Derivation homeRulesHook(const AutomationDeps& deps);

// The three rules, each as one store change of its own; each returns its number of changes.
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
