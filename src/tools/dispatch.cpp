#include "core/ids.h"
#include "tools/operations.h"
#include "tools/registry.h"

namespace orvane {

ToolOperationTable builtinToolOperations() {
  ToolOperationTable table;
  registerCalendarTools(table);
  registerReminderTools(table);
  registerTaskTools(table);
  registerKanbanTools(table);
  registerGroceryTools(table);
  registerRecipeTools(table);
  registerMealPlanTools(table);
  registerRagTools(table);
  return table;
}

toolResult storeFailure(std::string_view name, const std::string& requestID, const Error& error) {
  return failTool(name, requestID, kCodeStoreError, error.message);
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
