// The agent's deterministic replies: the confirmation built from the committed tool results
// (so the user never reads a change the server did not make), and the plain read-out used when
// tools only read and the model said nothing.
//
// Pure functions of the tool results and the household zone; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/timeutil.h"
#include "tools/tool_result.h"

namespace orvane {

// "Freitag, 14.03.2025 um 15:30 Uhr" for an RFC 3339 time (converted to the zone; the clock
// time is left out when allDay), "Freitag, 14.03.2025" for a plain date, v itself otherwise.
std::string formatDateTime(std::string_view v, bool allDay, Zone zone);

// A result's data read back as a record: encoded as JSON and decoded into R (unknown keys
// ignored). nullopt when there is no data or a member has the wrong type.
template <class R>
std::optional<R> decodeToolData(const ToolPayload& data) {
  if (!data) return std::nullopt;
  auto parsed = json::parse(json::encodeValue(*data));
  if (!parsed) return std::nullopt;
  R record{};
  if (!json::decodeValue(*parsed, record)) return std::nullopt;
  return record;
}

// One German line per committed result (Success and Mutated both true), or for three or more
// meal-plan entries a header with one bullet line per entry sorted by date. The generic
// sentence when no committed result yields a line.
std::string toolCommitReply(const std::vector<toolResult>& results, Zone zone);

// The last result's data as "Tool-Ergebnis: <JSON>", its error message when it failed, or a
// fixed sentence.
std::string toolReadReply(const std::vector<toolResult>& results);

}  // namespace orvane
