#include "trace/trace_functions.h"

#include <type_traits>
#include <vector>

#include "core/strings.h"

namespace orvane {

namespace {

std::chrono::nanoseconds since(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

}  // namespace

void trace(tracing::Logger* log, const Context& ctx, std::string_view component,
           std::string_view stage, tracing::Direction direction, const json::Value& data) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, direction, tracing::Level::Info, &data, {}, std::chrono::nanoseconds(0));
}

void traceTimed(tracing::Logger* log, const Context& ctx, std::string_view component,
                std::string_view stage, tracing::Direction direction, const json::Value& data,
                SteadyTime start) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, direction, tracing::Level::Info, &data, {}, since(start));
}

void traceErr(tracing::Logger* log, const Context& ctx, std::string_view component,
              std::string_view stage, const json::Value& data, std::string_view error,
              SteadyTime start) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, tracing::Direction::Output, tracing::Level::Error, &data, error, since(start));
}

Context traceBackground(const Context& ctx) { return ctx.Detached(); }

json::Value debugStateSnapshot(const State& state) {
  json::Value out = json::Value::object();
  json::forEachField(state, [&](std::string_view key, const auto& list) {
    using List = std::decay_t<decltype(list)>;
    if constexpr (std::is_same_v<List, std::vector<Document>>) {
      // Documents carry their size instead of their text, and every key (no omission).
      json::Value documents = json::Value::array();
      for (const auto& d : list) {
        json::Value entry = json::Value::object();
        json::forEachField(d, [&](std::string_view k, const auto& member) {
          if (k != "text") entry[std::string(k)] = json::toValue(member);
        });
        entry["textChars"] = runeCount(d.Text);
        documents.push_back(std::move(entry));
      }
      out[std::string(key)] = std::move(documents);
    } else {
      out[std::string(key)] = json::toValue(list);
    }
  });
  return out;
}

}  // namespace orvane
