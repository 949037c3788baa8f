// The routes that run the two planners on demand: POST "/api/ai/kanban" (the kanban planner)
// and POST "/api/ai/scout" (the task scout). Both take no body and run within 120 seconds.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> plannerRoutes(App& app);

}  // namespace orvane
