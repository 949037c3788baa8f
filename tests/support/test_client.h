// The end-to-end tests' HTTP client: the call shapes the tests use (Get/Post/Put/Delete/Head
// with optional headers, multipart/form-data uploads) on the system's own exchange
// (http/exchange.h). A result converts to true when an answer came back; any status counts.
//
// By default every request uses a connection of its own ("Connection: close"); with
// set_keep_alive(true) one connection is kept and reused while the server keeps it open. The
// client asks for no content coding and never decodes one: bodies are the bytes as sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/exchange.h"

namespace orvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body; an empty content type sends none.
struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataItems = std::vector<MultipartFormData>;

struct TestResponse {
  int status = 0;
  std::string body;
  http::HeaderFields headers;

  // Case-insensitive; the first value, or "" when the header is missing.
  std::string get_header_value(const std::string& name) const {
    for (const auto& h : headers) {
      if (lower(h.name) == lower(name)) return h.value;
    }
    return "";
  }
  bool has_header(const std::string& name) const { return get_header_value_count(name) > 0; }
  std::size_t get_header_value_count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += lower(h.name) == lower(name);
    return n;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
};

// Why no answer came back.
struct TestError {
  std::string message;
};
inline std::string to_string(const TestError& e) { return e.message; }

class TestResult {
 public:
  TestResult() = default;
  explicit TestResult(TestResponse res) : res_(std::move(res)) {}
  explicit TestResult(TestError err) : err_(std::move(err)) {}

  explicit operator bool() const { return res_.has_value(); }
  const TestResponse* operator->() const { return &*res_; }
  TestResponse* operator->() { return &*res_; }
  const TestResponse& operator*() const { return *res_; }
  TestError error() const { return err_; }

 private:
  std::optional<TestResponse> res_;
  TestError err_{"no request sent"};
};

// A request for send(): method, path, headers and body as given.
struct TestRequest {
  std::string method = "GET";
  std::string path = "/";
  Headers headers;
  std::string body;
};

// Takes the body of an answer; returning false drops the rest.
using ContentReceiver = std::function<bool(const char* data, std::size_t length)>;

class TestClient {
 public:
  TestClient(std::string host, int port) : connection_(std::move(host), port) {}

  void set_keep_alive(bool on) {
    keep_alive_ = on;
    if (!on) connection_.Close();
  }
  // One deadline covers the whole exchange: the connection time-out plus the read time-out.
  void set_connection_timeout(long sec, long usec = 0) { connect_timeout_ = duration(sec, usec); }
  void set_read_timeout(long sec, long usec = 0) { read_timeout_ = duration(sec, usec); }
  void set_decompress(bool) {}   // content codings are never decoded (see above)
  void set_tcp_nodelay(bool) {}  // always on

  TestResult Get(const std::string& path, const Headers& headers = {}) {
    return exchange("GET", path, headers, "", "");
  }
  // The body goes to `receive` instead of the result (in one piece: the client reads the whole
  // answer first).
  TestResult Get(const std::string& path, const ContentReceiver& receive) {
    auto res = exchange("GET", path, {}, "", "");
    if (res) {
      std::string body = std::move(res->body);
      res->body.clear();
      receive(body.data(), body.size());
    }
    return res;
  }
  TestResult Head(const std::string& path, const Headers& headers = {}) {
    return exchange("HEAD", path, headers, "", "");
  }
  TestResult Delete(const std::string& path, const Headers& headers = {}) {
    return exchange("DELETE", path, headers, "", "");
  }
  TestResult Delete(const std::string& path, const Headers& headers, const std::string& body,
                    const std::string& content_type) {
    return exchange("DELETE", path, headers, body, content_type);
  }
  TestResult Post(const std::string& path) { return exchange("POST", path, {}, "", ""); }
  TestResult Post(const std::string& path, const std::string& body,
                  const std::string& content_type) {
    return exchange("POST", path, {}, body, content_type);
  }
  TestResult Post(const std::string& path, const Headers& headers, const std::string& body,
                  const std::string& content_type) {
    return exchange("POST", path, headers, body, content_type);
  }
  TestResult Post(const std::string& path, const MultipartFormDataItems& items) {
    return Post(path, Headers{}, items);
  }
  TestResult Post(const std::string& path, const Headers& headers,
                  const MultipartFormDataItems& items) {
    const std::string boundary = "----orvane-test-boundary-7MA4YWxkTrZu0gW";
    return exchange("POST", path, headers, multipartBody(items, boundary),
                    "multipart/form-data; boundary=" + boundary);
  }
  TestResult Put(const std::string& path, const std::string& body,
                 const std::string& content_type) {
    return exchange("PUT", path, {}, body, content_type);
  }
  TestResult Put(const std::string& path, const Headers& headers, const std::string& body,
                 const std::string& content_type) {
    return exchange("PUT", path, headers, body, content_type);
  }
  TestResult Patch(const std::string& path, const Headers& headers, const std::string& body,
                   const std::string& content_type) {
    return exchange("PATCH", path, headers, body, content_type);
  }
  TestResult send(const TestRequest& req) {
    return exchange(req.method, req.path, req.headers, req.body, "");
  }

  static std::string encodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
      auto c = static_cast<unsigned char>(ch);
      if (c == ' ' || c == '+' || c == '\'' || c == ',' || c == ';' || c == '\r' || c == '\n' ||
          c >= 0x80) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += ch;
      }
    }
    return out;
  }

  static std::string multipartBody(const MultipartFormDataItems& items,
                                   const std::string& boundary) {
    std::string body;
    for (const auto& item : items) {
      body += "--" + boundary + "\r\n";
      body += "Content-Disposition: form-data; name=\"" + item.name + "\"";
      if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
      body += "\r\n";
      if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
      body += "\r\n" + item.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
  }

 private:
  static std::chrono::nanoseconds duration(long sec, long usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
  }

  TestResult exchange(const std::string& method, const std::string& path, const Headers& headers,
                      const std::string& body, const std::string& content_type) {
    http::ExchangeRequest req;
    req.method = method;
    req.target = encodePath(path);
    for (const auto& [name, value] : headers) req.headers.push_back({name, value});
    if (!content_type.empty()) req.headers.push_back({"Content-Type", content_type});
    req.body = body;
    auto deadline = std::chrono::steady_clock::now() + connect_timeout_ + read_timeout_;
    auto res = connection_.Send(req, deadline, keep_alive_);
    if (!res) return TestResult(TestError{res.error().message});
    return TestResult(TestResponse{res->status, std::move(res->body), std::move(res->headers)});
  }

  http::HttpConnection connection_;
  bool keep_alive_ = false;
  std::chrono::nanoseconds connect_timeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds read_timeout_ = std::chrono::seconds(60);
};

}  // namespace orvane::testing
