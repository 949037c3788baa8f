#include "app/system_handlers.h"

#include "app/json_body.h"

namespace orvane {

std::vector<http::Route> systemRoutes(App& app) {
  std::vector<http::Route> routes;
  routes.push_back(http::Route{"GET", "/api/agent/tools", [&app](const http::Request&) {
    return writeJSON(200, agentToolList(*app.tools, app.context.AgentMaxSteps));
  }});
  routes.push_back(http::Route{"POST", "/api/automation/run", [&app](const http::Request& req) {
    auto counts = runHomeAutomations(app.automationDeps(),
                                     req.ctx.WithTimeout(std::chrono::seconds(120)), "manual");
    return writeJSON(200, counts);
  }});
  return routes;
}

}  // namespace orvane
