// The route table of the server: every API route with its handler and body rule.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> apiRoutes(App& app);

}  // namespace orvane
