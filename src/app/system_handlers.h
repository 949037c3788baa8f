// The read-only system routes: GET "/api/state", GET "/api/health", GET "/api/agent/tools".
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> systemRoutes(App& app);

}  // namespace orvane
