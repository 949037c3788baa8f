// The tool operations behind the catalogue and the table that names them.
//
// Every operation takes the dependencies, the caller's context, the request id made by Execute
// and the argument map, and returns a toolResult carrying its tool name and that request id;
// it never throws. Operations read one Snapshot of the store and write with at most one Update;
// they take no lock of their own, so a check (a duplicate search, a lookup by id) and the write
// that follows are separate steps. Safe to call from any thread.
//
// Adding a tool: declare its operation below, write it in its family's file and enter it under
// its catalogue name in builtinToolOperations (dispatch.cpp). Every catalogue name except
// "system_get_time" (answered by Execute) has one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/embedding.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "store/records.h"
#include "store/store.h"
#include "tools/record_helpers.h"
#include "tools/tool_result.h"

namespace orvane {

namespace rag {
class Index;
}

// What the tools reach. The referenced objects outlive the registry (the application record
// owns them all).
struct ToolDeps {
  Store& db;
  Zone timezone;  // the household zone; dates and times of the tools are read in it
  const Clock& clock;
  // The document index and the embedding request of "rag_search". Without either the document
  // search answers "RAG_UNAVAILABLE"; every other tool works without them.
  rag::Index* rag = nullptr;
  EmbedFunction embed = {};
};

using ToolOperation = toolResult (*)(const ToolDeps& deps, const Context& ctx,
                                     const std::string& requestID, const json::Value& args);
using ToolOperationTable = std::unordered_map<std::string, ToolOperation>;

// All operations that exist, by tool name.
ToolOperationTable builtinToolOperations();

// Calendar: "calendar_list", "calendar_create", "calendar_update", "calendar_delete".
toolResult calendarList(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                        const json::Value& args);
toolResult calendarCreate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                          const json::Value& args);
toolResult calendarUpdate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                          const json::Value& args);
toolResult calendarDelete(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                          const json::Value& args);

// Reminders: "reminders_list", "reminders_create", "reminders_delete".
toolResult remindersList(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                         const json::Value& args);
toolResult remindersCreate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                           const json::Value& args);
toolResult remindersDelete(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                           const json::Value& args);

// Tasks: "tasks_list", "tasks_create", "tasks_update", "tasks_delete".
toolResult tasksList(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                     const json::Value& args);
toolResult tasksCreate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                       const json::Value& args);
toolResult tasksUpdate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                       const json::Value& args);
toolResult tasksDelete(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                       const json::Value& args);

// Kanban: "kanban_list", "kanban_create", "kanban_move", "kanban_delete".
toolResult kanbanList(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                      const json::Value& args);
toolResult kanbanCreate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                        const json::Value& args);
toolResult kanbanMove(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                      const json::Value& args);
toolResult kanbanDelete(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                        const json::Value& args);

// Groceries: "groceries_list", "groceries_add", "groceries_update", "groceries_remove".
toolResult groceriesList(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                         const json::Value& args);
toolResult groceriesAdd(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                        const json::Value& args);
toolResult groceriesUpdate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                           const json::Value& args);
toolResult groceriesRemove(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                           const json::Value& args);

// Recipes: "recipes_search", "recipes_get", "recipes_create".
toolResult recipesSearch(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                         const json::Value& args);
toolResult recipesGet(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                      const json::Value& args);
toolResult recipesCreate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                         const json::Value& args);

// Meal plan: "mealplan_list", "mealplan_create", "mealplan_update", "mealplan_delete".
toolResult mealplanList(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                        const json::Value& args);
toolResult mealplanCreate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                          const json::Value& args);
toolResult mealplanUpdate(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                          const json::Value& args);
toolResult mealplanDelete(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                          const json::Value& args);

// Document search: "rag_search". Embeds the query with the caller's context (the only tool
// that talks to the LLM server) and searches the index; no lock of the tools is held meanwhile.
toolResult ragSearch(const ToolDeps& deps, const Context& ctx, const std::string& requestID,
                     const json::Value& args);

// True when two events describe the same appointment: titles with a textSimilarity of at least
// 0.75 and starts at most 5 minutes apart (identical start texts when either cannot be read).
bool eventEquivalent(Zone zone, const CalendarEvent& existing, const CalendarEvent& candidate);

// One of "inbox", "next", "doing", "waiting", "done" (trimmed, any case), else "".
std::string toolNormalizeColumn(std::string_view text);

// A failed save: "STORE_ERROR" with the save's text. The change is already in memory and is
// written with the next successful save.
toolResult storeFailure(std::string_view name, const std::string& requestID, const Error& error);

// Writes `change` with a single Update and answers for it: the mutated result with `data` and
// the entity {kind, entityID} once it is saved, storeFailure when the save failed.
toolResult saveChange(const ToolDeps& deps, std::string_view name, const std::string& requestID,
                      json::Value data, std::string_view kind, std::string_view entityID,
                      const std::function<void(State&)>& change);

// The course of every delete tool: NOT_FOUND with `notFound` unless a record has exactly
// `recordID`; otherwise every record with that id goes, with whatever `alsoRemove` takes along,
// in one Update, and the answer is {"deleted": the first such record as it was}.
template <class R>
toolResult deleteByID(const ToolDeps& deps, std::string_view name, const std::string& requestID,
                      const std::string& recordID, CowList<R> State::*records,
                      std::string_view kind, std::string_view notFound,
                      const std::function<void(State&)>& alsoRemove = {}) {
  auto found = findByID((*deps.db.Snapshot()).*records, recordID);
  if (!found) return failTool(name, requestID, kCodeNotFound, notFound);
  return saveChange(deps, name, requestID, deletedData(*found), kind, recordID, [&](State& s) {
    eraseByID(s.*records, recordID);
    if (alsoRemove) alsoRemove(s);
  });
}

}  // namespace orvane
