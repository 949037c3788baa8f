// Request tracing: the innermost layer of the HTTP middleware chain. A traced request gets a
// trace id (prefix "http") in its context, so that every record made while it is handled shares
// the id; the id goes back to the client in the "X-ORVANE-Trace-ID" header of every answer,
// errors included; and the request and the answer are recorded as two events, component "http",
// stages "request" and "response", with at most the first 512 KiB of either body.
//
// Secrets: query parameters and JSON members are redacted by name when the logger writes them
// (tracing::secretKey), form fields by name here; a body kept as text without keys (plain text,
// broken or cut JSON, a text answer) is replaced by its size and keyed digest when a secret's
// name appears in it (tracing::textMayHoldSecret).
//
// Traced are the paths below "/api/" except those beginning with "/api/debug", and except the
// polling routes "/api/state" and "/api/health" unless the logger's LogHTTPState is on. Other
// requests, and every request while the logger is disabled, pass through untouched.
//
// Thread-safety: the layer keeps no shared state; each request's capture is its own. The logger
// must outlive the server.
#pragma once

#include <string_view>

#include "http/http.h"
#include "trace/logger.h"

namespace orvane {

inline constexpr std::string_view kTraceHeader = "X-ORVANE-Trace-ID";
// The most bytes of a request or response body copied into its trace record.
inline constexpr std::size_t kTraceCaptureLimit = 524288;

// The layer for http::Server's `tracing` argument (a null logger traces nothing).
http::HandlerWrapper traceHTTP(tracing::Logger* log);

}  // namespace orvane
