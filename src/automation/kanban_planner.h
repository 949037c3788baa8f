// The kanban planner: shows the chat model the tasks, the next appointments and the open
// reminders, asks it for a column, priority and note per task, and applies the recommendations
// to the cards the system manages (never to cards the user made).
//
// A run always ends with a plan: a native tool call "kanban_recommend" first, then a plan read
// from the answer's text, then a second request in JSON mode, and last a deterministic plan from
// the tasks alone. So an unreachable LLM server, a missing model or an unreadable answer never
// fail a run; only a failed save of the state file does.
//
// Thread-safety: kanbanMu (an ExclusiveJob) admits one run at a time; a run that finds it held
// does nothing. The guard is the only lock held during the model requests. Everything reached
// through KanbanDeps must outlive the runs (the application record lives for the process).
//
// kanbanSuggestion and kanbanPlan keep the lower-case names the rest of the system (traces,
// wire records such as chatRequest) uses for records of this kind.
#pragma once

#include <chrono>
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

namespace orvane {

// One recommendation of the model for an existing task.
struct kanbanSuggestion {
  std::string TaskID;
  std::string Title;  // informational
  std::string Notes;  // short reason; becomes the card's notes
  std::string Column;
  std::string Priority;
  std::string Due;  // RFC 3339 or empty
  double Confidence = 0;
};

constexpr auto jsonFields(const kanbanSuggestion*) {
  using R = kanbanSuggestion;
  return std::make_tuple(json::field("taskId", &R::TaskID), json::field("title", &R::Title),
                         json::field("notes", &R::Notes), json::field("column", &R::Column),
                         json::field("priority", &R::Priority), json::field("due", &R::Due),
                         json::field("confidence", &R::Confidence));
}

struct kanbanPlan {
  std::vector<kanbanSuggestion> Cards;
};

constexpr auto jsonFields(const kanbanPlan*) {
  return std::make_tuple(json::field("cards", &kanbanPlan::Cards));
}

// The way a plan was obtained.
inline constexpr std::string_view kModeNativeTool = "native-tool";
inline constexpr std::string_view kModeToolContent = "tool-content";
inline constexpr std::string_view kModeJSONRetry = "json-retry";
inline constexpr std::string_view kModeDeterministic = "deterministic-fallback";

struct KanbanPlanResult {
  std::vector<kanbanSuggestion> cards;
  std::string mode;  // one of the kMode... names
};

struct KanbanDeps {
  AutomationDeps home;  // store, trace, household zone, clock; the card rule runs on it
  llm::Client& ai;
  ExclusiveJob& kanbanMu;
};

// The text the model sees: the time, the first 80 tasks, up to 16 events from 12 hours ago on
// (and those whose start does not read) and up to 20 open reminders. now is read in zone.
std::string buildKanbanContext(const State& state, Zone zone, SysTime now);

// An event start as RFC 3339, else as YYYY-MM-DD at midnight in zone; the zero time point when
// it reads as neither.
SysTime parseDateForContext(std::string_view text, Zone zone);

// The text from the first "{" to the "}" that closes it, braces inside strings not counted; ""
// when there is no "{" or the text ends before the object does.
std::string firstJSONObject(std::string_view s);

// A plan from a model's text: a fenced code block is unwrapped, then the whole text is decoded,
// else its first complete JSON object. Errors: "leere Modellantwort", "kein vollständiges
// JSON-Objekt in Modellantwort", "JSON konnte nicht geparst werden: " + the decoder's text.
Result<std::vector<kanbanSuggestion>> parseKanbanPlanText(std::string_view raw);

// Of the first 30 suggestions, those with a task id not used by an earlier kept one and a
// confidence of at least 0.7; ids, titles and notes trimmed, column and priority normalised.
std::vector<kanbanSuggestion> normalizeKanbanPlan(const std::vector<kanbanSuggestion>& cards);

// A plan from the tasks alone (at most 30): done tasks to "done", open ones keep their managed
// card's column or go to "next"; confidence 1.0.
std::vector<kanbanSuggestion> deterministicKanbanPlan(const State& state);

// The native tool offered to the model.
llm::Tool kanbanRecommendTool();

// Asks the model for a plan, falling back step by step; always returns one. Traces every step
// under component "kanban".
KanbanPlanResult requestKanbanPlan(const KanbanDeps& deps, const Context& ctx,
                                   const std::string& reason, const std::string& contextText);

struct KanbanApplyResult {
  int updated = 0;     // cards created or changed
  Result<void> saved;  // the store's save error, if any (the change stays in memory)
};

// Applies a plan in one store update: managed cards linked to a task are updated (never their
// title), tasks without a card get a new managed card; tasks on a card the user made, unknown
// task ids and confidences below 0.7 are passed over.
KanbanApplyResult applyKanbanPlan(const KanbanDeps& deps,
                                  const std::vector<kanbanSuggestion>& plan);

// One planner run. Returns the number of cards created or changed: 0 when another run holds
// kanbanMu or there are no tasks. The only error is a failed save of the state after applying
// the plan; then no activity entry is written.
Result<int> runKanbanAI(const KanbanDeps& deps, const Context& ctx, const std::string& reason);

// Runs runKanbanAI with a fresh background context and the reason "interval" every interval,
// the first time one interval from now. Null (no loop) when the interval is not positive.
std::unique_ptr<PeriodicLoop> kanbanLoop(const KanbanDeps& deps, std::chrono::nanoseconds interval,
                                         LoopTimer& timer = LoopTimer::Steady());

}  // namespace orvane
