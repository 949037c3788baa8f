// A scriptable stand-in for the Ollama HTTP server, for tests, benchmarks and development.
//
// It speaks GET /api/tags, POST /api/chat and POST /api/embed in the shapes of the real server
// and listens on a loopback port (0: a free one). Without a script it answers like a server
// with the configured models installed: unknown models get the real server's 404 texts, chat
// gets a fixed reply ("{}" in JSON mode), embed gets deterministic unit vectors from hashed
// word and trigram features, so equal texts give equal vectors and texts that share words give
// similar ones. Tests queue answers per endpoint or per kind of request (used once each, in
// order) and read back every request received.
//
// Thread-safety: all methods may be called from any thread while the server runs; requests are
// served on the HTTP server's worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvane::fake {

// Other: a POST to any other path (see FakeOptions::webhook).
enum class Endpoint { Tags, Chat, Embed, Other };

// What a request is for, told from its body: the agent's tool-calling request (it carries a
// tool catalogue), the workflow planner, the kanban planner and the task scout (each told by
// the opening of its system prompt), and embeddings (POST /api/embed). Other chat requests have
// no kind of their own.
enum class RequestKind { Agent, Planner, Kanban, Scout, Embed };

// The kind of a request as received, none for a chat request of no known kind (and for
// anything but chat and embed).
std::optional<RequestKind> requestKind(std::string_view path, const json::Value& body);
// "agent", "planner", "kanban", "scout", "embed"; none for other names.
std::optional<RequestKind> requestKindNamed(std::string_view name);

// One scripted answer.
struct Answer {
  int status = 200;
  // For chat answers built by Text/ToolCalls/Message: the "message" object; the rest of the
  // answer (model, created_at, done, timings) is filled in from the request.
  std::optional<json::Value> message;
  json::Value body;                // sent as JSON when neither message nor raw is set
  std::optional<std::string> raw;  // sent byte for byte
  std::chrono::milliseconds delay{0};
  bool drop = false;  // send the headers, then close the connection without the body

  // A chat answer with text only.
  static Answer Text(std::string content);
  // A chat answer with tool calls. `calls` is a list of {"name": ..., "arguments": ...}; the
  // arguments are sent exactly as given (object, string, null, number...) and left out when the
  // element has no "arguments" member. Each call gets an "id" and an "index" as current servers
  // send them.
  static Answer ToolCalls(const json::Value& calls, std::string content = "");
  // A chat answer with this exact "message" object.
  static Answer Message(json::Value message);
  static Answer Json(json::Value body, int status = 200);
  // {"error": message} with the status.
  static Answer Error(int status, std::string message);
  static Answer Raw(int status, std::string body);
  static Answer Embeddings(std::vector<std::vector<double>> vectors);
  // Headers of a 200 answer, then a closed connection.
  static Answer Dropped();

  Answer& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

// One request as received.
struct Received {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  json::Value json;  // the parsed body; null when it is not JSON
  std::multimap<std::string, std::string> headers;

  // The first value of a header field, its name matched regardless of letter case; "" if none.
  std::string header(std::string_view name) const;
};

struct FakeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::vector<std::string> models;
  int dimension = 384;
  std::string reply = "Hallo! Ich bin der Test-Server und beantworte jede Frage gleich.";
  bool log = false;  // one line per request on standard error
  // Stands in for a webhook or push receiver as well: a POST to a one-segment path ("/topic")
  // takes the next answer queued for Endpoint::Other, else 200 with {}; without this such
  // requests get the real server's 404.
  bool webhook = false;
};

class FakeOllama {
 public:
  // Binds and starts serving. Errors: the address cannot be bound.
  static Result<std::unique_ptr<FakeOllama>> Start(FakeOptions options);
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  int port() const { return port_; }
  std::string url() const;

  // The installed models, most recently modified first (the order of /api/tags).
  void SetModels(std::vector<std::string> models);
  void Queue(Endpoint endpoint, Answer answer);
  // An answer for the next request of this kind only. A request takes its kind's answers
  // first, and the endpoint's queue only once they are used up, so that background jobs never
  // take the answers a conversation needs.
  void QueueFor(RequestKind kind, Answer answer);
  // Chat requests whose body contains marker never take a queued answer; they get the default
  // one. Lets a test script a conversation while background jobs of the server (the task scout
  // after a chat message) talk to the same fake.
  void AnswerByDefault(std::string marker);
  // Scripted answers not used yet, over all endpoints.
  std::size_t Pending() const;

  std::vector<Received> Requests() const;
  std::vector<Received> Requests(std::string_view path) const;
  void ClearRequests();

  // Stops listening and ends pending delays at once; idempotent.
  void Stop();
  // Blocks until the server stops.
  void Wait();

  // The vector the default embed answer gives for a text.
  static std::vector<double> EmbedText(std::string_view text, int dimension);

 private:
  struct Impl;
  explicit FakeOllama(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace orvane::fake
