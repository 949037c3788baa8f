/*
 * Reads the whole configuration from environment variables into plain records. Most settings start
 * from the default in the record or in the call and are replaced when their variable gives a
 * usable value, so a bad number does not stop the start-up. The model settings form three groups,
 * for chat, planner and agent, which the functions at the top turn into generation options. Loop
 * intervals stay text here and become periods through loopPeriod.
 */
#include "app/config.h"

#include <algorithm>

#include "core/duration.h"
#include "core/env.h"
#include "core/strings.h"

namespace orvane {

// The values are matched by position: context size, prediction limit, temperature. The two
// functions below use the same order, and a change to the order of the fields in GenerationOptions
// would have to be made in all three.
llm::GenerationOptions chatOptions(const contextConfig& c) {
  return {c.NumCtx, c.NumPredict, c.Temperature};
}
llm::GenerationOptions plannerOptions(const contextConfig& c) {
  return {c.PlannerNumCtx, c.PlannerNumPredict, c.PlannerTemperature};
}
llm::GenerationOptions agentOptions(const contextConfig& c) {
  return {c.AgentNumCtx, c.AgentNumPredict, c.AgentTemperature};
}

// Each field is passed as its own fallback, so the defaults live only in contextConfig.
contextConfig readContextConfig() {
  contextConfig c;
  c.NumCtx = envInt("OLLAMA_NUM_CTX", c.NumCtx);
  c.NumPredict = envInt("OLLAMA_NUM_PREDICT", c.NumPredict);
  c.Temperature = envFloat("OLLAMA_TEMPERATURE", c.Temperature);
  c.PlannerNumCtx = envInt("OLLAMA_PLANNER_NUM_CTX", c.PlannerNumCtx);
  c.PlannerNumPredict = envInt("OLLAMA_PLANNER_NUM_PREDICT", c.PlannerNumPredict);
  c.PlannerTemperature = envFloat("OLLAMA_PLANNER_TEMPERATURE", c.PlannerTemperature);
  c.AgentNumCtx = envInt("OLLAMA_AGENT_NUM_CTX", c.AgentNumCtx);
  c.AgentNumPredict = envInt("OLLAMA_AGENT_NUM_PREDICT", c.AgentNumPredict);
  c.AgentTemperature = envFloat("OLLAMA_AGENT_TEMPERATURE", c.AgentTemperature);
  // Held between 2 and 12: a setting of 1 becomes 2, and 50 becomes 12. The explicit type is
  // needed because clamp takes its three arguments as one type, and the plain literals are int.
  c.AgentMaxSteps =
      std::clamp<std::int64_t>(envInt("ORVANE_AGENT_MAX_STEPS", c.AgentMaxSteps), 2, 12);
  c.HistoryTokens = envInt("ORVANE_HISTORY_TOKENS", c.HistoryTokens);
  c.PlannerHistoryTokens = envInt("ORVANE_PLANNER_HISTORY_TOKENS", c.PlannerHistoryTokens);
  c.StateTokens = envInt("ORVANE_STATE_TOKENS", c.StateTokens);
  c.RAGTokens = envInt("ORVANE_RAG_TOKENS", c.RAGTokens);
  return c;
}

AppConfig readAppConfig() {
  AppConfig c;
  c.addr = envEither("ORVANE_ADDR", "VELORAN_ADDR", ":8080");
  // envInt keeps the default for zero, negative and unreadable values.
  c.http_max_connections = envInt("ORVANE_HTTP_MAX_CONNECTIONS", c.http_max_connections);
  c.http_max_per_client = envInt("ORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT", c.http_max_per_client);
  // Periods under one second are refused because the cast below drops fractions: 1.5 seconds
  // becomes 1, but half a second would become 0. An unreadable, zero or negative value also leaves
  // the default in place.
  if (auto answer = loopPeriod(env("ORVANE_HTTP_ANSWER_TIMEOUT", "180s"));
      answer && *answer >= std::chrono::seconds(1)) {
    c.http_answer_timeout = std::chrono::duration_cast<std::chrono::seconds>(*answer);
  }
  c.http_io_threads = envInt("ORVANE_HTTP_IO_THREADS", c.http_io_threads);
  c.http_memory_mb = envInt("ORVANE_HTTP_MEMORY_MB", c.http_memory_mb);
  c.http_header_timeout = envInt("ORVANE_HTTP_HEADER_TIMEOUT", c.http_header_timeout);
  c.http_read_timeout = envInt("ORVANE_HTTP_READ_TIMEOUT", c.http_read_timeout);
  c.http_idle_timeout = envInt("ORVANE_HTTP_IDLE_TIMEOUT", c.http_idle_timeout);
  c.data_path = envEither("ORVANE_DATA", "VELORAN_DATA", "./data/store.json");
  c.rag_path = env("ORVANE_RAG_DATA", "./data/rag.json");
  c.backup_dir = env("ORVANE_BACKUP_DIR", "");
  c.backup_keep = env("ORVANE_BACKUP_KEEP", "7d,4w");
  c.ollama_url = env("OLLAMA_URL", "http://127.0.0.1:11434");
  c.ollama_model = env("OLLAMA_MODEL", "auto");
  c.embed_model = env("OLLAMA_EMBED_MODEL", "auto");
  // Trimmed so that stray blanks in the environment do not become part of the wake word.
  c.wake_word = std::string(trimSpace(env("ORVANE_WAKE_WORD", "orvane")));
  c.timezone = std::string(trimSpace(envEither("ORVANE_TIMEZONE", "TZ", "Europe/Berlin")));
  c.context = readContextConfig();

  // The size limit is set in megabytes and stored in bytes: the default of 25 becomes 25 * 1048576
  // = 26214400.
  c.debug = tracing::Config{.Enabled = envBool("ORVANE_DEBUG_TRACE", true),
                            .Dir = env("ORVANE_DEBUG_DIR", "./data/debug"),
                            .MaxBytes = envInt("ORVANE_DEBUG_MAX_MB", 25) * 1048576,
                            .KeepFiles = envInt("ORVANE_DEBUG_KEEP_FILES", 4),
                            .MaxString = envInt("ORVANE_DEBUG_MAX_STRING", 24000),
                            .LogHTTPState = envBool("ORVANE_DEBUG_HTTP_STATE", false)};

  c.ffmpeg_bin = env("VOICE_FFMPEG_BIN", "ffmpeg");
  c.whisper_bin = env("VOICE_WHISPER_BIN", "whisper-cli");
  c.whisper_model = env("VOICE_WHISPER_MODEL", "./models/ggml-small.bin");
  c.voice_language = env("VOICE_LANGUAGE", "de");
  c.piper_bin = env("VOICE_PIPER_BIN", "piper");
  c.piper_model = env("VOICE_PIPER_MODEL", "./models/de_DE-brannor-medium.onnx");

  c.allowed_origins = env("ORVANE_ALLOWED_ORIGINS", "");
  c.allowed_hosts = env("ORVANE_ALLOWED_HOSTS", "");

  // Trimming makes a value of blanks alone count as empty, and an empty address means that no push
  // is set up.
  c.notify_url = std::string(trimSpace(env("ORVANE_NOTIFY_URL", "")));
  c.notify_format = std::string(trimSpace(env("ORVANE_NOTIFY_FORMAT", "ntfy")));

  c.scout_interval = env("TASK_SCOUT_INTERVAL", "2m");
  c.automation_interval = env("HOME_AUTOMATION_INTERVAL", "1m");
  c.kanban_interval = env("KANBAN_AI_INTERVAL", "5m");
  c.ics_subscriptions = env("ORVANE_ICS_SUBSCRIPTIONS", "");
  c.ics_refresh = env("ORVANE_ICS_REFRESH", "6h");
  return c;
}

// Gives a period only for a readable duration above zero. "2m" yields two minutes, while "0s", a
// negative duration or unreadable text yields nullopt, so a caller must handle the empty case and
// can never get a period that would make a loop spin.
std::optional<std::chrono::nanoseconds> loopPeriod(const std::string& text) {
  auto d = parseDuration(text);
  if (!d || d->count() <= 0) return std::nullopt;
  return d;
}

}  // namespace orvane
