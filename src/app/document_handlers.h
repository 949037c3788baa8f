// The document routes: upload, delete, search and re-index. Thin wiring of the ingestion
// pipeline to HTTP.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> documentRoutes(App& app);

}  // namespace orvane
