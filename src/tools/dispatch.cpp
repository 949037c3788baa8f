#include "core/ids.h"
#include "tools/operations.h"
#include "tools/registry.h"

namespace orvane {

ToolOperationTable builtinToolOperations() {
  return {
      {"calendar_list", calendarList},
      {"calendar_create", calendarCreate},
      {"calendar_update", calendarUpdate},
      {"calendar_delete", calendarDelete},
      {"reminders_list", remindersList},
      {"reminders_create", remindersCreate},
      {"reminders_delete", remindersDelete},
      {"tasks_list", tasksList},
      {"tasks_create", tasksCreate},
      {"tasks_update", tasksUpdate},
      {"tasks_delete", tasksDelete},
      {"kanban_list", kanbanList},
      {"kanban_create", kanbanCreate},
      {"kanban_move", kanbanMove},
      {"kanban_delete", kanbanDelete},
      {"groceries_list", groceriesList},
      {"groceries_add", groceriesAdd},
      {"groceries_update", groceriesUpdate},
      {"groceries_remove", groceriesRemove},
      {"recipes_search", recipesSearch},
      {"recipes_get", recipesGet},
      {"recipes_create", recipesCreate},
      {"mealplan_list", mealplanList},
      {"mealplan_create", mealplanCreate},
      {"mealplan_update", mealplanUpdate},
      {"mealplan_delete", mealplanDelete},
      {"rag_search", ragSearch},
  };
}

toolResult storeFailure(std::string_view name, const std::string& requestID, const Error& error) {
  return failTool(name, requestID, kCodeStoreError, error.message);
}

toolResult saveChange(const ToolDeps& deps, std::string_view name, const std::string& requestID,
                      json::Value data, std::string_view kind, std::string_view entityID,
                      const std::function<void(State&)>& change) {
  auto saved = deps.db.Update([&](State& s) {
    change(s);
    return ok();
  });
  if (!saved) return storeFailure(name, requestID, saved.error());
  return mutatedTool(name, requestID, std::move(data), kind, entityID);
}

toolResult toolRegistry::systemGetTime(const std::string& requestID) const {
  auto now = std::chrono::floor<std::chrono::seconds>(deps_.clock.Now());
  json::Value data = json::Value::object();
  data["now"] = formatZoned(now, deps_.timezone);
  data["timezone"] = zoneName(deps_.timezone);
  data["weekday"] = weekdayName(
      static_cast<int>(date::weekday(date::sys_days(zonedDate(now, deps_.timezone))).c_encoding()));
  return okTool("system_get_time", requestID, std::move(data));
}

toolResult toolRegistry::Execute(const Context& ctx, std::string_view name,
                                 const json::Value& args) const {
  std::string requestID = id("tool", deps_.clock);
  if (!Has(name)) {
    return failTool(name, requestID, kCodeUnknownTool,
                    "Tool ist nicht registriert: " + std::string(name));
  }
  if (name == "system_get_time") return systemGetTime(requestID);

  // The constructor has checked that every other catalogue name has its operation.
  auto op = operations_.find(std::string(name));
  static const json::Value kNoArguments = json::Value::object();
  return op->second(deps_, ctx, requestID, args.is_object() ? args : kNoArguments);
}

}  // namespace orvane
