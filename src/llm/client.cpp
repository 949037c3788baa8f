/*
 * Talks to an Ollama server: it picks among the installed models, sends chat and embedding
 * requests, and reports requests and answers to an optional trace hook. A call takes the current
 * model name, asking the server for its tag list if none is set, and then runs one exchange:
 * encode, post, decode. An error that reads like a missing model leads to a new resolution and at
 * most one retry with a different model. Model names, options and status share mu_, the hook has
 * its own lock, and neither is held during network traffic.
 */
#include "llm/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/strings.h"
#include "llm/model_selection.h"

namespace orvane::llm {

namespace {

// Blank input becomes "auto", so a requested name is not empty after construction.
std::string cleanRequested(std::string_view name) {
  auto t = trimSpace(name);
  return t.empty() ? std::string("auto") : std::string(t);
}

// Works on the message text, since that is where the server's answer ends up. Both phrases must
// occur, in any order: "ollama HTTP 404: model 'x' not found" matches, "ollama HTTP 404: page not
// found" does not.
bool isModelNotFound(std::string_view text) {
  std::string lower = asciiLower(text);
  return lower.find("model") != std::string::npos && lower.find("not found") != std::string::npos;
}

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

json::Value optionsOrNull(const GenerationOptions& options) {
  return options.empty() ? json::Value() : json::toValue(options);
}

}  // namespace

// The per-kind names and texts of one exchange.
struct Client::ExchangeKind {
  // The views own nothing, so they must point to text that outlives the exchange. The instances
  // below are static and built from literals.
  std::string_view path;
  std::string_view requestStage;
  std::string_view responseStage;
  std::string_view unreachable;  // prefix of a transport failure
  std::string_view httpError;    // prefix of an answer outside 2xx
  std::size_t bodyLimit;
};

namespace {

constexpr std::string_view kChatPath = "/api/chat";
constexpr std::string_view kEmbedPath = "/api/embed";

}  // namespace

std::unique_ptr<Client> Client::New(std::string_view baseURL, std::string_view model,
                                    std::string_view embeddingModel) {
  return std::make_unique<Client>(baseURL, model, embeddingModel);
}

Client::Client(std::string_view baseURL, std::string_view model, std::string_view embeddingModel)
    : base_url_([&] {
        // The request paths begin with a slash, so trailing ones are removed here: "host//"
        // becomes "host", and the chat path then gives "host/api/chat".
        std::string url(baseURL);
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
      }()),
      requested_model_(cleanRequested(model)),
      requested_embedding_model_(cleanRequested(embeddingModel)),
      http_(kExchangeTimeout),
      model_(requested_model_),
      embedding_model_(requested_embedding_model_) {
  // Until the first resolution the current names mirror the requested ones, so Status can report
  // "auto" as the model.
  status_.Model = requested_model_;
  status_.EmbeddingModel = requested_embedding_model_;
  status_.RequestedModel = requested_model_;
  status_.RequestedEmbeddingModel = requested_embedding_model_;
}

void Client::SetTraceHook(TraceHook hook) {
  // An empty hook is stored as null, which is what emitTrace tests. The shared pointer is built
  // before the lock is taken, which keeps the allocation out of the locked section.
  auto shared = hook ? std::make_shared<const TraceHook>(std::move(hook)) : nullptr;
  std::unique_lock lock(hook_mu_);
  hook_ = std::move(shared);
}

// makeData is only called when a hook is installed, so that an untraced exchange pays nothing
// for building trace data. It returns std::optional<json::Value> (nullopt: no data).
template <class MakeData>
void Client::emitTrace(const Context& ctx, std::string_view stage, std::string_view direction,
                       MakeData&& makeData, std::string_view error, SteadyTime started) const {
  std::shared_ptr<const TraceHook> hook;
  {
    // The pointer is copied under the lock and the hook called after its release. A hook may
    // therefore call SetTraceHook without deadlock, and a replaced hook stays alive until the
    // calls already using it return.
    std::shared_lock lock(hook_mu_);
    hook = hook_;
  }
  if (!hook) return;
  std::chrono::nanoseconds elapsed{0};
  // A default SteadyTime means there is nothing to measure, as for request events, and elapsed
  // stays zero.
  if (started != SteadyTime{}) elapsed = std::chrono::steady_clock::now() - started;
  std::optional<json::Value> data = makeData();
  (*hook)(ctx, stage, direction, data, error, elapsed);
}

namespace {

auto noData() {
  return [] { return std::optional<json::Value>(); };
}

}  // namespace

void Client::ConfigureGeneration(llm::GenerationOptions chatOptions,
                                 llm::GenerationOptions plannerOptions) {
  std::unique_lock lock(mu_);
  chat_options_ = chatOptions;
  planner_options_ = plannerOptions;
}

llm::GenerationOptions Client::GenerationOptions(ChatMode mode) const {
  std::shared_lock lock(mu_);
  // Json mode takes the planner options; other modes take the chat options.
  return mode == ChatMode::Json ? planner_options_ : chat_options_;
}

llm::Status Client::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

// Empty means there is no name to send: either the model is still automatic, or the last
// resolution found no match.
std::string Client::activeChatModel() const {
  std::shared_lock lock(mu_);
  return isAuto(model_) ? std::string() : model_;
}

std::string Client::activeEmbeddingModel() const {
  std::shared_lock lock(mu_);
  return isAuto(embedding_model_) ? std::string() : embedding_model_;
}

// Needs no network once a name is known. An explicitly requested model is used without checking
// the tag list first, because model_ starts out as that name; if it is missing, the retry in
// chatWithRetry deals with it. An empty result after resolving means that the lookup failed or no
// chat model was found.
std::string Client::ensureChatModel(const Context& ctx) {
  std::string model = activeChatModel();
  if (!model.empty()) return model;
  ResolveModels(ctx);
  return activeChatModel();
}

// Same scheme as ensureChatModel. ResolveModels chooses both models, so a call from here can also
// change the chat model.
std::string Client::ensureEmbeddingModel(const Context& ctx) {
  std::string model = activeEmbeddingModel();
  if (!model.empty()) return model;
  ResolveModels(ctx);
  return activeEmbeddingModel();
}

// Leaves model_, embedding_model_ and the installed list as they were, so a failed lookup does not
// discard an earlier choice. The next successful resolution replaces the whole status.
llm::Status Client::setResolveError(const Error& err) {
  std::unique_lock lock(mu_);
  status_.Reachable = false;
  status_.ChatReady = false;
  status_.EmbeddingReady = false;
  status_.LastError = err.message;
  return status_;
}

llm::Status Client::ResolveModels(const Context& ctx) {
  const SteadyTime started = std::chrono::steady_clock::now();
  emitTrace(
      ctx, "models.request", "input",
      [&] {
        return std::optional<json::Value>(
            json::Value{{"base_url", base_url_},
                        {"requested_model", requested_model_},
                        {"requested_embedding_model", requested_embedding_model_}});
      },
      "", SteadyTime{});

  // Gives each failure below the same two effects: a response event with the elapsed time, and a
  // status marked unreachable with the error text.
  auto failed = [&](const Error& err, auto makeData) {
    emitTrace(ctx, "models.response", "output", makeData, err.message, started);
    return setResolveError(err);
  };

  auto target = HttpTarget::Parse(base_url_ + "/api/tags");
  if (!target) return failed(target.error(), noData());

  auto res = http_.Send(ctx, HttpMethod::Get, *target, "", kTagsBodyLimit);
  if (!res) return failed(Error("ollama nicht erreichbar: " + res.error().message), noData());

  const std::string& body = res->body;
  if (!isSuccessStatus(res->status)) {
    return failed(Error(fmt::format("ollama tags HTTP {}: {}", res->status, trimSpace(body))), [&] {
      return std::optional<json::Value>(json::Value{{"status", res->status}, {"body", body}});
    });
  }

  tagsResponse tags;
  if (auto decoded = json::decodeAll(body, tags); !decoded) {
    return failed(Error("ollama tags ungültig: " + decoded.error().message), [&] {
      return std::optional<json::Value>(json::Value{{"body", body}});
    });
  }

  std::vector<std::string> installed;
  std::unordered_set<std::string> seen;
  // Name is preferred and Model fills in when it is blank; entries with neither, and duplicates,
  // are skipped. Names "b", " a " and "b" end up as "a", "b" after sorting. The set stores its own
  // copy, so moving name into the list afterwards is fine.
  for (const auto& entry : tags.Models) {
    std::string name(trimSpace(entry.Name));
    if (name.empty()) name = std::string(trimSpace(entry.Model));
    if (name.empty() || !seen.insert(name).second) continue;
    installed.push_back(std::move(name));
  }
  // Makes the list given to chooseRequested independent of the order in which the server reports
  // its models.
  std::sort(installed.begin(), installed.end());

  // Declared outside the locked block so that the trace and the return value use this copy after
  // mu_ is released. A hook that calls Status from the final event would otherwise deadlock.
  llm::Status resolved;
  {
    // Names and status change under one exclusive lock, so a reader does not see a new model name
    // beside an old status.
    std::unique_lock lock(mu_);
    auto [chat, chatExact] = chooseRequested(requested_model_, installed, false);
    auto [embed, embedExact] = chooseRequested(requested_embedding_model_, installed, true);
    // An empty choice replaces the earlier name too, which makes the next ensureChatModel call
    // resolve again.
    model_ = chat;
    embedding_model_ = embed;
    resolved.Reachable = true;
    resolved.ChatReady = !chat.empty();
    resolved.EmbeddingReady = !embed.empty();
    resolved.Model = chat;
    resolved.EmbeddingModel = embed;
    resolved.RequestedModel = requested_model_;
    resolved.RequestedEmbeddingModel = requested_embedding_model_;
    // Marks a substitute for a model that was named explicitly. Asking for "a" and getting an
    // inexact "b" sets it; asking for "auto" and getting "b" does not, nor does finding nothing,
    // which shows as not ready instead.
    resolved.Fallback = (!isAuto(requested_model_) && !chat.empty() && !chatExact) ||
                        (!isAuto(requested_embedding_model_) && !embed.empty() && !embedExact);
    resolved.Installed = installed;
    status_ = resolved;
  }
  emitTrace(
      ctx, "models.response", "output",
      [&] { return std::optional<json::Value>(json::toValue(resolved)); }, "", started);
  return resolved;
}

// Steps shared by every POST: request trace, sending, and the status check. `started` is set
// to the time just after the caller encoded the body.
template <class MakeData>
Result<HttpResponse> Client::post(const Context& ctx, const ExchangeKind& kind,
                                  const std::string& body, MakeData&& requestData,
                                  SteadyTime& started) const {
  // The caller reuses this time for its own response event, so the elapsed time there covers
  // sending and decoding as well.
  started = std::chrono::steady_clock::now();
  emitTrace(ctx, kind.requestStage, "input", requestData, "", SteadyTime{});

  auto target = HttpTarget::Parse(base_url_ + std::string(kind.path));
  // Each failure in this method emits its response event before returning, so callers pass the
  // error on without tracing it again.
  if (!target) {
    emitTrace(ctx, kind.responseStage, "output", noData(), target.error().message, started);
    return std::unexpected(target.error());
  }
  auto res = http_.Send(ctx, HttpMethod::Post, *target, body, kind.bodyLimit);
  if (!res) {
    Error err(std::string(kind.unreachable) + res.error().message);
    emitTrace(ctx, kind.responseStage, "output", noData(), err.message, started);
    return std::unexpected(std::move(err));
  }
  if (!isSuccessStatus(res->status)) {
    // The body becomes part of the message, which is what lets isModelNotFound recognise a missing
    // model later.
    Error err(fmt::format("{}{}: {}", kind.httpError, res->status, trimSpace(res->body)));
    emitTrace(
        ctx, kind.responseStage, "output",
        [&] {
          return std::optional<json::Value>(
              json::Value{{"status", res->status}, {"body", res->body}});
        },
        err.message, started);
    return std::unexpected(std::move(err));
  }
  // No response event on success: the caller emits it once it knows whether the body decodes.
  return res;
}

namespace {

constexpr std::string_view kChatUnreachable = "ollama nicht erreichbar: ";
constexpr std::string_view kChatHttpError = "ollama HTTP ";
constexpr std::string_view kChatServerError = "ollama: ";

// Decodes a chat answer; on failure emits the matching response event through `emit`.
template <class Emit>
Result<chatResponse> decodeChatAnswer(const HttpResponse& res, Emit&& emit) {
  chatResponse answer;
  if (auto decoded = json::decodeAll(res.body, answer); !decoded) {
    emit(json::Value{{"body", res.body}}, decoded.error().message);
    return std::unexpected(decoded.error());
  }
  // An answer with a 2xx status can still carry an error text. It is turned into a failure, so it
  // can also trigger the retry for a missing model.
  if (!answer.Error.empty()) {
    Error err(std::string(kChatServerError) + answer.Error);
    emit(json::toValue(answer), err.message);
    return std::unexpected(std::move(err));
  }
  return answer;
}

}  // namespace

// Sends one request with the given model and leaves the shared model state alone. A null tools
// pointer means plain chat; a pointer to an empty list still counts as a tools exchange.
Result<Turn> Client::chatOnce(const Context& ctx, const std::string& model,
                              const std::vector<Turn>& messages, const std::vector<Tool>* tools,
                              ChatMode mode, const llm::GenerationOptions& options) const {
  // The two kinds differ just in their stage names, which lets a trace tell tool rounds from plain
  // chat.
  static constexpr ExchangeKind kChatKind{kChatPath,        "chat.request", "chat.response",
                                          kChatUnreachable, kChatHttpError, kChatBodyLimit};
  static constexpr ExchangeKind kToolsKind{kChatPath,        "tools.request", "tools.response",
                                           kChatUnreachable, kChatHttpError,  kChatBodyLimit};
  const ExchangeKind& kind = tools ? kToolsKind : kChatKind;
  const bool json_mode = mode == ChatMode::Json;
  chatRequest req;
  req.Model = model;
  req.Messages = messages;
  if (tools) req.Tools = *tools;
  if (json_mode) req.Format = "json";
  req.Options = options;
  const std::string body = json::encode(req);

  SteadyTime started;
  auto res = post(
      ctx, kind, body,
      [&] {
        json::Value data{{"model", model}};
        if (!tools) data["json_mode"] = json_mode;
        data["messages"] = json::toValue(messages);
        if (tools) data["tools"] = json::toValue(*tools);
        data["options"] = optionsOrNull(options);
        return std::optional<json::Value>(std::move(data));
      },
      started);
  if (!res) return std::unexpected(res.error());

  auto emit = [&](json::Value data, std::string_view error) {
    emitTrace(
        ctx, kind.responseStage, "output", [&] { return std::optional<json::Value>(data); }, error,
        started);
  };
  auto answer = decodeChatAnswer(*res, emit);
  if (!answer) return std::unexpected(answer.error());

  emitTrace(
      ctx, kind.responseStage, "output",
      [&] {
        json::Value data{{"status", res->status}, {"message", json::toValue(answer->Message)}};
        if (tools)
          data["tool_calls"] = json::toValue(answer->Message.ToolCalls);
        else
          data["content"] = std::string(trimSpace(answer->Message.Content));
        return std::optional<json::Value>(std::move(data));
      },
      "", started);
  // Moved out last, because the trace data above is built from the same message.
  return std::move(answer->Message);
}

Result<Turn> Client::chatWithRetry(const Context& ctx, const std::vector<Turn>& messages,
                                   const std::vector<Tool>* tools, ChatMode mode,
                                   const llm::GenerationOptions& options) {
  // A local copy, since another thread may change model_ meanwhile and the retry has to compare
  // against the name that was really sent.
  std::string model = ensureChatModel(ctx);
  if (model.empty()) return std::unexpected(ErrNoChatModel);
  auto answer = chatOnce(ctx, model, messages, tools, mode, options);
  // A model that went away since the last resolution: choose again and retry once.
  if (!answer && isModelNotFound(answer.error().message)) {
    llm::Status st = ResolveModels(ctx);
    // If resolution lands on the same model again, a second request would repeat the first, so the
    // original error stands. Canonical names are compared so that two spellings of one model count
    // as equal.
    if (st.ChatReady && canonicalModel(st.Model) != canonicalModel(model)) {
      answer = chatOnce(ctx, st.Model, messages, tools, mode, options);
    }
  }
  return answer;
}

// Sends all inputs in one request and succeeds only with as many vectors as inputs.
Result<std::vector<std::vector<double>>> Client::embedOnce(
    const Context& ctx, const std::string& model, const std::vector<std::string>& inputs) const {
  static constexpr ExchangeKind kind{kEmbedPath,           "embed.request",
                                     "embed.response",     "ollama embeddings nicht erreichbar: ",
                                     "ollama embed HTTP ", kEmbedBodyLimit};
  embedRequest req;
  req.Model = model;
  req.Input = inputs;
  req.Truncate = true;
  const std::string body = json::encode(req);

  SteadyTime started;
  auto res = post(
      ctx, kind, body,
      [&] {
        return std::optional<json::Value>(
            json::Value{{"model", model}, {"inputs", inputs}, {"truncate", true}});
      },
      started);
  if (!res) return std::unexpected(res.error());

  auto failWith = [&](Error err, std::optional<json::Value> data) {
    emitTrace(
        ctx, kind.responseStage, "output", [&] { return data; }, err.message, started);
    return std::unexpected(std::move(err));
  };

  embedResponse answer;
  if (auto decoded = json::decodeAll(res->body, answer); !decoded) {
    // Traces just the size, since a body that does not decode may still be full of vectors.
    return failWith(decoded.error(), json::Value{{"body_bytes", res->body.size()}});
  }
  if (!answer.Error.empty()) return failWith(Error("ollama embed: " + answer.Error), std::nullopt);
  // A wrong count fails the whole batch: with 3 inputs and 2 vectors, nothing in the answer tells
  // which input has none.
  if (answer.Embeddings.size() != inputs.size()) {
    return failWith(Error(fmt::format("ollama embed: {} Vektoren für {} Inputs",
                                      answer.Embeddings.size(), inputs.size())),
                    std::nullopt);
  }

  // The vectors themselves never go into the trace.
  emitTrace(
      ctx, kind.responseStage, "output",
      [&] {
        // The dimension is that of the first vector; the others are not compared with it.
        return std::optional<json::Value>(json::Value{
            {"status", res->status},
            {"vectors", answer.Embeddings.size()},
            {"dimension", answer.Embeddings.empty() ? 0 : answer.Embeddings.front().size()},
            {"note", "embedding vectors intentionally omitted"}});
      },
      "", started);
  return std::move(answer.Embeddings);
}

Result<std::string> Client::Chat(const Context& ctx, std::string_view system, std::string_view user,
                                 ChatMode mode) {
  return ChatWithHistory(ctx, system, {}, user, mode);
}

Result<std::string> Client::ChatWithHistory(const Context& ctx, std::string_view system,
                                            const std::vector<Turn>& history, std::string_view user,
                                            ChatMode mode) {
  std::vector<Turn> messages;
  // Room for the system and user messages around the history; filtering can leave some of it
  // unused.
  messages.reserve(history.size() + 2);
  if (!trimSpace(system).empty()) messages.push_back(Turn{"system", std::string(system), {}});
  for (const auto& turn : history) {
    // Roles are matched trimmed and in lower case, so " User " is kept as "user". Turns with other
    // roles or blank text are dropped, which keeps the history from adding a second system
    // message.
    std::string role = unicodeLower(trimSpace(turn.Role));
    if ((role == "user" || role == "assistant") && !trimSpace(turn.Content).empty()) {
      messages.push_back(Turn{std::move(role), turn.Content, {}});
    }
  }
  // Added even when blank, so the list ends with a user turn and is not empty.
  messages.push_back(Turn{"user", std::string(user), {}});

  // GenerationOptions returns a copy that lives until chatWithRetry is done, so a concurrent
  // ConfigureGeneration does not change the options between the first try and the retry.
  auto answer = chatWithRetry(ctx, messages, nullptr, mode, GenerationOptions(mode));
  if (!answer) return std::unexpected(answer.error());
  return std::string(trimSpace(answer->Content));
}

// Messages go out as given, without the filtering of ChatWithHistory, and the options come from
// the caller instead of the configured ones. The whole turn is returned so that the caller gets
// its tool calls.
Result<Turn> Client::ChatWithTools(const Context& ctx, const std::vector<Turn>& messages,
                                   const std::vector<Tool>& tools,
                                   const llm::GenerationOptions& options) {
  return chatWithRetry(ctx, messages, &tools, ChatMode::Text, options);
}

Result<std::vector<std::vector<double>>> Client::Embed(const Context& ctx,
                                                       const std::vector<std::string>& inputs) {
  // An empty batch succeeds without resolving a model or contacting the server.
  if (inputs.empty()) return std::vector<std::vector<double>>{};
  std::string model = ensureEmbeddingModel(ctx);
  if (model.empty()) return std::unexpected(ErrNoEmbeddingModel);

  auto vectors = embedOnce(ctx, model, inputs);
  if (!vectors && isModelNotFound(vectors.error().message)) {
    llm::Status st = ResolveModels(ctx);
    // Same rule as for chat: retry once, and only with a model other than the one that failed.
    if (st.EmbeddingReady && canonicalModel(st.EmbeddingModel) != canonicalModel(model)) {
      vectors = embedOnce(ctx, st.EmbeddingModel, inputs);
    }
  }
  return vectors;
}

}  // namespace orvane::llm
