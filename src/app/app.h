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
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timeutil.h"
#include "voice/pipeline.h"

namespace orvane {

// The components are only named here, so that a handler pays for the headers of the components
// it uses and no more.
class Store;
class toolRegistry;
class PeriodicLoop;
struct AutomationDeps;
namespace llm {
class Client;
}
namespace rag {
class Index;
class DocumentPipeline;
}  // namespace rag
namespace tracing {
class Logger;
}

struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppConfig config;

  std::unique_ptr<Store> db;
  std::unique_ptr<llm::Client> ai;
  std::unique_ptr<rag::Index> rag;
  std::unique_ptr<rag::DocumentPipeline> documents;  // upload, index and search of documents
  voice::Pipeline voice;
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
  std::unique_ptr<tracing::Logger> debug;

  // The last encoded state for GET "/api/state", reused while the store version is unchanged.
  struct EncodedState {
    std::mutex mu;
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> json;  // guarded by mu
  } encodedState;

  // The background loops; they run for the life of the process.
  std::vector<std::unique_ptr<PeriodicLoop>> loops;

  AutomationDeps automationDeps();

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
