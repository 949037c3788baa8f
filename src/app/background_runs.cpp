/*
 * Starts kanban and scout runs on detached threads, so a caller never waits for them. A scout run
 * can trigger a kanban run through the callback in its bundle. The closures hold the App by
 * pointer, so it must outlive them.
 */
#include "app/app.h"
#include "automation/home_automation.h"
#include "automation/kanban_planner.h"
#include "automation/task_scout.h"
#include "core/background.h"
#include "trace/trace_functions.h"

namespace orvane {

ScoutDeps App::scoutDeps() {
  return ScoutDeps{
      automationDeps(), *ai, *tools, scoutMu,
      [this](const Context& ctx, const std::string& reason) { startKanbanAI(ctx, reason); }};
}

void App::startKanbanAI(const Context& ctx, std::string reason) {
  // The reason is copied, not moved: the label beside the closure reads it too, and arguments are
  // evaluated in no fixed order.
  runDetached("KI-Kanban (" + reason + ")", [this, run_ctx = traceBackground(ctx), reason] {
    (void)runKanbanAI(kanbanDeps(), run_ctx, reason);
  });
}

void App::startScout(const Context& ctx, std::string reason) {
  runDetached("Task-Scout (" + reason + ")", [this, run_ctx = traceBackground(ctx), reason] {
    (void)runScout(scoutDeps(), run_ctx, reason);
  });
}

}  // namespace orvane
