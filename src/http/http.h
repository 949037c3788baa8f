// The HTTP face of the server: the project's own request/response types, the route table, the
// middleware chain and the embedded static files. The library underneath (Boost.Beast over
// Asio) stays inside a few .cpp files of src/http/; handlers never see it.
//
// Threading: connections cost no thread. A small fixed set of I/O threads accepts, reads and
// writes asynchronously; a handler runs on a worker pool only once its whole request has been
// read, so idle, slow and half-open connections never hold a worker. Handlers run concurrently
// and must be thread-safe; a handler that throws ends only its own request (500, then the
// connection is closed). The request's Context is cancelled when the client goes away or the
// answer's deadline passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::http {

struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // as sent by the client
  std::string content_type;  // the part's media type, may be empty
  std::string content;       // cut at the route's body limit
};

struct Request {
  std::string method;
  std::string path;                 // percent-decoded, without query
  std::string query;                // the raw query string after "?" (without it), "" when none
  std::vector<std::string> params;  // path parameters ("{id}") in order
  std::multimap<std::string, std::string> headers;
  std::string body;       // read up to the route's limit; the rest is discarded
  bool body_cut = false;  // the body was longer than the route's limit (and so was cut)
  std::vector<UploadedFile> files;
  bool multipart_error = false;  // body declared multipart but could not be parsed
  // Carries the trace id once request tracing sets it; cancelled when the client goes away
  // (closed or reset connection) or the answer's deadline passes. Mutable so that the tracing
  // layer can give the request its trace context in place instead of copying the whole request.
  mutable Context ctx;

  std::string header(const std::string& name) const;
  const UploadedFile* file(std::string_view field) const;
};

// Writes one piece of a streamed answer; false when the client has gone (stop producing).
using BodyWriter = std::function<bool(std::string_view chunk)>;
// Produces a streamed answer piece by piece through the writer; runs on the handler's worker.
// A producer that throws ends the connection without ending the body (the client sees a cut
// answer, not a complete one).
using BodyStream = std::function<void(const BodyWriter& write)>;

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, sent in place of `body`: a large immutable encoding shared between answers (the
  // cached state), never copied per request.
  std::shared_ptr<const std::string> shared_body;
  // When set, the answer is streamed (chunked) from this producer in place of `body`.
  BodyStream stream;

  // The bytes of a non-streamed answer: shared_body when set, else body.
  std::string_view bodyView() const { return shared_body ? std::string_view(*shared_body) : body; }

  // JSON answer: the encoded value followed by one newline.
  static Response Json(int status, std::string encoded);
  // Plain-text error: the message followed by one newline, with nosniff.
  static Response Text(int status, std::string_view message);
  static Response Ok();  // {"ok":true}
};

using Handler = std::function<Response(const Request&)>;

// MultipartOrJson: a multipart form, or (when the Content-Type is JSON) a JSON body of at most
// 2 MiB in `body`, for routes that take either an upload or a small JSON request.
enum class Body { None, Json, Multipart, MultipartOrJson };

// The methods a route can serve. GET routes also answer HEAD; every other method (OPTIONS,
// TRACE, unknown tokens) goes to the catch-all file server.
enum class Method { Get, Post, Put, Patch, Delete };

// "GET", "POST", ...
std::string_view methodName(Method method);
// The method of a request line token, exactly as written (upper case); nullopt for others.
std::optional<Method> parseMethod(std::string_view name);

struct Route {
  Method method;
  std::string pattern;  // "/api/tasks/{id}": {id} is exactly one non-empty segment
  Handler handler;
  Body body = Body::None;
  std::size_t limit = 2097152;  // most bytes kept from the body (or from each uploaded file)
  // Runs the handler on the I/O thread that read the request instead of a handler thread: for
  // cheap, much-polled answers whose handler never blocks (no lock held for long by others, no
  // disk or network). Everything else waits on the I/O thread's other connections meanwhile.
  bool quick = false;
  // Tried on the I/O thread before the handler is handed to a worker: the answer when it can be
  // given at once from what is kept (a 304 or the bytes of a kept answer), nullopt when the
  // handler must run. Must be quick and must never block, like a quick route's handler.
  std::function<std::optional<Response>(const Request&)> quick_answer = {};
};

// An embedded file of the dashboard.
struct StaticFile {
  std::string_view name;  // "index.html"
  std::string_view data;
};

// Decides, once a request's header has been read, whether the server takes the request at
// all. The Request has method, path and headers, no body and no params. A response means
// "refused": it is sent with "Connection: close" and the connection closed after it, without
// the body being read. Runs on an I/O thread: it must be quick and must not block.
using AdmitHook = std::function<std::optional<Response>(const Request& head)>;

struct ServerOptions {
  // The request header within this time of the connection's opening or of its first byte.
  std::chrono::seconds header_timeout{5};
  // The whole request (header and body) within this time of the same moment.
  std::chrono::seconds read_timeout{60};
  // The answer written within this time of the request having been read; past it the handler's
  // Context is cancelled and the connection closed.
  std::chrono::seconds write_timeout{180};
  // A keep-alive connection without a new request is closed after this time.
  std::chrono::seconds idle_timeout{90};
  std::size_t max_workers = 512;                 // handler threads, grown on demand
  std::size_t max_connections = 4096;            // open connections; more are closed at once
  std::size_t max_connections_per_client = 512;  // open connections of one client address
  // I/O threads; 0: one per CPU the process may run on (sched_getaffinity), at most 8.
  std::size_t io_threads = 0;
  // Bytes of request bodies and answers in flight at once; a request whose body would pass it
  // is refused with 503 and Retry-After. The default leaves most of a 1 GB board to the rest.
  std::size_t memory_budget = 192ull * 1048576;
  std::size_t max_header_bytes = 32768;  // request line and header lines: more is 431
  std::size_t max_header_fields = 100;   // header lines: more is 431
  AdmitHook admit;                       // empty: every request is admitted
};

// The request-tracing layer: wraps every routed handler (installed by the trace subsystem;
// the default passes requests through).
using HandlerWrapper = std::function<Handler(Handler next)>;

// The answer text of a request refused for the memory budget (503, with Retry-After).
inline constexpr std::string_view kBusyRefused =
    "Server ausgelastet: zu viele große Anfragen gleichzeitig, bitte in einigen Sekunden erneut "
    "versuchen";
inline constexpr std::string_view kBusyRetryAfter = "5";
// The answer text of a JSON body over the route's limit (413).
std::string bodyTooLargeMessage(std::size_t limit);

// The five security headers every answer carries.
const std::vector<std::pair<std::string, std::string>>& securityHeaders();
// "%s %s %s": method, path, elapsed time rounded to milliseconds.
std::string requestLogLine(std::string_view method, std::string_view path,
                           std::chrono::nanoseconds elapsed);
// Media type by file extension ("text/html; charset=utf-8" ...).
std::string mediaTypeFor(std::string_view name);
// The static file server: "/" -> index.html, "/index.html" -> redirect to "/", others by name,
// 404 "404 page not found" when no file has the name.
Response serveStatic(const std::vector<StaticFile>& files, std::string_view path);

// Splits "host:port" (host may be empty or a bracketed IPv6 literal).
Result<std::pair<std::string, int>> splitHostPort(std::string_view address);

class Server {
 public:
  Server(ServerOptions options, std::vector<Route> routes, std::vector<StaticFile> files,
         HandlerWrapper tracing = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address (empty host: all interfaces, IPv4 and IPv6). Errors: a route table entry
  // that cannot be served (a pattern not starting with "/", an unclosed "{"), bad address,
  // address in use, permission.
  Result<void> Bind(const std::string& address);
  // The bound port (after Bind).
  int Port() const;
  // Serves until Stop(); returns an error when serving ends abnormally.
  Result<void> Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http
