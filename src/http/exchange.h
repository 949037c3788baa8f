// A general HTTP/1.1 exchange for tests and tools: any of GET, POST, PUT, PATCH, DELETE and
// HEAD, the caller's headers and body, one deadline, and the whole answer (status, every
// header, body). Plain http:// only; the product's own outgoing requests use HttpClient.
//
// An HttpConnection keeps one connection to a server and reuses it while both sides agree to
// keep it open; Exchange() sends one request on a connection of its own. Not thread-safe: one
// HttpConnection per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::http {

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

struct ExchangeRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE or HEAD
  std::string target = "/";    // path and query
  HeaderFields headers;        // sent as given; a "Host" here replaces the default one
  std::string body;            // sent with a Content-Length unless a GET or HEAD without one
};

struct ExchangeResponse {
  int status = 0;
  HeaderFields headers;  // in the order received
  std::string body;
  bool keep_alive = false;  // the server keeps the connection open after this answer

  // Case-insensitive lookups by header name.
  const std::string* header(std::string_view name) const;  // the first, or null
  std::size_t headerCount(std::string_view name) const;
};

using ExchangeDeadline = std::chrono::steady_clock::time_point;

class HttpConnection {
 public:
  HttpConnection(std::string host, int port);
  ~HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;

  // Sends one request, opening the connection first when none is open. keep_open false asks
  // the server to close after the answer ("Connection: close"). A request on a reused
  // connection that the server had closed meanwhile is sent once more on a new one. Errors
  // are transport failures only, as `METHOD "TARGET": reason`; any status is an answer.
  Result<ExchangeResponse> Send(const ExchangeRequest& request, ExchangeDeadline deadline,
                                bool keep_open);

  bool isOpen() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request to an absolute http:// URL (path and query included) on a connection of its own.
Result<ExchangeResponse> Exchange(std::string_view method, std::string_view url,
                                  HeaderFields headers, std::string body,
                                  ExchangeDeadline deadline);

}  // namespace orvane::http
