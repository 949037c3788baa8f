/*
 * Serves the stored trace as two kinds of download and deletes it on request. A download handler
 * checks that tracing is on and settles the event limit before it returns, while the event bytes
 * are produced later, when the response's stream function is called with a writer. For the JSON
 * document the events are selected first and the manifest is built from that selection, so its
 * event count matches the list that follows it. The JSONL download hands the writer straight to
 * the logger. Since streaming outlives the handler call, the stream functions hold what they need
 * themselves and refer to none of the handler's locals.
 */
#include "app/debug_handlers.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/query.h"
#include "core/timeutil.h"
#include "llm/client.h"
#include "rag/index.h"
#include "store/store.h"
#include "tools/registry.h"
#include "trace/event_reader.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::string_view kDisabled = "Debug tracing ist deaktiviert";
constexpr std::string_view kExportSchema = "orvane.debug.export.v2";

struct LimitRule {
  int max;       // the largest limit used as given
  int fallback;  // used for anything outside 1..max
};
constexpr LimitRule kExportLimit{50000, 5000};
constexpr LimitRule kJSONLLimit{100000, 10000};

// "limit" as a base-10 integer with an optional sign; missing, malformed and out-of-range
// values give the fallback.
int exportLimit(const http::Request& req, LimitRule rule) {
  std::string text = queryValue(req.query, "limit");
  std::string_view digits = text;
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed by hand. A lone
  // "+" is left in place and then fails to parse.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text has to be consumed: "100x" yields 100 but stops before the end, and a number
  // too large for 64 bits reports an error. Both give the fallback.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return rule.fallback;
  }
  // Out-of-range values are not clamped to the maximum: with kExportLimit, 50000 is used as given,
  // while 50001 and 0 both become 5000. The range test comes before the cast, so the value fits an
  // int.
  return n >= 1 && n <= rule.max ? static_cast<int>(n) : rule.fallback;
}

// The process's local time as YYYYMMDD-HHMMSS, for attachment names.
std::string fileStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, so requests running at the same time do not share the
  // static buffer of localtime.
  localtime_r(&now, &local);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The null test comes first, and a handler that gets past this check may dereference app.debug.
bool traceOff(const App& app) { return !app.debug || !app.debug->Enabled(); }

// Collects streamed output into pieces of about 64 KiB, so that a hundred thousand small events
// do not become as many chunks on the wire. After the client has gone, everything is dropped.
class PieceWriter {
 public:
  explicit PieceWriter(const http::BodyWriter& write) : write_(write) { buffer_.reserve(kPiece); }

  // Returns false once a write has failed, so a caller can stop early. The size is tested after
  // the bytes are added, so a piece can exceed kPiece: 65,000 bytes held plus an event of 2,000 go
  // out as one piece of 67,000.
  bool append(std::string_view bytes) {
    if (!alive_) return false;
    buffer_.append(bytes);
    if (buffer_.size() >= kPiece) flush();
    return alive_;
  }

  // Empties the buffer even when the write failed, so nothing piles up for a lost client. No
  // destructor does this, so the user must flush at the end or the last partial piece is lost.
  bool flush() {
    if (alive_ && !buffer_.empty()) alive_ = write_(buffer_);
    buffer_.clear();
    return alive_;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  // Held by reference: the writer has to outlive this object, as it does in writeExport, where
  // both live within one call.
  const http::BodyWriter& write_;
  std::string buffer_;
  bool alive_ = true;
};

// Needs a non-null app.debug, so callers test traceOff first. Keys are written in alphabetical
// order by hand, in the order of the calls; a new key has to be put in its place.
std::string manifestJSON(App& app, std::size_t events) {
  // One copy of the state feeds both home_state and the counts in state_summary, so the two agree
  // even if the store changes meanwhile.
  const State state = *app.db->Snapshot();
  llm::Status status = app.ai->Status();
  json::Value runtime = debugRuntimeState(app);

  std::string out;
  json::Writer w(out, json::Indent::Pretty);
  w.beginObject();
  w.key("agent");
  w.beginObject();
  w.key("max_steps");
  w.integer(app.context.AgentMaxSteps);
  w.key("mode");
  w.string("native-tools");
  w.key("tools");
  json::write(w, app.tools->Names());
  w.endObject();
  w.key("context");
  json::write(w, app.context);
  w.key("debug");
  json::write(w, app.debug->config());
  w.key("events");
  w.integer(static_cast<std::int64_t>(events));
  w.key("generated_at");
  w.string(formatRFC3339(SysTime(app.clock->Now().time_since_epoch()), app.timezone));
  w.key("home_state");
  w.value(debugStateSnapshot(state));
  w.key("ollama");
  json::write(w, status);
  w.key("rag_chunks");
  w.integer(static_cast<std::int64_t>(app.rag->Count()));
  w.key("runtime");
  w.value(runtime);
  w.key("schema");
  w.string(kExportSchema);
  w.key("state_summary");
  w.beginObject();
  auto count = [&](std::string_view key, std::size_t n) {
    w.key(key);
    w.integer(static_cast<std::int64_t>(n));
  };
  count("events", state.Events.size());
  count("tasks", state.Tasks.size());
  count("reminders", state.Reminders.size());
  count("groceries", state.Groceries.size());
  count("recipes", state.Recipes.size());
  count("meal_plans", state.MealPlans.size());
  count("kanban", state.Kanban.size());
  count("documents", state.Documents.size());
  count("chat_turns", state.Chat.size());
  w.endObject();
  w.key("timezone");
  w.string(app.timezoneName);
  w.endObject();
  return out;
}

// The export document, written as it goes: the manifest indented under "manifest", then each
// event on its own line exactly as stored.
void writeExport(const std::string& manifest, const tracing::EventSelection& events,
                 const http::BodyWriter& write) {
  PieceWriter out(write);
  out.append("{\n  \"manifest\": ");
  // The encoded manifest holds no raw newline inside its strings, so every newline starts a
  // line of its own and gets the two blanks of the enclosing object.
  std::string_view rest = manifest;
  // Each newline is sent with the line it ends, followed by the two blanks for the next line. The
  // text after the last newline is left over for the append behind the loop, which also covers a
  // manifest without newlines.
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    out.append(rest.substr(0, nl + 1));
    out.append("  ");
    rest.remove_prefix(nl + 1);
  }
  out.append(rest);
  out.append(",\n  \"events\": [\n");
  // The comma goes before each event but the first, so the list has no trailing comma, and an
  // empty selection still gives a valid empty array.
  bool first = true;
  bool sent = events.forEach([&](std::string_view line) {
    if (!first) out.append(",\n");
    first = false;
    out.append("    ");
    return out.append(line);
  });
  // After an incomplete pass the closing brackets are left out, so a cut-off download does not
  // parse as a complete document.
  if (!sent) return;
  out.append("\n  ]\n}\n");
  out.flush();
}

}  // namespace

json::Value debugRuntimeState(const App& app) {
  json::Value out = json::Value::object();
  out["pending_command"] = app.memory.pendingCommandValue();
  out["recent_mutation"] = app.memory.recentMutationValue();
  return out;
}

http::Response handleDebugExport(App& app, const http::Request& req) {
  if (traceOff(app)) return http::Response::Text(404, kDisabled);
  // Shared pointers, because the stream function copies them and keeps the selection and the
  // manifest alive after this handler has returned.
  auto events = std::make_shared<tracing::EventSelection>(
      tracing::EventSelection::Select(*app.debug, exportLimit(req, kExportLimit)));
  auto manifest = std::make_shared<std::string>(manifestJSON(app, events->size()));

  http::Response resp;
  resp.status = 200;
  resp.content_type = "application/json; charset=utf-8";
  resp.headers.emplace_back("Content-Disposition",
                            fmt::format("attachment; filename=orvane-debug-{}.json", fileStamp()));
  resp.stream = [manifest, events](const http::BodyWriter& write) {
    writeExport(*manifest, *events, write);
  };
  return resp;
}

http::Response handleDebugExportJSONL(App& app, const http::Request& req) {
  if (traceOff(app)) return http::Response::Text(404, kDisabled);
  // Read out now as a plain int, so the stream function does not depend on the request.
  int limit = exportLimit(req, kJSONLLimit);
  http::Response resp;
  resp.status = 200;
  resp.content_type = "application/x-ndjson";
  resp.headers.emplace_back("Content-Disposition",
                            fmt::format("attachment; filename=orvane-debug-{}.jsonl", fileStamp()));
  // A borrowed pointer: the logger must stay alive until the last answer streaming from it has
  // ended.
  tracing::Logger* log = app.debug.get();
  // A failed write means the client has gone; the answer simply ends.
  resp.stream = [log, limit](const http::BodyWriter& write) {
    (void)log->WriteJSONL(write, limit);
  };
  return resp;
}

http::Response handleDebugClear(App& app) {
  if (traceOff(app)) return http::Response::Text(404, kDisabled);
  auto cleared = app.debug->Clear();
  if (!cleared) return http::Response::Text(500, cleared.error().message);
  return http::Response::Ok();
}

// The route functions hold app by reference, so it must outlive the routes.
std::vector<http::Route> debugRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(
      http::Route{http::Method::Get, "/api/debug/export",
                  [&app](const http::Request& req) { return handleDebugExport(app, req); }});
  routes.push_back(
      http::Route{http::Method::Get, "/api/debug/export.jsonl",
                  [&app](const http::Request& req) { return handleDebugExportJSONL(app, req); }});
  routes.push_back(http::Route{http::Method::Delete, "/api/debug",
                               [&app](const http::Request&) { return handleDebugClear(app); }});
  return routes;
}

}  // namespace orvane
