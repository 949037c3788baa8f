// Client overhead of one tool-calling exchange: encoding a request with the full tool catalogue
// (28 tools, about 25 KB), the HTTP round trip on loopback to a fake server that answers at
// once, and decoding the answer.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "fake-ollama/fake_ollama.h"
#include "llm/client.h"

namespace {

using namespace orvane;

// Returns 28 tools that differ only in name and in the description built from it; the parameter
// schema is the same for each. That makes the request large without modelling what the individual
// tools really take.
std::vector<llm::Tool> toolCatalogue() {
  // The array size is fixed at 28. A shorter list would leave null pointers at the end, which the
  // string concatenation below cannot take.
  static constexpr std::array<const char*, 28> kNames = {
      "get_current_time",    "list_events",    "create_event",      "update_event",
      "delete_event",        "list_reminders", "create_reminder",   "complete_reminder",
      "delete_reminder",     "list_tasks",     "create_task",       "update_task",
      "complete_task",       "delete_task",    "list_kanban_cards", "move_kanban_card",
      "create_kanban_card",  "list_groceries", "add_grocery_item",  "check_grocery_item",
      "remove_grocery_item", "list_recipes",   "create_recipe",     "list_meal_plan",
      "plan_meal",           "remove_meal",    "search_documents",  "resolve_time",
  };
  // Built once and embedded in every tool's properties, so a change to this schema counts 28 times
  // in the request size.
  const json::Value when = {
      {"type", "object"},
      {"description", "Symbolischer Zeitpunkt; der Server löst ihn auf."},
      {"properties",
       {{"day", {{"type", "string"}, {"description", "heute, morgen, übermorgen oder Wochentag"}}},
        {"date", {{"type", "string"}, {"description", "Datum im Format JJJJ-MM-TT"}}},
        {"time", {{"type", "string"}, {"description", "Uhrzeit im Format HH:MM"}}},
        {"offset_days", {{"type", "integer"}, {"description", "Tage ab heute"}}}}}};
  std::vector<llm::Tool> tools;
  for (const char* name : kNames) {
    json::Value properties = {
        {"id", {{"type", "string"}, {"description", "Kennung des Eintrags, falls bekannt"}}},
        {"title",
         {{"type", "string"},
          {"description", "Kurzer Titel in der Sprache des Nutzers, ohne Datum und Uhrzeit"}}},
        {"priority",
         {{"type", "string"},
          {"enum", {"low", "normal", "high"}},
          {"description", "Priorität; ohne Angabe normal"}}},
        {"when", when},
    };
    tools.push_back(llm::Tool{
        "function",
        {name,
         std::string("Werkzeug ") + name +
             ": liest oder ändert Haushaltsdaten; nur auf ausdrücklichen Wunsch aufrufen.",
         {{"type", "object"}, {"properties", properties}, {"required", {"title"}}}}});
  }
  return tools;
}

// Runs whole exchanges against a fake server that lives as long as one call of this function.
// Server, client, hook, catalogue and messages are set up before the loop, so only ChatWithTools
// is timed. The argument selects whether a trace hook is installed, which lets the two variants
// show the cost of encoding the traced data.
void BM_ChatWithTools(benchmark::State& state) {
  fake::FakeOptions options;
  options.models = {"qwen3:8b"};
  auto server = fake::FakeOllama::Start(options);
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  auto client = llm::Client::New((*server)->url(), "qwen3:8b", "auto");
  if (state.range(0) != 0) {
    // A hook that does what the trace logger does first: turn the data into text.
    client->SetTraceHook([](const Context&, std::string_view, std::string_view,
                            const std::optional<json::Value>& data, std::string_view,
                            std::chrono::nanoseconds) {
      // The encoded text is thrown away, so DoNotOptimize is what keeps the compiler from dropping
      // the work being measured.
      if (data) benchmark::DoNotOptimize(json::encodeValue(*data));
    });
  }
  const auto tools = toolCatalogue();
  // The system turn is 1,500 bytes of filler: its length matters here, not its wording.
  const std::vector<llm::Turn> messages = {
      {"system", std::string(1500, 's'), {}},
      {"user",
       "Setz Milch und Brot auf die Einkaufsliste und erinnere mich morgen um 8 daran.",
       {}},
  };
  const llm::GenerationOptions agent{16384, 700, 0};
  for (auto _ : state) {
    auto turn = client->ChatWithTools(Context::Background(), messages, tools, agent);
    // A failed exchange ends the loop, but the code after it still runs, so the server is stopped
    // on this path too.
    if (!turn) {
      state.SkipWithError(turn.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(turn->Content);
  }
  // Encoded once more outside the timed loop, to report how large the catalogue is.
  state.counters["tools_bytes"] = static_cast<double>(json::encode(tools).size());
  (*server)->Stop();
}
// Much of an exchange is spent waiting on the loopback socket, which the thread's CPU time would
// miss, hence real time. Ten repetitions are reported only as aggregates such as mean, median and
// standard deviation.
BENCHMARK(BM_ChatWithTools)
    ->ArgName("traced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The client's own work in one exchange without the network: building and encoding the request
// body, and decoding an answer with one tool call.
void BM_EncodeAndDecodeToolExchange(benchmark::State& state) {
  // Built outside the loop, so assigning the catalogue to a request is timed but constructing it
  // is not.
  const auto tools = toolCatalogue();
  const std::vector<llm::Turn> messages = {{"system", std::string(1500, 's'), {}},
                                           {"user", "Setz Milch auf die Einkaufsliste.", {}}};
  // The adjacent literals join into one JSON text without line breaks; each split falls between a
  // key's colon and its value.
  const std::string answer =
      R"({"model":"qwen3:8b","created_at":"2025-07-07T20:32:53.844124Z","message":{"role":)"
      R"("assistant","content":"","tool_calls":[{"id":"call_1","function":{"index":0,"name":)"
      R"("add_grocery_item","arguments":{"title":"Milch"}}}]},"done_reason":"stop","done":true})";
  for (auto _ : state) {
    // Request and response are fresh objects in each pass, so no pass decodes into fields left
    // from the one before.
    llm::chatRequest req;
    req.Model = "qwen3:8b";
    req.Messages = messages;
    req.Tools = tools;
    req.Options = {16384, 700, 0};
    std::string body = json::encode(req);
    benchmark::DoNotOptimize(body);
    llm::chatResponse decoded;
    auto status = json::decodeAll(answer, decoded);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(decoded);
  }
}
// Everything here runs on the benchmark's own thread without waiting, so the default CPU time fits
// and UseRealTime is not needed.
BENCHMARK(BM_EncodeAndDecodeToolExchange)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

// Expands to main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
