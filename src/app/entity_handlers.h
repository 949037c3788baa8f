// The fourteen REST routes that create, update and delete the household's entities.
// Each handler decodes and checks the body, writes it in one store Update, adds its activity
// entry and starts its home-automation run. Thread-safe: the store serialises the updates.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> entityRoutes(App& app);

}  // namespace orvane
