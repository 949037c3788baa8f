// The debug routes: GET "/api/debug/export" (the trace with a manifest of the configuration and
// a full copy of the home state, one JSON document), GET "/api/debug/export.jsonl" (the raw
// trace) and DELETE "/api/debug" (deletes the trace). All three answer 404 while the trace is
// off. The exports are streamed: the events are read from the trace files while they are sent,
// never gathered in memory.
//
// The handler names are the system's fixed names and keep their capitals (handleDebugExportJSONL).
#pragma once

#include <vector>

#include "app/app.h"
#include "core/json.h"
#include "http/http.h"

namespace orvane {

// {"pending_command": ..., "recent_mutation": ...}: a copy of each agent memory slot, or null,
// each read under its own lock, one after the other.
json::Value debugRuntimeState(const App& app);

http::Response handleDebugExport(App& app, const http::Request& req);
http::Response handleDebugExportJSONL(App& app, const http::Request& req);
http::Response handleDebugClear(App& app);

std::vector<http::Route> debugRoutes(App& app);

}  // namespace orvane
