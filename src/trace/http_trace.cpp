#include "trace/http_trace.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/query.h"
#include "core/strings.h"

namespace orvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool isTraced(std::string_view path, bool log_polling) {
  if (!hasPrefix(path, "/api/") || hasPrefix(path, "/api/debug")) return false;
  if (!log_polling && (path == "/api/state" || path == "/api/health")) return false;
  return true;
}

// The media type of a Content-Type value, lower case, parameters dropped.
std::string mediaType(std::string_view content_type) {
  return asciiLower(trimSpace(content_type.substr(0, content_type.find(';'))));
}

bool isTextualBody(std::string_view media_type) {
  return media_type == "application/json" || media_type == "text/plain" ||
         media_type == "application/x-www-form-urlencoded";
}

// The declared Content-Length, or -1 when the request declares none (or nothing readable).
std::int64_t declaredLength(const http::Request& req) {
  std::string text = req.header("Content-Length");
  std::int64_t length = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || length < 0) {
    return -1;
  }
  return length;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A quick structural scan that rules out most texts that are not one JSON value, above all the
// cut-off start of a large answer (the polling state is over a megabyte): an object, array or
// string that does not close within the text, or anything but blanks after it. Decoding such a
// text would build most of a document only to fail at its end. True means "decode to be sure".
bool mayBeJSON(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i == text.size()) return false;
  char first = text[i];
  if (first != '{' && first != '[' && first != '"') return true;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) break;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  if (i >= text.size()) return false;  // the first value never closed
  for (++i; i < text.size(); ++i) {
    if (!isJSONSpace(text[i])) return false;
  }
  return true;
}

// The text decoded when it is one complete JSON value (blanks around it allowed).
std::optional<json::Value> decodedJSON(std::string_view text) {
  if (!mayBeJSON(text)) return std::nullopt;
  auto decoded = json::parse(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

json::Value queryObject(std::string_view raw) {
  json::Value out = json::Value::object();
  for (auto& [name, values] : parseQuery(raw)) out[name] = std::move(values);
  return out;
}

// A form body with the values of secret-looking fields replaced and everything else kept byte
// for byte. The logger redacts secrets by key in structured data; a form recorded as text would
// otherwise keep "password=..." in the clear.
std::string redactedForm(std::string_view form) {
  std::string out;
  out.reserve(form.size());
  for (size_t start = 0; start <= form.size();) {
    size_t amp = std::min(form.find('&', start), form.size());
    std::string_view pair = form.substr(start, amp - start);
    size_t eq = pair.find('=');
    bool secret = eq != std::string_view::npos && tracing::secretKey(pair.substr(0, eq));
    for (const auto& [name, values] : parseQuery(pair)) secret = secret || tracing::secretKey(name);
    if (secret && eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out.append(tracing::kRedacted);
    } else {
      out.append(pair);
    }
    if (amp < form.size()) out += '&';
    start = amp + 1;
  }
  return out;
}

json::Value requestRecord(const http::Request& req) {
  json::Value record = json::Value::object();
  record["method"] = req.method;
  record["path"] = req.path;
  std::string type = mediaType(req.header("Content-Type"));
  if (hasPrefix(type, "multipart/")) {
    record["content_type"] = type;
    record["content_length"] = declaredLength(req);
    record["note"] = "multipart raw bytes intentionally not logged";
    return record;
  }
  record["query"] = queryObject(req.query);
  if (isTextualBody(type) && !req.body.empty()) {
    // The adapter has read the whole body already; the handler gets all of it, the record only
    // its beginning.
    std::string_view head = std::string_view(req.body).substr(0, kTraceCaptureLimit);
    if (auto decoded = decodedJSON(head)) {
      record["body"] = std::move(*decoded);
    } else if (type == "application/x-www-form-urlencoded") {
      record["body_text"] = redactedForm(head);
    } else if (tracing::textMayHoldSecret(head)) {
      // Text with no keys to redact by (plain text, broken or cut JSON) is not kept when a
      // secret's name appears in it: its size and digest still tell bodies apart.
      record["body_bytes"] = req.body.size();
      record["body_digest"] = tracing::keyedDigest(req.body);
    } else {
      record["body_text"] = std::string(head);
    }
  }
  return record;
}

json::Value responseRecord(int status, std::string_view content_type, std::string_view captured) {
  json::Value record = json::Value::object();
  record["status"] = status;
  record["content_type"] = content_type;
  std::string_view body = trimSpace(captured);
  if (body.empty()) return record;
  if (auto decoded = decodedJSON(body)) {
    record["body"] = std::move(*decoded);
  } else if (hasPrefix(content_type, "text/") && !tracing::textMayHoldSecret(body)) {
    record["body_text"] = std::string(body);
  } else if (hasPrefix(content_type, "text/")) {
    record["body_bytes_captured"] = body.size();
    record["body_digest"] = tracing::keyedDigest(body);
  } else {
    record["body_bytes_captured"] = body.size();
  }
  return record;
}

// What the response record needs of one answer; for a streamed answer it lives as long as the
// stream and is recorded once the stream has run (or, should it never run, when it is dropped).
struct ResponseCapture {
  tracing::Logger* log;
  Context ctx;
  SteadyClock::time_point start;
  int status = 0;
  std::string content_type;
  std::string captured;
  bool recorded = false;

  void record(std::string_view body) {
    if (recorded) return;
    recorded = true;
    json::Value data = responseRecord(status, content_type, body);
    log->Record(ctx, "http", "response", tracing::Direction::Output, tracing::Level::Info, &data,
                {},
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start));
  }

  ~ResponseCapture() {
    // Tracing never disturbs the answer, not even by failing late.
    try {
      record(captured);
    } catch (...) {
    }
  }
};

http::Response traceRequest(tracing::Logger* log, const http::Handler& next,
                            const http::Request& req) {
  auto [ctx, id] = tracing::EnsureTrace(req.ctx, "http");
  req.ctx = ctx;
  const auto start = SteadyClock::now();
  {
    json::Value data = requestRecord(req);
    log->Record(ctx, "http", "request", tracing::Direction::Input, tracing::Level::Info, &data, {},
                std::chrono::nanoseconds(0));
  }

  http::Response resp = next(req);

  // Set on the answer the handler gave, whatever it is, so that errors carry the id too.
  std::erase_if(resp.headers,
                [](const auto& h) { return asciiLower(h.first) == asciiLower(kTraceHeader); });
  resp.headers.emplace_back(kTraceHeader, id);

  auto capture = std::make_shared<ResponseCapture>();
  capture->log = log;
  capture->ctx = ctx;
  capture->start = start;
  capture->status = resp.status;
  capture->content_type = resp.content_type;
  if (!resp.stream) {
    capture->record(resp.bodyView().substr(0, kTraceCaptureLimit));
    return resp;
  }
  // A streamed answer is copied while it goes out: the client gets every chunk, the record the
  // first 512 KiB.
  resp.stream = [capture, inner = std::move(resp.stream)](const http::BodyWriter& write) {
    inner([&](std::string_view chunk) {
      std::string& buf = capture->captured;
      if (buf.size() < kTraceCaptureLimit) {
        buf.append(chunk.substr(0, kTraceCaptureLimit - buf.size()));
      }
      return write(chunk);
    });
    capture->record(capture->captured);
  };
  return resp;
}

}  // namespace

http::HandlerWrapper traceHTTP(tracing::Logger* log) {
  if (log == nullptr || !log->Enabled()) return {};
  const bool log_polling = log->config().LogHTTPState;
  return [log, log_polling](http::Handler next) -> http::Handler {
    return [log, log_polling, next = std::move(next)](const http::Request& req) {
      if (!isTraced(req.path, log_polling)) return next(req);
      return traceRequest(log, next, req);
    };
  };
}

}  // namespace orvane
