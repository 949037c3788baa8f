/*
 * Passes trace records on to a logger with fixed levels and durations, and builds a digest of the
 * state in which documents show a character count instead of their text. The wrappers differ in
 * whether they take a finished value or a callback that writes one, and in whether they measure
 * time. The digest exists as a value tree and as a streamed form. The tree walks the fields
 * generically while the streamed form lists them by hand, so a new field of State or Document must
 * be added by hand to the streamed one to keep both equal.
 */
#include "trace/trace_functions.h"

#include <type_traits>
#include <vector>

#include "core/strings.h"

namespace orvane {

namespace {

// Uses the steady clock, so setting the system time does not distort a duration. start must come
// from the same clock.
std::chrono::nanoseconds since(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

}  // namespace

void trace(tracing::Logger* log, const Context& ctx, std::string_view component,
           std::string_view stage, tracing::Direction direction, const json::Value& data) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, direction, tracing::Level::Info, &data, {},
              std::chrono::nanoseconds(0));
}

void traceTimed(tracing::Logger* log, const Context& ctx, std::string_view component,
                std::string_view stage, tracing::Direction direction, const json::Value& data,
                SteadyTime start) {
  if (log == nullptr) return;
  // The duration is computed as an argument, before Record runs, so the time spent on writing the
  // record is not part of it.
  log->Record(ctx, component, stage, direction, tracing::Level::Info, &data, {}, since(start));
}

void traceErr(tracing::Logger* log, const Context& ctx, std::string_view component,
              std::string_view stage, const json::Value& data, std::string_view error,
              SteadyTime start) {
  if (log == nullptr) return;
  log->Record(ctx, component, stage, tracing::Direction::Output, tracing::Level::Error, &data,
              error, since(start));
}

void traceWith(tracing::Logger* log, const Context& ctx, std::string_view component,
               std::string_view stage, tracing::Direction direction,
               const tracing::Logger::DataWriter& write_data) {
  // Returning here means write_data never runs, which spares the caller the cost of producing the
  // data.
  if (log == nullptr) return;
  log->RecordWith(ctx, component, stage, direction, tracing::Level::Info, write_data, {},
                  std::chrono::nanoseconds(0));
}

void traceTimedWith(tracing::Logger* log, const Context& ctx, std::string_view component,
                    std::string_view stage, tracing::Direction direction,
                    const tracing::Logger::DataWriter& write_data, SteadyTime start) {
  if (log == nullptr) return;
  log->RecordWith(ctx, component, stage, direction, tracing::Level::Info, write_data, {},
                  since(start));
}

Context traceBackground(const Context& ctx) { return ctx.Detached(); }

namespace {

// A document of the digest: small, and built as a generic value so that its strings keep the
// form they have in debugStateSnapshot.
json::Value documentDigest(const Document& d) {
  // Created as an array up front, so a document without tags still shows an empty list.
  json::Value tags = json::Value::array();
  for (const auto& t : d.Tags) tags.push_back(t);
  return json::Value{{"id", d.ID},
                     {"name", d.Name},
                     {"mime", d.Mime},
                     {"tags", std::move(tags)},
                     {"chunkCount", d.ChunkCount},
                     {"indexedAt", d.IndexedAt},
                     {"createdAt", d.CreatedAt},
                     {"textChars", runeCount(d.Text)}};
}

}  // namespace

json::Value debugStateSnapshot(const State& state) {
  json::Value out = json::Value::object();
  json::forEachField(state, [&](std::string_view key, const auto& list) {
    using List = std::decay_t<decltype(list)>;
    // The branch is chosen at compile time for each list type. Only documents need a Text member;
    // with a plain if, this code would have to compile for the other record types too.
    if constexpr (std::is_same_v<List, CowList<Document>>) {
      // Documents carry their size instead of their text, and every key (no omission).
      json::Value documents = json::Value::array();
      for (const auto& d : list) {
        json::Value entry = json::Value::object();
        json::forEachField(d, [&](std::string_view k, const auto& member) {
          // Left out before conversion, so a long text is never copied into the tree.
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

void writeDebugStateSnapshot(json::Writer& w, const State& state) {
  w.beginObject();
  w.key("tasks");
  // Lists other than the documents go straight from their records to the writer, without a value
  // tree in between.
  json::write(w, state.Tasks);
  w.key("events");
  json::write(w, state.Events);
  w.key("reminders");
  json::write(w, state.Reminders);
  w.key("groceries");
  json::write(w, state.Groceries);
  w.key("recipes");
  json::write(w, state.Recipes);
  w.key("mealPlans");
  json::write(w, state.MealPlans);
  w.key("kanban");
  json::write(w, state.Kanban);
  w.key("documents");
  w.beginArray();
  // One small value is built per document and dropped once written, so memory use does not grow
  // with the number of documents.
  for (const auto& d : state.Documents) w.value(documentDigest(d));
  w.endArray();
  w.key("chat");
  json::write(w, state.Chat);
  w.key("activity");
  json::write(w, state.Activity);
  w.endObject();
}

}  // namespace orvane
