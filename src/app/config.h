// The whole configuration, read once from the environment at start-up, and the generation
// settings record `contextConfig` with its three views.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.h"
#include "llm/wire.h"
#include "trace/logger.h"

namespace orvane {

// Generation settings and token budgets; fixed after start-up.
struct contextConfig {
  std::int64_t NumCtx = 16384;
  std::int64_t NumPredict = 1200;
  double Temperature = 0.15;
  std::int64_t PlannerNumCtx = 8192;
  std::int64_t PlannerNumPredict = 700;
  double PlannerTemperature = 0;
  std::int64_t AgentNumCtx = 16384;
  std::int64_t AgentNumPredict = 700;
  double AgentTemperature = 0;
  std::int64_t AgentMaxSteps = 6;
  std::int64_t HistoryTokens = 3200;
  std::int64_t PlannerHistoryTokens = 1800;
  std::int64_t StateTokens = 3200;
  std::int64_t RAGTokens = 4200;
};

constexpr auto jsonFields(const contextConfig*) {
  using json::field;
  using C = contextConfig;
  return std::make_tuple(
      field("numCtx", &C::NumCtx), field("numPredict", &C::NumPredict),
      field("temperature", &C::Temperature), field("plannerNumCtx", &C::PlannerNumCtx),
      field("plannerNumPredict", &C::PlannerNumPredict),
      field("plannerTemperature", &C::PlannerTemperature), field("agentNumCtx", &C::AgentNumCtx),
      field("agentNumPredict", &C::AgentNumPredict),
      field("agentTemperature", &C::AgentTemperature), field("agentMaxSteps", &C::AgentMaxSteps),
      field("historyTokens", &C::HistoryTokens),
      field("plannerHistoryTokens", &C::PlannerHistoryTokens),
      field("stateTokens", &C::StateTokens), field("ragTokens", &C::RAGTokens));
}

// The three views of the settings: context size, prediction limit and temperature of one kind
// of request.
llm::GenerationOptions chatOptions(const contextConfig& c);
llm::GenerationOptions plannerOptions(const contextConfig& c);
llm::GenerationOptions agentOptions(const contextConfig& c);

// Defaults with the generation, step and budget variables applied; steps clamped to 2..12.
contextConfig readContextConfig();

// Everything start-up reads from the environment.
struct AppConfig {
  std::string addr;                          // ORVANE_ADDR / VELORAN_ADDR
  std::int64_t http_max_connections = 4096;  // ORVANE_HTTP_MAX_CONNECTIONS
  std::int64_t http_max_per_client = 512;    // ORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT
  // ORVANE_HTTP_ANSWER_TIMEOUT: the time a request's answer has once the request is read (a
  // duration such as "180s"; invalid or non-positive keeps the default). Past it the
  // connection is closed; the chat command ends its own run before it, so its answer still
  // reaches the client.
  std::chrono::seconds http_answer_timeout{180};
  std::int64_t http_io_threads = 0;   // ORVANE_HTTP_IO_THREADS (0: one per usable CPU)
  std::int64_t http_memory_mb = 192;  // ORVANE_HTTP_MEMORY_MB: bodies and answers in flight
  // The other connection deadlines in seconds (ORVANE_HTTP_HEADER_TIMEOUT, _READ_TIMEOUT,
  // _IDLE_TIMEOUT).
  std::int64_t http_header_timeout = 5, http_read_timeout = 60, http_idle_timeout = 90;
  std::string data_path;     // ORVANE_DATA / VELORAN_DATA
  std::string rag_path;      // ORVANE_RAG_DATA
  std::string backup_dir;    // ORVANE_BACKUP_DIR; empty: "backups" beside the state file
  std::string backup_keep;   // ORVANE_BACKUP_KEEP as written ("7d,4w")
  std::string ollama_url;    // OLLAMA_URL
  std::string ollama_model;  // OLLAMA_MODEL
  std::string embed_model;   // OLLAMA_EMBED_MODEL
  std::string wake_word;     // ORVANE_WAKE_WORD, trimmed
  std::string timezone;      // ORVANE_TIMEZONE / TZ, trimmed
  contextConfig context;

  // Trace logger (ORVANE_DEBUG_*)
#pragma GCC diagnostic push
  // GCC 12 warns falsely about the members a designated initializer leaves to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  tracing::Config debug{.Enabled = true};
#pragma GCC diagnostic pop

  // Voice
  std::string ffmpeg_bin, whisper_bin, whisper_model, voice_language, piper_bin, piper_model;

  // Request admission: origins whose pages may write and extra Host names, both
  // comma-separated lists as written (ORVANE_ALLOWED_ORIGINS, ORVANE_ALLOWED_HOSTS; empty).
  std::string allowed_origins, allowed_hosts;

  // Push of due reminders: the receiver's URL (empty: off) and its form, "ntfy" or "json"
  // (ORVANE_NOTIFY_URL, ORVANE_NOTIFY_FORMAT), both trimmed.
  std::string notify_url, notify_format;

  // Loop periods as written (parsed at start-up; invalid or non-positive switches a loop off).
  std::string scout_interval, automation_interval, kanban_interval;
  // Subscribed calendars: "name=url" pairs (ORVANE_ICS_SUBSCRIPTIONS) and how often they are
  // fetched again (ORVANE_ICS_REFRESH, default 6h).
  std::string ics_subscriptions;
  std::string ics_refresh;
};

AppConfig readAppConfig();

// The parsed loop period, or nullopt when the loop is off.
std::optional<std::chrono::nanoseconds> loopPeriod(const std::string& text);

}  // namespace orvane
