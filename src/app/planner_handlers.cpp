/*
 * Builds the two POST routes that run a planner inside the request and answer with its count or
 * its error.
 */
#include "app/planner_handlers.h"

#include <chrono>

#include "app/json_body.h"
#include "automation/kanban_planner.h"
#include "automation/task_scout.h"

namespace orvane {

namespace {

constexpr std::chrono::seconds kRunTimeout{120};

// {"ok": true, <key>: n}, or 502 with the run's error text.
http::Response runAnswer(const Result<int>& run, const char* key) {
  // Must come first, as *run holds a count only when the run succeeded.
  if (!run) return http::Response::Text(502, run.error().message);
  json::Value body = json::Value::object();
  body["ok"] = true;
  // A kanban run that returns 3 gives "updated" 3; a count of 0 is still a 200.
  body[key] = *run;
  return writeJSON(200, body);
}

}  // namespace

// The handlers keep a reference to app, so it must outlive the returned routes.
std::vector<http::Route> plannerRoutes(App& app) {
  std::vector<http::Route> routes;
  // handleKanbanAI
  routes.push_back(http::Route{
      http::Method::Post, "/api/ai/kanban", [&app](const http::Request& req) {
        return runAnswer(runKanbanAI(app.kanbanDeps(), req.ctx.WithTimeout(kRunTimeout), "manual"),
                         "updated");
      }});
  // handleScout
  routes.push_back(http::Route{
      http::Method::Post, "/api/ai/scout", [&app](const http::Request& req) {
        return runAnswer(runScout(app.scoutDeps(), req.ctx.WithTimeout(kRunTimeout), "manual"),
                         "created");
      }});
  return routes;
}

}  // namespace orvane
