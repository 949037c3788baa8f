// The system's HTTP client (the LLM client's transport): one request/response exchange with a
// JSON body, bounded in time and in the size of the answer it keeps.
//
// Every exchange uses its own connection and its own I/O loop on the calling thread, so any
// number of threads may send at once and no thread is kept besides the caller's. One overall
// deadline covers the whole exchange (name lookup, connect, TLS, write, read): the earlier of
// the Context's deadline and the client's time-out; a cancelled Context ends the exchange
// within a few milliseconds. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvane::http {

// An absolute http:// or https:// address split into the part that names the server and the
// request path (which keeps any path of the base address).
struct HttpTarget {
  std::string url;     // as given
  std::string origin;  // "http://127.0.0.1:11434"
  std::string path;    // "/api/tags"

  // Errors: no http/https scheme, no host, a bad port, a query or fragment, a blank in the URL.
  static Result<HttpTarget> Parse(std::string_view url);
  // As Parse, for the address of one resource: a query is kept in the path, a fragment dropped.
  static Result<HttpTarget> ParseResource(std::string_view url);
};

// Header fields, in order: extra request fields (a "Content-Type" among them replaces the JSON
// default; values must not hold line breaks), and an answer's fields as received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string body;        // at most the byte limit of the request
  bool truncated = false;  // the answer was longer than the limit and was cut there
  HttpHeaders headers;     // as received

  // The first header of that name (case-insensitive), "" when none.
  std::string header(std::string_view name) const;
};

enum class HttpMethod { Get, Post };

class HttpClient {
 public:
  explicit HttpClient(std::chrono::nanoseconds timeout = std::chrono::seconds(120));
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request with extra_headers besides its own (POST bodies as "Content-Type:
  // application/json") and returns the status and at most body_limit bytes of the answer; any
  // status counts as an answer. Errors are transport failures only, as `METHOD "URL": reason`,
  // where the reason is "context deadline exceeded", "context canceled", the time-out, or what went
  // wrong on the connection.
  Result<HttpResponse> Send(const Context& ctx, HttpMethod method, const HttpTarget& target,
                            std::string_view body, std::size_t body_limit,
                            const HttpHeaders& extra_headers = {}) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  const std::chrono::nanoseconds timeout_;
};

}  // namespace orvane::http
