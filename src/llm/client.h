// The client of the local LLM server (an Ollama server reached over HTTP): model discovery and
// selection, chat (free text or JSON mode), chat with native tool calling, and batch
// embeddings.
//
// Ownership: exactly one Client exists in the process; start-up creates it with New, stores the
// generation settings with ConfigureGeneration, installs the trace hook and calls ResolveModels
// once. The client never fails to exist: while the server is unreachable it only records the
// failure, and each request that finds no active model resolves again first.
//
// Thread-safety: every method may be called from any thread at any time. mu_ guards the model
// names, the status and the generation settings; hook_mu_ guards the trace hook. No lock is
// held during network traffic, so two concurrent resolutions may both ask the server and the
// later one to store its result wins. The trace hook is called with no lock held, from the
// thread that issued the request, so it must itself be safe to call concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"
#include "llm/wire.h"

namespace orvane::llm {

using http::HttpClient;
using http::HttpMethod;
using http::HttpResponse;
using http::HttpTarget;

// The model state reported to the rest of the system.
struct Status {
  bool Reachable = false;       // the last resolution got a valid model list
  bool ChatReady = false;       // ... and found a chat model
  bool EmbeddingReady = false;  // ... and found an embedding model
  std::string Model;            // chat model chosen ("" when none)
  std::string EmbeddingModel;   // embedding model chosen ("" when none)
  std::string RequestedModel;
  std::string RequestedEmbeddingModel;
  bool Fallback = false;  // a model was named but not installed, and another one was chosen
  std::vector<std::string> Installed;  // de-duplicated, sorted
  std::string LastError;               // text of the last failed resolution
};

constexpr auto jsonFields(const Status*) {
  using json::field;
  using json::Omit;
  return std::make_tuple(
      field("reachable", &Status::Reachable), field("chatReady", &Status::ChatReady),
      field("embeddingReady", &Status::EmbeddingReady), field("model", &Status::Model),
      field("embeddingModel", &Status::EmbeddingModel),
      field("requestedModel", &Status::RequestedModel),
      field("requestedEmbeddingModel", &Status::RequestedEmbeddingModel),
      field("fallback", &Status::Fallback), field("installed", &Status::Installed, Omit::Empty),
      field("lastError", &Status::LastError, Omit::Empty));
}

// The two fixed errors of the request operations; recognise them with isError (by code, so
// that a wrapped copy that keeps the code is still recognised).
inline constexpr std::string_view kErrorNoChatModel = "llm.no_chat_model";
inline constexpr std::string_view kErrorNoEmbeddingModel = "llm.no_embedding_model";
inline const Error ErrNoChatModel("kein lokales Ollama-Chatmodell verfügbar",
                                  std::string(kErrorNoChatModel));
inline const Error ErrNoEmbeddingModel("kein lokales Ollama-Embeddingmodell verfügbar",
                                       std::string(kErrorNoEmbeddingModel));

inline bool isError(const Error& err, const Error& target) {
  return !target.code.empty() && err.code == target.code;
}

// Free-text chat or JSON mode (the planner: the answer must be one JSON value).
enum class ChatMode { Text, Json };

// Observer of every request and response: (context, stage, direction, data or none, error text
// or "", elapsed time; zero for request-side events).
using TraceHook =
    std::function<void(const Context& ctx, std::string_view stage, std::string_view direction,
                       const std::optional<json::Value>& data, std::string_view error,
                       std::chrono::nanoseconds elapsed)>;

// Byte limits of the answers that are read.
inline constexpr std::size_t kTagsBodyLimit = 8u << 20;
inline constexpr std::size_t kChatBodyLimit = 16u << 20;
inline constexpr std::size_t kEmbedBodyLimit = 32u << 20;
// Every exchange is bounded by this in addition to the caller's deadline.
inline constexpr std::chrono::seconds kExchangeTimeout{120};

class Client {
 public:
  // Strips trailing "/" from the base URL; blank model names become "auto". Makes no request.
  static std::unique_ptr<Client> New(std::string_view baseURL, std::string_view model,
                                     std::string_view embeddingModel);
  Client(std::string_view baseURL, std::string_view model, std::string_view embeddingModel);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_url_; }

  // Replaces the trace hook; an empty hook switches tracing off.
  void SetTraceHook(TraceHook hook);

  // Generation settings for free-text chat and for JSON-mode (planner) requests.
  void ConfigureGeneration(llm::GenerationOptions chatOptions,
                           llm::GenerationOptions plannerOptions);
  // The planner settings for ChatMode::Json, else the chat settings.
  llm::GenerationOptions GenerationOptions(ChatMode mode) const;

  // A copy of the last known state of the server (no request is made).
  llm::Status Status() const;

  // Asks the server for its installed models and chooses the chat and embedding models. Never
  // fails: an unreachable server, an HTTP error or an invalid list is reported in the returned
  // Status (Reachable false, LastError set; the previous model names are kept).
  llm::Status ResolveModels(const Context& ctx);

  // ChatWithHistory with an empty history.
  Result<std::string> Chat(const Context& ctx, std::string_view system, std::string_view user,
                           ChatMode mode);
  // One answer of the chat model, trimmed. The conversation is the system prompt (when not
  // blank), the user and assistant turns of the history that have text, and the user text.
  // Errors: ErrNoChatModel, "ollama nicht erreichbar: …", "ollama HTTP %d: …", "ollama: …",
  // or a decoding error of the answer.
  Result<std::string> ChatWithHistory(const Context& ctx, std::string_view system,
                                      const std::vector<Turn>& history, std::string_view user,
                                      ChatMode mode);
  // One assistant turn (text or tool calls) for the caller's messages, tools and options; the
  // turn is returned as the server sent it. Errors as for ChatWithHistory.
  Result<Turn> ChatWithTools(const Context& ctx, const std::vector<Turn>& messages,
                             const std::vector<Tool>& tools, const llm::GenerationOptions& options);
  // One vector per input, in input order; no request for an empty list. Errors:
  // ErrNoEmbeddingModel, "ollama embeddings nicht erreichbar: …", "ollama embed HTTP %d: …",
  // "ollama embed: …", "ollama embed: %d Vektoren für %d Inputs", or a decoding error.
  Result<std::vector<std::vector<double>>> Embed(const Context& ctx,
                                                 const std::vector<std::string>& inputs);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct ExchangeKind;

  template <class MakeData>
  void emitTrace(const Context& ctx, std::string_view stage, std::string_view direction,
                 MakeData&& makeData, std::string_view error, SteadyTime started) const;
  llm::Status setResolveError(const Error& err);

  std::string activeChatModel() const;
  std::string activeEmbeddingModel() const;
  std::string ensureChatModel(const Context& ctx);
  std::string ensureEmbeddingModel(const Context& ctx);

  template <class MakeData>
  Result<HttpResponse> post(const Context& ctx, const ExchangeKind& kind, const std::string& body,
                            MakeData&& requestData, SteadyTime& started) const;
  // One chat exchange: with tools (the "tools.*" stages) when tools is not null, else plain
  // chat ("chat.*"), in JSON mode for ChatMode::Json.
  Result<Turn> chatOnce(const Context& ctx, const std::string& model,
                        const std::vector<Turn>& messages, const std::vector<Tool>* tools,
                        ChatMode mode, const llm::GenerationOptions& options) const;
  // chatOnce with the chosen chat model, retried once with a newly chosen one when the server
  // no longer knows the model.
  Result<Turn> chatWithRetry(const Context& ctx, const std::vector<Turn>& messages,
                             const std::vector<Tool>* tools, ChatMode mode,
                             const llm::GenerationOptions& options);
  Result<std::vector<std::vector<double>>> embedOnce(const Context& ctx, const std::string& model,
                                                     const std::vector<std::string>& inputs) const;

  // Constant after construction.
  const std::string base_url_;
  const std::string requested_model_;            // never empty; "auto" when not set
  const std::string requested_embedding_model_;  // likewise
  const HttpClient http_;

  mutable std::shared_mutex hook_mu_;
  std::shared_ptr<const TraceHook> hook_;  // guarded by hook_mu_; null when none

  mutable std::shared_mutex mu_;
  std::string model_;                       // guarded by mu_; the requested name until resolved
  std::string embedding_model_;             // guarded by mu_
  llm::Status status_;                      // guarded by mu_
  llm::GenerationOptions chat_options_;     // guarded by mu_
  llm::GenerationOptions planner_options_;  // guarded by mu_
};

}  // namespace orvane::llm
