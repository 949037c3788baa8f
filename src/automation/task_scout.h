// The task scout: reads what the household said in the chat and what its documents hold, asks
// the chat model for real tasks, obligations and deadlines hidden in that material, filters the
// proposals strictly and files the survivors through the agent's own tool "tasks_create".
// Also the calendar test shared with the start-up clean-up of old scout tasks.
//
// Thread-safety: scoutMu (an ExclusiveJob) admits one run at a time; a trigger that finds a run
// in progress is dropped. The guard is the only lock held during the model request and the tool
// calls. Everything reached through ScoutDeps must outlive the runs (the application record
// lives for the process); startKanban is called on the scout's thread and must return at once.
//
// scoutTask and scoutOutput keep the lower-case names the rest of the system (wire records such
// as chatRequest, toolResult) uses for records of this kind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "automation/home_automation.h"
#include "automation/loop.h"
#include "core/background.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "llm/client.h"
#include "store/records.h"
#include "tools/registry.h"

namespace orvane {

// One proposal of the model.
struct scoutTask {
  std::string Title;
  std::string Notes;
  std::string Due;       // RFC 3339 or empty
  std::string Priority;  // "low", "normal" or "high"
  std::string Source;    // "chat" or a document's name
  double Confidence = 0;
};

constexpr auto jsonFields(const scoutTask*) {
  using R = scoutTask;
  return std::make_tuple(json::field("title", &R::Title), json::field("notes", &R::Notes),
                         json::field("due", &R::Due), json::field("priority", &R::Priority),
                         json::field("source", &R::Source),
                         json::field("confidence", &R::Confidence));
}

struct scoutOutput {
  std::vector<scoutTask> Tasks;
};

constexpr auto jsonFields(const scoutOutput*) {
  return std::make_tuple(json::field("tasks", &scoutOutput::Tasks));
}

// Starts a kanban planner run in the background with the given context and reason.
using KanbanStarter = std::function<void(const Context& ctx, const std::string& reason)>;

struct ScoutDeps {
  AutomationDeps home;  // store, trace, household zone, clock; the home rules run on it
  llm::Client& ai;
  const toolRegistry& tools;
  ExclusiveJob& scoutMu;
  KanbanStarter startKanban;  // empty: no planner run after new tasks
};

// The fixed German instructions sent as the system text of every scout request.
std::string_view scoutSystemText();

// The material for the model: the existing open tasks, then the user's plain statements among
// the last 40 chat turns and excerpts of the documents (6,500 bytes each, about 45,000 in all).
// Empty when there is neither a statement nor document text. now is shown in the process's
// local zone.
std::string buildScoutContext(const State& state, SysTime now);

// True when the proposal looks like a calendar entry rather than a task: its source names the
// calendar or reminders, its title resembles an event's (or is near one in time) or resembles a
// reminder linked to an event.
bool candidateLooksCalendarDerived(const scoutTask& c, const State& st);

// One scout run. Returns the number of tasks created: 0 when another run holds scoutMu or there
// is no material. Errors: the model request's error unchanged, or "Task-Scout JSON ungültig: "
// + the decoder's text for a reply that is not the expected JSON; nothing is created then.
Result<int> runScout(const ScoutDeps& deps, const Context& ctx, const std::string& reason);

// Removes the managed "ai_task" tasks that candidateLooksCalendarDerived judges to be calendar
// entries, and every card linked to them, in one store update; adds a "repair" activity entry
// when any went. Returns the number of tasks removed.
int repairLegacyCalendarTasks(const AutomationDeps& deps);

// Runs runScout with a fresh background context and the reason "interval" every interval, the
// first time one interval from now. Null (no loop) when the interval is not positive.
std::unique_ptr<PeriodicLoop> scoutLoop(const ScoutDeps& deps, std::chrono::nanoseconds interval,
                                        LoopTimer& timer = LoopTimer::Steady());

}  // namespace orvane
