// Trace logger throughput: Record (through traceTimed, as every subsystem calls it) of a typical
// request-sized data object (about 2 KB of JSON with a nested body, headers and a secret to
// redact), from one thread and from eight threads sharing one logger, as concurrent requests do.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "trace/trace_functions.h"

namespace orvane {
namespace {

json::Value typicalData() {
  std::string message;
  while (message.size() < 1200) {
    message += "Bitte trag morgen um 9 Uhr den Zahnarzttermin für Mia ein und erinnere mich. ";
  }
  json::Value items = json::Value::array();
  for (int i = 0; i < 6; ++i) {
    items.push_back({{"id", "task_" + std::to_string(1000 + i)},
                     {"title", "Aufgabe Nummer " + std::to_string(i)},
                     {"done", i % 2 == 0}});
  }
  return {{"method", "POST"},
          {"path", "/api/ai/chat"},
          {"query", ""},
          {"headers",
           {{"Content-Type", "application/json"},
            {"Authorization", "Bearer 0123456789abcdef"},
            {"User-Agent", "Mozilla/5.0"}}},
          {"body", {{"message", message}, {"items", items}, {"limit", 20}}}};
}

tracing::Logger& sharedLogger() {
  static std::unique_ptr<tracing::Logger> log = [] {
    auto dir = std::filesystem::temp_directory_path() / "orvane-trace-bench";
    std::filesystem::remove_all(dir);
    tracing::Config cfg;
    cfg.Enabled = true;
    cfg.Dir = dir.string();
    return std::move(*tracing::Logger::New(cfg));
  }();
  return *log;
}

void BM_Record(benchmark::State& state) {
  tracing::Logger& log = sharedLogger();
  const json::Value data = typicalData();
  const Context ctx = Context::Background().WithTrace(tracing::NewTraceID("http"));
  if (state.thread_index() == 0) {
    state.counters["line_bytes"] =
        static_cast<double>(json::encodeValue(log.Sanitize(data)).size());
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    traceTimed(&log, ctx, "http", "request", tracing::Direction::Input, data, started);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvane
