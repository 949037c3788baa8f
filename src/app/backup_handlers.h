// The backup routes: the archive download, the snapshot list and the restore. Thin wiring of
// the backup service to HTTP.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> backupRoutes(App& app);

}  // namespace orvane
