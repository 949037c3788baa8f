// The result envelope of every tool call and the readers that take typed values out of the
// model's argument map.
//
// A tool never fails as a call: success and failure alike end in one toolResult, which goes
// back to the model as the content of a "tool" turn, to the web client with the chat answer
// and into the trace. Its JSON form leaves out "data", "error" and "entity" when absent,
// "warnings" when empty and "mutated" when false; an empty data list is written as [].
//
// Argument maps are JSON objects as decoded from the model's tool call; a top-level member is
// found by its exact name, members inside a time object regardless of letter case.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "tools/time_resolution.h"

namespace orvane {

// A JSON payload that may be absent. Absent is left out of the envelope, while an empty list
// or object is still written, which a plain optional field cannot express in the record table.
struct ToolPayload : std::optional<json::Value> {
  using std::optional<json::Value>::optional;
  using std::optional<json::Value>::operator=;
};

// The error codes of tool results (the model reads them).
inline constexpr char kCodeInvalidArguments[] = "INVALID_ARGUMENTS";
inline constexpr char kCodeInvalidTime[] = "INVALID_TIME";
inline constexpr char kCodeNotFound[] = "NOT_FOUND";
inline constexpr char kCodeStoreError[] = "STORE_ERROR";
inline constexpr char kCodeRagUnavailable[] = "RAG_UNAVAILABLE";
inline constexpr char kCodeUnknownTool[] = "UNKNOWN_TOOL";

struct toolError {
  std::string Code;        // one of the kCode constants above
  std::string Message;     // German, shown to the model
  ToolPayload Candidates;  // no tool fills it yet
};

struct toolEntity {
  std::string Kind;  // "event", "task", "reminder", "grocery", "recipe", "meal_plan", "kanban"
  std::string ID;
};

struct toolResult {
  bool Success = false;
  std::string Tool;
  std::string RequestID;  // "tool_" + base-36 digits
  ToolPayload Data;
  std::optional<toolError> Error;  // set exactly when Success is false
  std::vector<std::string> Warnings;
  bool Mutated = false;
  std::optional<toolEntity> Entity;
};

// Omission rules of the envelope, found by argument-dependent lookup from the record encoder
// and decoder: these members are left out only when absent.
inline bool isEmptyValue(const ToolPayload& v) { return !v.has_value(); }
inline bool isEmptyValue(const std::optional<toolError>& v) { return !v.has_value(); }
inline bool isEmptyValue(const std::optional<toolEntity>& v) { return !v.has_value(); }

// Decoding of the same members: the value as it stands (null leaves the member absent).
void read(const json::Value& v, ToolPayload& out, json::DecodeState& st, std::string_view where);
void read(const json::Value& v, std::optional<toolError>& out, json::DecodeState& st,
          std::string_view where);
void read(const json::Value& v, std::optional<toolEntity>& out, json::DecodeState& st,
          std::string_view where);

constexpr auto jsonFields(const toolError*) {
  using R = toolError;
  return std::make_tuple(json::field("code", &R::Code), json::field("message", &R::Message),
                         json::field("candidates", &R::Candidates, json::Omit::Empty));
}

constexpr auto jsonFields(const toolEntity*) {
  using R = toolEntity;
  return std::make_tuple(json::field("kind", &R::Kind), json::field("id", &R::ID));
}

constexpr auto jsonFields(const toolResult*) {
  using R = toolResult;
  constexpr auto E = json::Omit::Empty;
  return std::make_tuple(
      json::field("success", &R::Success), json::field("tool", &R::Tool),
      json::field("request_id", &R::RequestID), json::field("data", &R::Data, E),
      json::field("error", &R::Error, E), json::field("warnings", &R::Warnings, E),
      json::field("mutated", &R::Mutated, E), json::field("entity", &R::Entity, E));
}

// {"success": true, tool, request_id, data}.
toolResult okTool(std::string_view name, std::string_view requestID, json::Value data);
// {"success": false, tool, request_id, "error": {code, message}}.
toolResult failTool(std::string_view name, std::string_view requestID, std::string_view code,
                    std::string_view message);
// A successful write: data, mutated true and the entity {kind, id}.
toolResult mutatedTool(std::string_view name, std::string_view requestID, json::Value data,
                       std::string_view kind, std::string_view entityID);

// The string member trimmed; "" when absent, null or not a string.
std::string getString(const json::Value& args, std::string_view key);
// A number truncated toward zero (clamped to the 64-bit range); `fallback` for anything else,
// strings of digits included.
std::int64_t getInt(const json::Value& args, std::string_view key, std::int64_t fallback);
// The member when it is a JSON boolean, else nullopt.
std::optional<bool> getBoolPtr(const json::Value& args, std::string_view key);

struct TemporalArg {
  temporalExpr value;  // the members that decoded, even when `error` is set
  bool present = false;
  std::optional<Error> error;  // the decoding error
};
// An absent or null member is not present and no error. Anything else is decoded into a
// temporalExpr: member names regardless of letter case, unknown members ignored, a value of the
// wrong JSON type (or a non-object) a decoding error.
TemporalArg getTemporal(const json::Value& args, std::string_view key);

// Decodes the whole argument map into a typed record with the same rules as getTemporal.
// Returns the first decoding error; the record keeps what did decode.
template <class R>
Result<void> decodeArgs(const json::Value& args, R& target) {
  return json::decodeValue(args, target);
}

}  // namespace orvane
