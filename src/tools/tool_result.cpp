/*
 * Builds the result envelopes of tool calls and reads typed values out of their JSON arguments.
 * The getters go through one lookup and answer a missing or mistyped member with a neutral value
 * instead of an error. Only getTemporal reports what was wrong, beside the part it could decode.
 * The envelope builders start from a default toolResult and set just the members their outcome
 * needs.
 */
#include "tools/tool_result.h"

#include <cmath>
#include <limits>

#include "core/strings.h"

namespace orvane {

namespace {

// The pointer refers into args and is valid only as long as args is. Arguments that are not an
// object look like an absent member, while a JSON null is found and left to the caller to judge.
const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::int64_t truncateToInt(double v) {
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first double past the range
  // Casting NaN or an out-of-range double is undefined behaviour, so these cases go first. NaN
  // needs its own test because it fails both comparisons.
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

template <class R>
void readOptionalRecord(const json::Value& v, std::optional<R>& out, json::DecodeState& st,
                        std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  // Decoding starts from a fresh record, so nothing that out held before survives in members the
  // JSON leaves out.
  R inner{};
  json::readRecord(v, inner, st, where);
  out = std::move(inner);
}

}  // namespace

void read(const json::Value& v, ToolPayload& out, json::DecodeState&, std::string_view) {
  if (v.is_null()) {
    out.reset();
  } else {
    // Taken whole without looking inside, so a payload of any shape adds no decoding error.
    out = v;
  }
}

void read(const json::Value& v, std::optional<toolError>& out, json::DecodeState& st,
          std::string_view where) {
  readOptionalRecord(v, out, st, where);
}

void read(const json::Value& v, std::optional<toolEntity>& out, json::DecodeState& st,
          std::string_view where) {
  readOptionalRecord(v, out, st, where);
}

toolResult okTool(std::string_view name, std::string_view requestID, json::Value data) {
  toolResult r;
  r.Success = true;
  r.Tool = name;
  r.RequestID = requestID;
  r.Data = std::move(data);
  return r;
}

toolResult failTool(std::string_view name, std::string_view requestID, std::string_view code,
                    std::string_view message) {
  toolResult r;
  r.Tool = name;
  r.RequestID = requestID;
  // Success keeps its default of false, and the empty Candidates are omitted from the JSON.
  r.Error = toolError{std::string(code), std::string(message), {}};
  return r;
}

toolResult mutatedTool(std::string_view name, std::string_view requestID, json::Value data,
                       std::string_view kind, std::string_view entityID) {
  toolResult r = okTool(name, requestID, std::move(data));
  r.Mutated = true;
  r.Entity = toolEntity{std::string(kind), std::string(entityID)};
  return r;
}

std::string getString(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  // Callers cannot tell a missing text from a blank one, which lets them test both with empty().
  if (v == nullptr || !v->is_string()) return "";
  return std::string(trimSpace(v->get_ref<const std::string&>()));
}

std::int64_t getInt(const json::Value& args, std::string_view key, std::int64_t fallback) {
  const json::Value* v = member(args, key);
  if (v == nullptr) return fallback;
  // Asked before is_number_integer, which is true for unsigned values as well. A number above the
  // signed maximum would wrap to a negative there; here it is clamped.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return truncateToInt(v->get<double>());
  return fallback;
}

std::optional<bool> getBoolPtr(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  // The string "true" and the number 1 also give nullopt, so a caller can tell "not stated" from
  // false.
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

TemporalArg getTemporal(const json::Value& args, std::string_view key) {
  TemporalArg out;
  const json::Value* v = member(args, key);
  if (v == nullptr || v->is_null()) return out;
  // Set before decoding, so a malformed member is present and carries an error. tasksCreate stops
  // on that error, while tasksUpdate goes on with the members that decoded.
  out.present = true;
  json::DecodeState state;
  json::read(*v, out.value, state, key);
  out.error = state.first_error;
  return out;
}

}  // namespace orvane
