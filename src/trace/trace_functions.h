// The application's trace functions: thin wrappers around Logger::Record with the level,
// direction and duration conventions of the whole system, and the state digest.
// A null logger makes every function a no-op. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "store/records.h"
#include "trace/logger.h"

namespace orvane {

using SteadyTime = std::chrono::steady_clock::time_point;

// Level "info", no error, no duration.
void trace(tracing::Logger* log, const Context& ctx, std::string_view component,
           std::string_view stage, tracing::Direction direction, const json::Value& data);
// Level "info", duration = time since start.
void traceTimed(tracing::Logger* log, const Context& ctx, std::string_view component,
                std::string_view stage, tracing::Direction direction, const json::Value& data,
                SteadyTime start);
// Direction "output", level "error", the error text, duration = time since start.
void traceErr(tracing::Logger* log, const Context& ctx, std::string_view component,
              std::string_view stage, const json::Value& data, std::string_view error,
              SteadyTime start);
// As trace and traceTimed, for data written straight from typed records (see
// Logger::RecordWith): write_data writes one value; it is not called when tracing is off.
void traceWith(tracing::Logger* log, const Context& ctx, std::string_view component,
               std::string_view stage, tracing::Direction direction,
               const tracing::Logger::DataWriter& write_data);
void traceTimedWith(tracing::Logger* log, const Context& ctx, std::string_view component,
                    std::string_view stage, tracing::Direction direction,
                    const tracing::Logger::DataWriter& write_data, SteadyTime start);
// No deadline, no cancellation, same trace id (or none).
Context traceBackground(const Context& ctx);
// The state with each document's text replaced by "textChars".
json::Value debugStateSnapshot(const State& state);
// The same digest written straight into a trace line (for traceWith): the same bytes as
// tracing debugStateSnapshot(state), without the tree.
void writeDebugStateSnapshot(json::Writer& w, const State& state);

}  // namespace orvane
