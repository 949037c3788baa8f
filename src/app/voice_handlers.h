// POST "/api/voice/transcribe" and POST "/api/voice/speak": thin wiring of the voice endpoint
// logic to HTTP.
#pragma once

#include <vector>

#include "app/app.h"
#include "http/http.h"

namespace orvane {

std::vector<http::Route> voiceRoutes(App& app);

}  // namespace orvane
