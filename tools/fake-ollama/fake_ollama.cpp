/*
 * Runs an HTTP server that answers model listing, chat and embedding requests with scripted
 * answers, or with plausible defaults when none is queued. Start binds the port and serves on a
 * thread of its own; each handler first records the request, then looks for a queued answer, and
 * only then checks the model name and builds a default. The test's calls and the handlers meet in
 * Impl, where one mutex guards the queues, the model list and the recorded requests. Stop raises a
 * flag that also ends scripted delays, then joins the thread.
 */
#include "fake-ollama/fake_ollama.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "http/http.h"

namespace orvane::fake {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
// Requests are kept whole (the old library read every body to its end).
constexpr std::size_t kMaxRequestBody = 64 * 1048576;

// The result depends only on the bytes and the seed, so digests, call ids and vectors repeat from
// run to run. Overflow of the product wraps, as unsigned arithmetic does, and an empty string
// returns the seed.
std::uint64_t fnv1a(std::string_view s, std::uint64_t seed = 1469598103934665603ull) {
  std::uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The form under which the server finds a model: "Llama3:latest" and "llama3" are one model.
std::string modelKey(std::string_view name) {
  // Lower case comes first, so ":LATEST" is dropped too. Other tags stay part of the key:
  // "llama3:8b" and "llama3" differ.
  std::string k = asciiLower(trimSpace(name));
  constexpr std::string_view latest = ":latest";
  if (hasSuffix(k, latest)) k.resize(k.size() - latest.size());
  return k;
}

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use storage shared between threads.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

// A value that is no object, a missing key and a member of another type all give an empty string,
// so callers need no checks of their own.
std::string stringMember(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Everything here derives from the name and the list position, so the same model list gives the
// same entries each time. Four seeds give four 16-digit parts, a digest of 64 hex digits. The day
// runs from 28 at position 0 down to 2 at position 26, then starts again at 28, so it stays valid
// in May.
json::Value tagEntry(const std::string& name, std::size_t position) {
  std::string digest = fmt::format("{:016x}{:016x}{:016x}{:016x}", fnv1a(name), fnv1a(name, 7),
                                   fnv1a(name, 11), fnv1a(name, 13));
  // Cuts at the first colon, dot or digit: "llama3.2:3b" gives "llama". A name with none of these
  // is used whole, because substr accepts npos as a length.
  std::string family = name.substr(0, name.find_first_of(":.0123456789"));
  return json::Value{
      {"name", name},
      {"model", name},
      {"modified_at", fmt::format("2025-05-{:02}T17:37:44.706015396+02:00", 28 - position % 27)},
      {"size", 2019393189 + static_cast<std::int64_t>(fnv1a(name) % 1000000)},
      {"digest", digest},
      {"details",
       {{"parent_model", ""},
        {"format", "gguf"},
        {"family", family},
        {"families", json::Value::array({family})},
        {"parameter_size", "3.2B"},
        {"quantization_level", "Q4_K_M"}}}};
}

}  // namespace

// Embedding requests are known by path alone; chat requests are told apart by their system prompt,
// then by their tools. A chat that fits neither has no kind and can only get answers queued for
// the endpoint.
std::optional<RequestKind> requestKind(std::string_view path, const json::Value& body) {
  if (path == "/api/embed") return RequestKind::Embed;
  if (path != "/api/chat" || !body.is_object()) return std::nullopt;
  std::string system;
  if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (const auto& m : *messages) {
      if (stringMember(m, "role") == "system") {
        system = stringMember(m, "content");
        // Only the first system message counts, even if its content is empty or not a string.
        break;
      }
    }
  }
  // The prompt markers are tested before the tools, so a planner request that also offers tools is
  // still a Planner and not an Agent.
  if (system.find("Kanban-Organizer") != std::string::npos) return RequestKind::Kanban;
  if (system.find("Task-Scout") != std::string::npos) return RequestKind::Scout;
  if (system.find("JSON-Workflow-Planner") != std::string::npos) return RequestKind::Planner;
  if (auto tools = body.find("tools");
      tools != body.end() && tools->is_array() && !tools->empty()) {
    return RequestKind::Agent;
  }
  return std::nullopt;
}

// The match is exact, capitals included; an unknown name gives nullopt for the caller to handle.
std::optional<RequestKind> requestKindNamed(std::string_view name) {
  if (name == "agent") return RequestKind::Agent;
  if (name == "planner") return RequestKind::Planner;
  if (name == "kanban") return RequestKind::Kanban;
  if (name == "scout") return RequestKind::Scout;
  if (name == "embed") return RequestKind::Embed;
  return std::nullopt;
}

Answer Answer::Text(std::string content) {
  return Message(json::Value{{"role", "assistant"}, {"content", std::move(content)}});
}

// Turns plain name and arguments pairs into the nested form of the chat protocol. A call without
// arguments goes out without that key, not with an empty object.
Answer Answer::ToolCalls(const json::Value& calls, std::string content) {
  json::Value wire = json::Value::array();
  int index = 0;
  for (const auto& call : calls) {
    json::Value function = {{"index", index}, {"name", stringMember(call, "name")}};
    if (call.contains("arguments")) function["arguments"] = call["arguments"];
    // Elements of a braced list are evaluated left to right, so the id is hashed from function
    // before function is moved away. The index is part of the hashed text, so two equal calls are
    // hashed from different input.
    wire.push_back({{"id", fmt::format("call_{:08x}",
                                       static_cast<std::uint32_t>(fnv1a(function.dump()) + index))},
                    {"function", std::move(function)}});
    ++index;
  }
  return Message(json::Value{
      {"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(wire)}});
}

// Holds only the assistant message; the model name, time and counters are added when it is sent,
// since they depend on the request.
Answer Answer::Message(json::Value message) {
  Answer a;
  a.message = std::move(message);
  return a;
}

// Unlike Message, this body is sent as it stands, without the chat envelope.
Answer Answer::Json(json::Value body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::Error(int status, std::string message) {
  return Json(json::Value{{"error", std::move(message)}}, status);
}

// The text skips the JSON encoder, so a test can send a broken or cut-off body. It still goes out
// with the JSON content type.
Answer Answer::Raw(int status, std::string body) {
  Answer a;
  a.status = status;
  a.raw = std::move(body);
  return a;
}

// The vectors are sent as given; their number is not compared with the inputs of the request that
// receives them.
Answer Answer::Embeddings(std::vector<std::vector<double>> vectors) {
  json::Value list = json::Value::array();
  for (auto& v : vectors) list.push_back(std::move(v));
  return Json(json::Value{{"model", "scripted"}, {"embeddings", std::move(list)}});
}

Answer Answer::Dropped() {
  Answer a;
  a.drop = true;
  return a;
}

// Turns text into a unit vector by feature hashing: each word and each three-byte piece of it adds
// a weight to one slot. Texts that share words or word parts share slots and so tend to point the
// same way, which lets similarity search give sensible results without a model.
std::vector<double> FakeOllama::EmbedText(std::string_view text, int dimension) {
  // At least one slot is kept, since the slot is chosen by a remainder and a size of zero would
  // divide by zero.
  std::vector<double> v(static_cast<std::size_t>(std::max(dimension, 1)), 0.0);
  auto add = [&](std::string_view feature, double weight) {
    std::uint64_t h = fnv1a(feature);
    // The remainder picks the slot and the top bit the sign, so features that collide may cancel
    // instead of always adding up.
    v[h % v.size()] += (h >> 63) != 0 ? -weight : weight;
  };
  std::string lower = unicodeLower(text);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    add(word, 1.0);
    // The brackets mark where a word starts and ends: "cat" yields "#<ca", "#cat" and "#at>", each
    // at 0.35, beside the whole word at 1.0. The hash sign keeps the piece "#cat" apart from the
    // word "cat".
    std::string padded = "<" + word + ">";
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) add("#" + padded.substr(i, 3), 0.35);
    word.clear();
  };
  for (char c : lower) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to UTF-8 sequences and count as word characters, so "müll" stays
    // one word. The cast matters too: isalnum is undefined for a negative char.
    if (std::isalnum(b) != 0 || b >= 0x80)
      word += c;
    else
      flush();
  }
  // A text that ends in a word has no separator to trigger the last flush.
  flush();

  double norm = 0;
  for (double x : v) norm += x * x;
  // Text without words, or whose weights cancel out, has no length to divide by. It gets the first
  // axis instead, so the result is still a unit vector.
  if (norm == 0) {
    v[0] = 1;
    return v;
  }
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

struct FakeOllama::Impl {
  // The model list is copied out of the options because SetModels replaces it later under the
  // lock, while options stay unchanged after construction and are read without it.
  explicit Impl(FakeOptions o) : options(std::move(o)), models(options.models) {}

  FakeOptions options;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;                                  // guarded by mu
  std::vector<std::string> models;                        // guarded by mu
  // One first-in, first-out queue per Endpoint, with the enum value as index; a further endpoint
  // needs a larger array. The same holds for RequestKind and kindScripts.
  std::array<std::deque<Answer>, 4> scripts;              // guarded by mu
  std::array<std::deque<Answer>, 5> kindScripts;          // guarded by mu
  // Shared ownership lets ClearRequests empty the list while a handler is still answering: the
  // handler keeps its own reference.
  std::vector<std::shared_ptr<const Received>> received;  // guarded by mu
  std::vector<std::string> unscripted;                    // guarded by mu

  // True when the request is one the scripts must not answer (a background job's).
  bool leaveUnscripted(const Received& r) {
    std::lock_guard lock(mu);
    // Markers are searched in the raw body, so they must be written as they appear in the JSON
    // text, escapes included. An empty marker matches every request.
    for (const auto& marker : unscripted) {
      if (r.body.find(marker) != std::string::npos) return true;
    }
    return false;
  }

  // The next answer for the request's kind, none when that queue is empty.
  std::optional<Answer> nextOfKind(const Received& r) {
    auto kind = requestKind(r.path, r.json);
    if (!kind) return std::nullopt;
    std::lock_guard lock(mu);
    auto& q = kindScripts[static_cast<std::size_t>(*kind)];
    if (q.empty()) return std::nullopt;
    // Taking the answer and removing it happen under one lock, so two requests at once cannot
    // receive the same one.
    Answer a = std::move(q.front());
    q.pop_front();
    return a;
  }

  // Like nextOfKind, but for the queue of the whole endpoint, whatever the request contains.
  std::optional<Answer> next(Endpoint e) {
    std::lock_guard lock(mu);
    auto& q = scripts[static_cast<std::size_t>(e)];
    if (q.empty()) return std::nullopt;
    Answer a = std::move(q.front());
    q.pop_front();
    return a;
  }

  bool installed(std::string_view model) {
    std::lock_guard lock(mu);
    std::string key = modelKey(model);
    for (const auto& m : models) {
      if (modelKey(m) == key) return true;
    }
    return false;
  }

  // Runs before any answer is chosen, so a test can see a request that is still waiting out its
  // delay or will be refused. After the push the entry is no longer changed, so handlers read it
  // without the lock.
  std::shared_ptr<const Received> record(const http::Request& req) {
    auto shared = std::make_shared<Received>();
    Received& r = *shared;
    r.method = req.method;
    r.path = req.path;
    r.content_type = req.header("Content-Type");
    r.headers = req.headers;
    r.body = req.body;
    // A body that does not parse is still recorded as text; json then keeps its initial value.
    if (auto parsed = json::parse(req.body)) r.json = std::move(*parsed);
    if (options.log) {
      std::cerr << fmt::format("fake-ollama: {} {} ({} bytes)\n", r.method, r.path, r.body.size());
    }
    std::lock_guard lock(mu);
    received.push_back(shared);
    return shared;
  }

  // Waits out a scripted delay; Stop ends it early.
  void pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mu);
    // The condition is tested before sleeping and after every wake-up, so a pause begun after Stop
    // returns at once and a spurious wake-up does not cut it short. The wait releases mu, so other
    // requests go on meanwhile.
    stopped_cv.wait_for(lock, d, [&] { return stopping; });
  }

  static void sendJson(http::Response& res, int status, const json::Value& body) {
    res.status = status;
    res.content_type = kJsonType;
    res.body = json::encodeValue(body);
  }

  // Wraps a message in the fields of a finished, non-streamed reply. The model name is echoed from
  // the request and the counters are fixed, so between two equal requests only the time differs.
  json::Value chatEnvelope(const Received& r, json::Value message) {
    return json::Value{{"model", stringMember(r.json, "model")},
                       {"created_at", nowText()},
                       {"message", std::move(message)},
                       {"done_reason", "stop"},
                       {"done", true},
                       {"total_duration", 3244883583},
                       {"load_duration", 2969184542},
                       {"prompt_eval_count", 169},
                       {"prompt_eval_duration", 141656333},
                       {"eval_count", 18},
                       {"eval_duration", 133293625}};
  }

  // The first form that is set wins: drop, then raw, then message, then body. The delay comes
  // before all of them, so a dropped connection can be slow as well.
  void answer(const Received& r, Answer a, http::Response& res) {
    pause(a.delay);
    if (a.drop) {
      // A producer that fails before its first piece: the header is out, then the server
      // closes the connection without ending the body.
      res.status = 200;
      res.content_type = kJsonType;
      res.stream = [](const http::BodyWriter&) { throw std::runtime_error("dropped"); };
      return;
    }
    if (a.raw) {
      res.status = a.status;
      res.content_type = kJsonType;
      res.body = *a.raw;
      return;
    }
    if (a.message) {
      sendJson(res, a.status, chatEnvelope(r, std::move(*a.message)));
      return;
    }
    sendJson(res, a.status, a.body);
  }

  void handleTags(const http::Request& req, http::Response& res) {
    auto recorded = record(req);
    const Received& r = *recorded;
    if (auto scripted = next(Endpoint::Tags)) return answer(r, std::move(*scripted), res);
    json::Value list = json::Value::array();
    {
      // The lock covers only the reading of the list; encoding the response happens after it is
      // released.
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < models.size(); ++i) list.push_back(tagEntry(models[i], i));
    }
    sendJson(res, 200, json::Value{{"models", std::move(list)}});
  }

  // The real server's checks of the model name; true when it answered already.
  bool rejectModel(const Received& r, http::Response& res, bool embed) {
    // Checks run from the outside in: a body that is no object gets 400, a blank model 400, an
    // unknown one 404. The embed flag changes only the wording of the 404. Scripted answers never
    // get here, so they work for models that are not installed.
    if (!r.json.is_object()) {
      sendJson(res, 400, {{"error", "invalid request body"}});
      return true;
    }
    std::string model = stringMember(r.json, "model");
    if (trimSpace(model).empty()) {
      sendJson(res, 400, {{"error", "model is required"}});
      return true;
    }
    if (!installed(model)) {
      sendJson(res, 404,
               {{"error", embed ? fmt::format("model \"{}\" not found, try pulling it first", model)
                                : fmt::format("model '{}' not found", model)}});
      return true;
    }
    return false;
  }

  void handleChat(const http::Request& req, http::Response& res) {
    auto recorded = record(req);
    const Received& r = *recorded;
    if (auto scripted = nextOfKind(r)) return answer(r, std::move(*scripted), res);
    // The marker holds back only the endpoint's queue. Answers queued for a kind were already
    // tried above, so a marked request can still receive one of those.
    if (!leaveUnscripted(r)) {
      if (auto scripted = next(Endpoint::Chat)) return answer(r, std::move(*scripted), res);
    }
    if (rejectModel(r, res, false)) return;
    // A format of null counts as absent. Any other value asks for JSON, and an empty object is the
    // smallest reply that parses.
    bool json_mode = r.json.contains("format") && !r.json["format"].is_null();
    std::string content = json_mode ? "{}" : options.reply;
    sendJson(res, 200,
             chatEnvelope(r, json::Value{{"role", "assistant"}, {"content", std::move(content)}}));
  }

  void handleWebhook(const http::Request& req, http::Response& res) {
    auto recorded = record(req);
    // Reached only if the webhook option added the route. With nothing queued the caller gets 200
    // and an empty object.
    if (auto scripted = next(Endpoint::Other)) return answer(*recorded, std::move(*scripted), res);
    sendJson(res, 200, json::Value::object());
  }

  void handleEmbed(const http::Request& req, http::Response& res) {
    auto recorded = record(req);
    const Received& r = *recorded;
    // An answer queued for the Embed kind goes before one queued for the endpoint, whichever was
    // queued first.
    if (auto scripted = nextOfKind(r)) return answer(r, std::move(*scripted), res);
    if (auto scripted = next(Endpoint::Embed)) return answer(r, std::move(*scripted), res);
    if (rejectModel(r, res, true)) return;
    std::vector<std::string> inputs;
    // One string gives one vector and an array one per item, in order. A missing or null input is
    // no error: it gives 200 with an empty list.
    const json::Value input = r.json.value("input", json::Value());
    if (input.is_string()) {
      inputs.push_back(input.get<std::string>());
    } else if (input.is_array()) {
      for (const auto& item : input) {
        // One item that is not a string refuses the whole request, before any vector is computed.
        if (!item.is_string()) return sendJson(res, 400, {{"error", "invalid input type"}});
        inputs.push_back(item.get<std::string>());
      }
    } else if (!input.is_null()) {
      return sendJson(res, 400, {{"error", "invalid input type"}});
    }
    json::Value vectors = json::Value::array();
    for (const auto& text : inputs) vectors.push_back(EmbedText(text, options.dimension));
    // The prompt count is eight per input, so three texts report 24, whatever their length.
    sendJson(res, 200,
             json::Value{{"model", stringMember(r.json, "model")},
                         {"embeddings", std::move(vectors)},
                         {"total_duration", 14143917},
                         {"load_duration", 1019500},
                         {"prompt_eval_count", static_cast<std::int64_t>(inputs.size()) * 8}});
  }
};

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give an empty string.
std::string Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiLower(key) == asciiLower(name)) return value;
  }
  return "";
}

FakeOllama::FakeOllama(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

Result<std::unique_ptr<FakeOllama>> FakeOllama::Start(FakeOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // Routes, wrapper and thread all keep this raw pointer. It stays valid when the unique_ptr moves
  // into the FakeOllama, because the Impl itself does not move; the thread must therefore be
  // joined before Impl is destroyed.
  Impl* p = impl.get();
  auto route = [p](http::Method method, const char* path,
                   void (Impl::*handle)(const http::Request&, http::Response&)) {
    return http::Route{method, path,
                       [p, handle](const http::Request& q) {
                         http::Response r;
                         (p->*handle)(q, r);
                         return r;
                       },
                       http::Body::Json, kMaxRequestBody};
  };
  std::vector<http::Route> routes = {
      route(http::Method::Get, "/api/tags", &Impl::handleTags),
      route(http::Method::Post, "/api/chat", &Impl::handleChat),
      route(http::Method::Post, "/api/embed", &Impl::handleEmbed),
  };
  if (p->options.webhook)
    routes.push_back(route(http::Method::Post, "/{hook}", &Impl::handleWebhook));
  // Every other request ends at the server's catch-all: it is recorded and answered with the
  // real server's 404 text.
  auto unrouted = [p](http::Handler next) -> http::Handler {
    return [p, next = std::move(next)](const http::Request& q) {
      // This repeats the route table above: a path added there but not here would be answered with
      // 404 before its handler is reached. HEAD is let through for the path that GET serves.
      bool routed = (q.method == "GET" || q.method == "HEAD") ? q.path == "/api/tags"
                    : q.method == "POST" ? q.path == "/api/chat" || q.path == "/api/embed"
                                         : false;
      if (routed || (p->options.webhook && q.method == "POST")) return next(q);
      p->record(q);
      http::Response r;
      r.status = 404;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "404 page not found";
      return r;
    };
  };
  p->server = std::make_unique<http::Server>(http::ServerOptions{}, std::move(routes),
                                             std::vector<http::StaticFile>{}, unrouted);

  const std::string& host = p->options.host;
  // An IPv6 host needs brackets so that its colons are not read as the port separator: "::1" with
  // port 8080 becomes "[::1]:8080".
  bool v6 = host.find(':') != std::string::npos;
  std::string address =
      fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", p->options.port);
  // Binding happens before the thread starts, so a failure is returned to the caller and there is
  // no thread to join.
  if (auto bound = p->server->Bind(address); !bound) {
    return fail(p->options.port == 0
                    ? fmt::format("fake-ollama: cannot listen on {}", host)
                    : fmt::format("fake-ollama: cannot listen on {}:{}", host, p->options.port));
  }
  // Asked only after binding: with port 0 the system picks a free one, and url needs the real
  // number.
  int port = p->server->Port();
  // The flag is also raised when Serve returns by itself, so Wait does not block forever on a
  // server that has ended.
  p->thread = std::thread([p] {
    (void)p->server->Serve();
    std::lock_guard lock(p->mu);
    p->stopping = true;
    p->stopped_cv.notify_all();
  });
  return std::unique_ptr<FakeOllama>(new FakeOllama(std::move(impl), port));
}

// Joins the serving thread while impl_ still exists; calling Stop by hand beforehand is allowed.
FakeOllama::~FakeOllama() { Stop(); }

// Uses the bound port, not the requested one, which may be 0.
std::string FakeOllama::url() const {
  const std::string& host = impl_->options.host;
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port_);
}

// Replaces the whole list. Requests already past their model check are not affected.
void FakeOllama::SetModels(std::vector<std::string> models) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(models);
}

void FakeOllama::Queue(Endpoint endpoint, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[static_cast<std::size_t>(endpoint)].push_back(std::move(answer));
}

void FakeOllama::QueueFor(RequestKind kind, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->kindScripts[static_cast<std::size_t>(kind)].push_back(std::move(answer));
}

// Markers add up and last as long as the server; nothing here removes them.
void FakeOllama::AnswerByDefault(std::string marker) {
  std::lock_guard lock(impl_->mu);
  impl_->unscripted.push_back(std::move(marker));
}

// Zero means that every scripted answer has been taken by a request, though one may still be
// waiting out its delay.
std::size_t FakeOllama::Pending() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& q : impl_->scripts) n += q.size();
  for (const auto& q : impl_->kindScripts) n += q.size();
  return n;
}

// Returns copies made under the lock, in order of arrival, so the caller can inspect them while
// further requests come in.
std::vector<Received> FakeOllama::Requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) out.push_back(*r);
  return out;
}

std::vector<Received> FakeOllama::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) {
    if (r->path == path) out.push_back(*r);
  }
  return out;
}

// Forgets only the recorded requests; queued answers, markers and models remain.
void FakeOllama::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

// The flag goes up first so that handlers sleeping in pause wake instead of holding up the
// shutdown. The lock is released before the join, because the serving thread takes it on its way
// out and would otherwise deadlock. The joinable test lets a second call pass.
void FakeOllama::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->server->Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Blocks until Stop is called or serving ends, and returns at once if that has already happened.
// It does not join the thread; Stop does.
void FakeOllama::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopping; });
}

}  // namespace orvane::fake
