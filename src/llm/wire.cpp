/*
 * Decodes the function part of a model's tool call with two grades of failure. A wrong type for
 * the function or its name is returned as an error, which read passes to the shared decode state.
 * Trouble with the arguments is only noted in the record, so decoding still succeeds.
 */
#include "llm/wire.h"

#include "core/strings.h"

namespace orvane::llm {

namespace {

// The member of an object whose key matches, the exact spelling first.
const json::Value* member(const json::Value& obj, std::string_view key) {
  // Two passes are needed: in a single one, an earlier loose match would win over a later exact
  // one.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (json::keyMatches(key, it.key())) return &it.value();
  }
  return nullptr;
}

Error typeError(const json::Value& v, std::string_view field, std::string_view target) {
  return Error("json: cannot unmarshal " + json::typeName(v) + " into field " + std::string(field) +
               " of type " + std::string(target));
}

}  // namespace

orvane::Result<void> decodeToolFunctionCall(const json::Value& v, ToolFunctionCall& out) {
  // Null counts as success and leaves out as it was.
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError(v, "function", "object"));

  const json::Value* name = member(v, "name");
  if (name != nullptr && !name->is_null() && !name->is_string()) {
    return std::unexpected(typeError(*name, "name", "string"));
  }
  out.Name = name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
  // Set before the returns below, so that each of them leaves an object in place.
  out.Arguments = json::Value::object();

  const json::Value* args = member(v, "arguments");
  if (args == nullptr || args->is_null()) return {};
  if (args->is_object()) {
    out.Arguments = *args;
    return {};
  }
  if (!args->is_string()) {
    out.ArgumentsError = typeError(*args, "arguments", "string").message;
    return {};
  }

  const auto& text = args->get_ref<const std::string&>();
  if (trimSpace(text).empty()) return {};
  // Text such as "[1]" parses but fails the object test below, while the text "null" counts as no
  // arguments.
  auto parsed = json::parse(text);
  if (!parsed) {
    out.ArgumentsError = parsed.error().message;
    return {};
  }
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) {
    out.ArgumentsError = typeError(*parsed, "arguments", "object").message;
    return {};
  }
  out.Arguments = std::move(*parsed);
  return {};
}

void read(const json::Value& v, ToolFunctionCall& out, json::DecodeState& st,
          std::string_view /*where: the error names no field here*/) {
  auto status = decodeToolFunctionCall(v, out);
  // Only the earliest error is kept, so a later failure does not hide it.
  if (!status && !st.first_error) st.first_error = status.error();
}

}  // namespace orvane::llm
