/*
 * Bundles the components that automation and kanban runs work on and puts thin wrappers around
 * calls that need the store or the model client. Each bundle is built anew per call by
 * dereferencing fields such as db and ai, so start-up must have set them before the first call.
 */
#include "app/app.h"

#include "automation/home_automation.h"
#include "automation/kanban_planner.h"
#include "automation/loop.h"
#include "backup/backup_service.h"
#include "calendar/subscriptions.h"
#include "http/client.h"
#include "llm/client.h"
#include "rag/index.h"
#include "rag/ingest.h"
#include "reminders/push.h"
#include "reminders/scheduler.h"
#include "store/store.h"
#include "tools/registry.h"
#include "trace/logger.h"

namespace orvane {

App::App() : automationTrace(std::make_unique<AutomationTraceLists>()) {}
// Defined here because the unique_ptr members need the complete component types to delete them,
// and the header only names those types.
App::~App() = default;

AutomationDeps App::automationDeps() {
  return AutomationDeps{*db, debug.get(), timezone, *clock, automationTrace.get()};
}

KanbanDeps App::kanbanDeps() { return KanbanDeps{automationDeps(), *ai, kanbanMu}; }

void App::startAutomation(const Context& ctx, const std::string& reason) {
  startAutomationRun(automationDeps(), ctx, reason);
}

Result<std::vector<std::vector<float>>> App::embed(const Context& ctx,
                                                   const std::vector<std::string>& texts) {
  auto vectors = ai->Embed(ctx, texts);
  if (!vectors) return std::unexpected(vectors.error());
  std::vector<std::vector<float>> out;
  out.reserve(vectors->size());
  // The iterator pair converts each element to float; the vectors keep the order the client
  // returned them in.
  for (const auto& v : *vectors) out.emplace_back(v.begin(), v.end());
  return out;
}

void App::activity(const std::string& kind, const std::string& message) {
  addActivity(*db, kind, message);
}

}  // namespace orvane
