// The application record: owns every long-lived component, built once at start-up in the
// order the start-up sequence gives and never replaced. Handlers, tools and background jobs
// reach the components through it.
//
// Thread-safety: all fields are written during start-up only and read-only afterwards; each
// component guards its own state (the store its read-write lock, ...). The job mutexes
// serialise the chat command and admit one scout and one kanban run at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "automation/home_automation.h"
#include "automation/loop.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/timeutil.h"
#include "llm/client.h"
#include "rag/index.h"
#include "rag/ingest.h"
#include "store/store.h"
#include "tools/registry.h"
#include "trace/logger.h"
#include "voice/pipeline.h"
#include "voice/status_cache.h"

namespace orvane {

struct App {
  AppConfig config;

  std::unique_ptr<Store> db;
  std::unique_ptr<llm::Client> ai;
  std::unique_ptr<rag::Index> rag;
  std::unique_ptr<rag::DocumentPipeline> documents;  // upload, index and search of documents
  voice::Pipeline voice;
  // The voice status of the state and health answers, looked up at most every few seconds.
  voice::StatusCache voiceStatus{voice};
  std::string wakeWord;
  Zone timezone = nullptr;
  std::string timezoneName;
  contextConfig context;
  const Clock* clock = &Clock::System();

  std::mutex scoutMu;
  std::mutex kanbanMu;
  std::mutex commandMu;

  std::unique_ptr<toolRegistry> tools;

  // Never null after start-up: a disabled logger stands in when the trace cannot be opened.
  std::unique_ptr<trace::Logger> debug;

  // The last encoded state for GET "/api/state", reused while the store version is unchanged.
  struct EncodedState {
    std::mutex mu;
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> json;  // guarded by mu
  } encodedState;

  // The last answer of GET "/api/health" with the parts it was made from that change at run
  // time; reused while they are the same.
  struct EncodedHealth {
    std::mutex mu;
    std::string inputs;                       // guarded by mu
    std::shared_ptr<const std::string> body;  // guarded by mu
  } encodedHealth;

  // The background loops; they run for the life of the process.
  std::vector<std::unique_ptr<PeriodicLoop>> loops;

  AutomationDeps automationDeps() { return AutomationDeps{*db, debug.get(), timezone, *clock}; }

  // One home-automation run in the background after an entity change; keeps the trace id of
  // ctx, not its deadline.
  void startAutomation(const Context& ctx, const std::string& reason);
  // Embeds texts through the LLM client, as the vector index stores them (single precision).
  Result<std::vector<std::vector<float>>> embed(const Context& ctx,
                                                const std::vector<std::string>& texts);

  // The log writers of the application (one Update each, failures ignored).
  void activity(const std::string& kind, const std::string& message);
};

}  // namespace orvane
