// Wire records of the Ollama HTTP API, shared by the client and its callers.
//
// Each record names its JSON keys and omission rules in its `jsonFields` table. ToolFunctionCall
// has its own decoding because models send tool arguments either as an object or as a string
// that holds the object's text. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace orvane::llm {

// Generation settings ("options" on the wire).
struct GenerationOptions {
  std::int64_t NumCtx = 0;      // context window in tokens; not sent when 0
  std::int64_t NumPredict = 0;  // most tokens to generate; not sent when 0
  double Temperature = 0;       // always sent when the object is

  // True when no setting is positive: such options leave the server's defaults alone and are
  // not sent at all.
  bool empty() const { return !(NumCtx > 0 || NumPredict > 0 || Temperature > 0); }
};

constexpr auto jsonFields(const GenerationOptions*) {
  using json::field;
  using json::Omit;
  return std::make_tuple(field("num_ctx", &GenerationOptions::NumCtx, Omit::Empty),
                         field("num_predict", &GenerationOptions::NumPredict, Omit::Empty),
                         field("temperature", &GenerationOptions::Temperature));
}

struct ToolFunctionCall {
  std::string Name;
  json::Value Arguments = json::Value::object();  // always an object
  // Set when "arguments" could not be read as an object (Arguments is then empty): the call
  // stays in its answer so that the caller can answer it with an error result of its own.
  // Not part of the wire form.
  std::string ArgumentsError;
};

constexpr auto jsonFields(const ToolFunctionCall*) {
  using json::field;
  return std::make_tuple(field("name", &ToolFunctionCall::Name),
                         field("arguments", &ToolFunctionCall::Arguments));
}

// Decodes a tool call's function: "name" must be a string; "arguments" may be an object, a
// string holding an object's JSON text, an empty or blank string, null or absent (the last
// four give an empty object). Any other form of "arguments" (a number, a list, text that is
// not an object's JSON) leaves an empty object and the reason in ArgumentsError: one bad call
// does not make the whole answer unreadable.
orvane::Result<void> decodeToolFunctionCall(const json::Value& v, ToolFunctionCall& out);

// Hook for the generic decoder (found by argument-dependent lookup), so that every record
// holding a ToolFunctionCall decodes it with the rules above.
void read(const json::Value& v, ToolFunctionCall& out, json::DecodeState& st,
          std::string_view where);

struct ToolCall {
  ToolFunctionCall Function;
};

constexpr auto jsonFields(const ToolCall*) {
  return std::make_tuple(json::field("function", &ToolCall::Function));
}

// One chat message, in both directions.
struct Turn {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ToolCall> ToolCalls;
};

constexpr auto jsonFields(const Turn*) {
  using json::field;
  return std::make_tuple(field("role", &Turn::Role), field("content", &Turn::Content),
                         field("tool_calls", &Turn::ToolCalls, json::Omit::Empty));
}

struct ToolFunction {
  std::string Name;
  std::string Description;
  json::Value Parameters = json::Value::object();  // a JSON Schema object
};

constexpr auto jsonFields(const ToolFunction*) {
  using json::field;
  return std::make_tuple(field("name", &ToolFunction::Name),
                         field("description", &ToolFunction::Description),
                         field("parameters", &ToolFunction::Parameters));
}

// One entry of the tool catalogue sent with a tool-calling request.
struct Tool {
  std::string Type;  // "function"
  ToolFunction Function;
};

constexpr auto jsonFields(const Tool*) {
  using json::field;
  return std::make_tuple(field("type", &Tool::Type), field("function", &Tool::Function));
}

// ---- request and answer bodies ----

// Body of POST /api/chat. "format" is the string "json" in JSON mode and absent otherwise.
// Messages and tools are views on the caller's lists, so that a request with the whole tool
// catalogue copies nothing before it is encoded; the request is only ever encoded.
struct chatRequest {
  std::string Model;
  std::span<const Turn> Messages;
  bool Stream = false;
  json::Value Format;  // null: not sent
  std::span<const Tool> Tools;
  GenerationOptions Options;
};

constexpr auto jsonFields(const chatRequest*) {
  using json::field;
  using json::Omit;
  return std::make_tuple(
      field("model", &chatRequest::Model), field("messages", &chatRequest::Messages),
      field("stream", &chatRequest::Stream), field("format", &chatRequest::Format, Omit::Empty),
      field("tools", &chatRequest::Tools, Omit::Empty),
      field("options", &chatRequest::Options, Omit::Empty));
}

struct chatResponse {
  Turn Message;
  std::string Error;
};

constexpr auto jsonFields(const chatResponse*) {
  using json::field;
  return std::make_tuple(field("message", &chatResponse::Message),
                         field("error", &chatResponse::Error, json::Omit::Empty));
}

struct embedRequest {
  std::string Model;
  std::vector<std::string> Input;
  bool Truncate = true;
};

constexpr auto jsonFields(const embedRequest*) {
  using json::field;
  return std::make_tuple(field("model", &embedRequest::Model), field("input", &embedRequest::Input),
                         field("truncate", &embedRequest::Truncate));
}

struct embedResponse {
  std::vector<std::vector<double>> Embeddings;
  std::string Error;
};

constexpr auto jsonFields(const embedResponse*) {
  using json::field;
  return std::make_tuple(field("embeddings", &embedResponse::Embeddings),
                         field("error", &embedResponse::Error, json::Omit::Empty));
}

struct tagsModel {
  std::string Name;
  std::string Model;
};

constexpr auto jsonFields(const tagsModel*) {
  using json::field;
  return std::make_tuple(field("name", &tagsModel::Name), field("model", &tagsModel::Model));
}

// Answer of GET /api/tags; only "name" and "model" of each entry are read.
struct tagsResponse {
  std::vector<tagsModel> Models;
};

constexpr auto jsonFields(const tagsResponse*) {
  return std::make_tuple(json::field("models", &tagsResponse::Models));
}

}  // namespace orvane::llm
