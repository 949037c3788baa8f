/*
 * Turns a tool name and its JSON arguments into a tool result. Execute makes the request id,
 * refuses unknown names, answers the time question itself and sends other names through the
 * operations table; object arguments are first coerced to the tool's schema and checked for
 * overlong texts. The save helpers serve the opposite direction: operations call them to write to
 * the store, and a failed save becomes an error result.
 */
#include <fmt/format.h>

#include "core/ids.h"
#include "core/strings.h"
#include "tools/operations.h"
#include "tools/registry.h"
#include "tools/schema.h"

namespace orvane {

namespace {

// The first text member over its bound, as the tool's error message; none when all fit. A
// runaway model sends megabytes of title; no tool stores or echoes that.
std::optional<std::string> overlongText(const json::Value& args) {
  // Shared by the top-level object and each ingredient, so both obey the same bounds. Absent or
  // non-text members pass, and a text exactly at its bound still fits.
  auto check = [](const json::Value& object) -> std::optional<std::string> {
    for (const TextBound& bound : kTextBounds) {
      auto it = object.find(std::string(bound.member));
      if (it == object.end() || !it->is_string()) continue;
      if (runeCount(it->get_ref<const std::string&>()) > bound.maxChars) {
        return fmt::format("{} zu lang: höchstens {} Zeichen", bound.member, bound.maxChars);
      }
    }
    return std::nullopt;
  };
  if (auto found = check(args)) return found;
  // The check above does not descend into arrays, so nested texts are walked here; the prefix
  // tells the model that the fault lies in an ingredient and not in a top-level member.
  if (auto it = args.find("ingredients"); it != args.end() && it->is_array()) {
    for (const json::Value& ingredient : *it) {
      if (!ingredient.is_object()) continue;
      if (auto found = check(ingredient)) return "ingredients: " + *found;
    }
  }
  if (auto it = args.find("steps"); it != args.end() && it->is_array()) {
    for (const json::Value& step : *it) {
      if (step.is_string() && runeCount(step.get_ref<const std::string&>()) > kMaxStepChars) {
        return fmt::format("steps zu lang: höchstens {} Zeichen je Schritt", kMaxStepChars);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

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
  // The callback returns ok() whatever the change did, so an error in saved comes from Update
  // itself. A change cannot refuse; callers make their checks before they get here.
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
  // The date is taken in the household zone before the weekday, since the two can differ from UTC:
  // Sunday 23:30 UTC is already Monday one hour further east. c_encoding counts from Sunday as 0,
  // so that Monday is passed as 1.
  data["weekday"] = weekdayName(
      static_cast<int>(date::weekday(date::sys_days(zonedDate(now, deps_.timezone))).c_encoding()));
  return okTool("system_get_time", requestID, std::move(data));
}

toolResult toolRegistry::Execute(const Context& ctx, std::string_view name,
                                 const json::Value& args) const {
  // Made before any check, so that refusals carry a request id too.
  std::string requestID = id("tool", deps_.clock);
  // Must come first: the table lookup and parameters_.at below rely on a known name.
  if (!Has(name)) {
    return failTool(name, requestID, kCodeUnknownTool,
                    "Tool ist nicht registriert: " + std::string(name));
  }
  if (name == "system_get_time") return systemGetTime(requestID);

  // The constructor has checked that every other catalogue name has its operation.
  auto op = operations_.find(std::string(name));
  // Arguments that are no object, such as null or an array, count as an empty object; the
  // operation then reports what it misses.
  if (!args.is_object()) return op->second(deps_, ctx, requestID, json::Value::object());
  // Coercion comes before the length check, so the check sees the very values the operation will
  // receive.
  json::Value typed = schema::coerceArguments(*parameters_.at(std::string(name)), args);
  if (auto overlong = overlongText(typed)) {
    return failTool(name, requestID, kCodeInvalidArguments, *overlong);
  }
  return op->second(deps_, ctx, requestID, typed);
}

}  // namespace orvane
