#include "trace/trace_functions.h"

#include "core/strings.h"

namespace orvane {

namespace {

std::chrono::nanoseconds since(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

}  // namespace

void trace(trace::Logger* log, const Context& ctx, std::string_view component,
           std::string_view stage, std::string_view direction, const json::Value& data) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, direction, "info", &data, {}, std::chrono::nanoseconds(0));
}

void traceTimed(trace::Logger* log, const Context& ctx, std::string_view component,
                std::string_view stage, std::string_view direction, const json::Value& data,
                SteadyTime start) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, direction, "info", &data, {}, since(start));
}

void traceErr(trace::Logger* log, const Context& ctx, std::string_view component,
              std::string_view stage, const json::Value& data, std::string_view error,
              SteadyTime start) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, "output", "error", &data, error, since(start));
}

Context traceBackground(const Context& ctx) { return ctx.Detached(); }

json::Value debugStateSnapshot(const State& state) {
  json::Value documents = json::Value::array();
  for (const auto& d : state.Documents) {
    json::Value tags = json::Value::array();
    for (const auto& t : d.Tags) tags.push_back(t);
    documents.push_back(json::Value{{"id", d.ID},
                                    {"name", d.Name},
                                    {"mime", d.Mime},
                                    {"tags", std::move(tags)},
                                    {"chunkCount", d.ChunkCount},
                                    {"indexedAt", d.IndexedAt},
                                    {"createdAt", d.CreatedAt},
                                    {"textChars", runeCount(d.Text)}});
  }
  json::Value out = json::Value::object();
  out["tasks"] = json::toValue(state.Tasks);
  out["events"] = json::toValue(state.Events);
  out["reminders"] = json::toValue(state.Reminders);
  out["groceries"] = json::toValue(state.Groceries);
  out["recipes"] = json::toValue(state.Recipes);
  out["mealPlans"] = json::toValue(state.MealPlans);
  out["kanban"] = json::toValue(state.Kanban);
  out["documents"] = std::move(documents);
  out["chat"] = json::toValue(state.Chat);
  out["activity"] = json::toValue(state.Activity);
  return out;
}

}  // namespace orvane
