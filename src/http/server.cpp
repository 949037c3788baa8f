#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/duration.h"
#include "core/log.h"
#include "http/http.h"
#include "http/task_pool.h"

namespace orvane::http {

namespace {

// Start of the request being served on this worker thread; the request log line is written by
// the library's logger hook after the answer has been sent.
thread_local std::chrono::steady_clock::time_point request_start;
thread_local bool request_started = false;

std::string toRegex(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      out += "([^/]+)";
      i = close;
    } else if (std::strchr(".+*?()[]^$|\\", pattern[i]) != nullptr) {
      out += '\\';
      out += pattern[i];
    } else {
      out += pattern[i];
    }
  }
  return out;
}

Request convert(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (size_t i = 1; i < in.matches.size(); ++i) out.params.push_back(in.matches[i].str());
  for (const auto& [k, v] : in.headers) out.headers.emplace(k, v);
  return out;
}

bool isSecurityHeader(const std::string& name) {
  for (const auto& [k, v] : securityHeaders()) {
    if (k == name) return true;
  }
  return false;
}

void apply(const Response& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [k, v] : from.headers) {
    // The security headers come from the server defaults, once per answer.
    if (!isSecurityHeader(k)) to.set_header(k, v);
  }
  std::string type = from.content_type.empty() ? "text/plain; charset=utf-8" : from.content_type;
  if (from.stream) {
    to.set_chunked_content_provider(
        type, [stream = from.stream](std::size_t, httplib::DataSink& sink) {
          stream([&sink](std::string_view chunk) {
            return chunk.empty() || sink.write(chunk.data(), chunk.size());
          });
          sink.done();
          return true;
        });
    return;
  }
  auto body = from.bodyView();
  to.set_content(body.data(), body.size(), type);
}

// Reads the body through the limit: the first `limit` bytes are kept, the rest is read and
// dropped (never refused, which would leave the rest to be parsed as the next request).
bool hasBody(const httplib::Request& raw) {
  return raw.has_header("Content-Length") || raw.has_header("Transfer-Encoding");
}

void readBody(const httplib::Request& raw, const httplib::ContentReader& reader, const Route& route,
              Request& req) {
  // Without a length or a transfer coding the request has no body; asking the library for one
  // would wait for the connection to close.
  if (!hasBody(raw)) {
    if (route.body == Body::Multipart) req.multipart_error = true;
    return;
  }
  if (route.body == Body::Multipart && raw.is_multipart_form_data()) {
    size_t total = 0;
    bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          req.files.push_back(UploadedFile{part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, size_t len) {
          if (req.files.empty()) return true;
          auto& current = req.files.back().content;
          // Each part is cut at the limit; all parts together keep at most twice the limit.
          size_t room = route.limit > current.size() ? route.limit - current.size() : 0;
          size_t total_room = 2 * route.limit > total ? 2 * route.limit - total : 0;
          size_t take = std::min({len, room, total_room});
          current.append(data, take);
          total += take;
          return true;
        });
    if (!ok) req.multipart_error = true;
    return;
  }
  if (route.body == Body::Multipart) req.multipart_error = true;
  reader([&](const char* data, size_t len) {
    if (route.body != Body::None && req.body.size() < route.limit) {
      req.body.append(data, std::min(len, route.limit - req.body.size()));
    }
    return true;
  });
}

}  // namespace

std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return {};
}

const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Response Response::Json(int status, std::string encoded) {
  Response r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = std::move(encoded);
  r.body += '\n';
  return r;
}

Response Response::Text(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(message) + "\n";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response Response::Ok() { return Json(200, R"({"ok":true})"); }

const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},
      {"Permissions-Policy", "microphone=(self)"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

std::string requestLogLine(std::string_view method, std::string_view path,
                           std::chrono::nanoseconds elapsed) {
  return std::string(method) + " " + std::string(path) + " " + formatMillis(elapsed);
}

std::string mediaTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

Response serveStatic(const std::vector<StaticFile>& files, std::string_view path) {
  if (path == "/index.html") {
    Response r;
    r.status = 301;
    r.headers.emplace_back("Location", "/");
    return r;
  }
  std::string_view name = path;
  if (name == "/" || name.empty()) name = "/index.html";
  name.remove_prefix(1);
  for (const auto& f : files) {
    if (f.name == name) {
      Response r;
      r.status = 200;
      r.content_type = mediaTypeFor(f.name);
      r.body = std::string(f.data);
      return r;
    }
  }
  return Response::Text(404, "404 page not found");
}

Result<std::pair<std::string, int>> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("listen tcp " + std::string(address) + ": address " + std::string(address) +
                ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("listen tcp " + std::string(address) + ": unknown port");
  }
  return std::make_pair(host, port);
}

struct Server::Impl {
  ServerOptions options;
  std::vector<Route> routes;
  std::vector<StaticFile> files;
  HandlerWrapper tracing;
  httplib::Server svr;
  std::string address;
  int port = 0;
  std::atomic<bool> stopped{false};

  Handler wrap(Handler h) const { return tracing ? tracing(std::move(h)) : h; }
};

Server::Server(ServerOptions options, std::vector<Route> routes, std::vector<StaticFile> files,
               HandlerWrapper tracing)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->routes = std::move(routes);
  impl_->files = std::move(files);
  impl_->tracing = std::move(tracing);
  auto& svr = impl_->svr;
  Impl* impl = impl_.get();

  size_t max_workers = options.max_workers;
  svr.new_task_queue = [max_workers] { return new GrowingPool(max_workers); };

  // Layer 1: the security headers go on every answer, library errors included.
  httplib::Headers defaults;
  for (const auto& [k, v] : securityHeaders()) defaults.emplace(k, v);
  svr.set_default_headers(defaults);

  // Layer 2: the request log. The start is noted before routing; the line is written once the
  // answer has been sent.
  svr.set_pre_routing_handler([impl](const httplib::Request& raw, httplib::Response& res) {
    request_start = std::chrono::steady_clock::now();
    request_started = true;
    // Methods without a route of their own fall through to the file server.
    if (raw.method == "TRACE" || raw.method == "CONNECT") {
      Request req = convert(raw);
      apply(impl->wrap([impl](const Request& r) { return serveStatic(impl->files, r.path); })(req),
            res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_logger([](const httplib::Request& raw, const httplib::Response&) {
    if (!request_started) return;
    request_started = false;
    logLine(requestLogLine(raw.method, raw.path, std::chrono::steady_clock::now() - request_start));
  });

  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("Interner Serverfehler\n", "text/plain; charset=utf-8");
      });
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Layer 3 (request tracing) wraps each handler; then the route table, then the catch-all.
  for (const auto& route : impl_->routes) {
    Handler handler = impl_->wrap(route.handler);
    std::string regex = toRegex(route.pattern);
    if (route.method == "GET") {
      svr.Get(regex, [handler](const httplib::Request& raw, httplib::Response& res) {
        apply(handler(convert(raw)), res);
      });
      continue;
    }
    auto with_body = [handler, route](const httplib::Request& raw, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
      Request req = convert(raw);
      readBody(raw, reader, route, req);
      apply(handler(req), res);
    };
    if (route.method == "POST") svr.Post(regex, with_body);
    else if (route.method == "DELETE") svr.Delete(regex, with_body);
    else if (route.method == "PUT") svr.Put(regex, with_body);
  }

  Handler fallback = impl_->wrap([impl](const Request& r) { return serveStatic(impl->files, r.path); });
  auto static_get = [fallback](const httplib::Request& raw, httplib::Response& res) {
    apply(fallback(convert(raw)), res);
  };
  auto static_body = [fallback](const httplib::Request& raw, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    if (hasBody(raw)) reader([](const char*, size_t) { return true; });
    apply(fallback(convert(raw)), res);
  };
  svr.Get(".*", static_get);
  svr.Options(".*", static_get);
  svr.Post(".*", static_body);
  svr.Put(".*", static_body);
  svr.Patch(".*", static_body);
  svr.Delete(".*", static_body);

  auto secs = [](std::chrono::seconds s) { return static_cast<time_t>(s.count()); };
  svr.set_read_timeout(secs(options.header_timeout));
  svr.set_write_timeout(secs(options.write_timeout));
  svr.set_keep_alive_timeout(secs(options.idle_timeout));
  svr.set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes; without this, small answers wait for the
  // client's delayed acknowledgement (about 40 ms).
  svr.set_tcp_nodelay(true);
  // Only SO_REUSEADDR: the library's default (SO_REUSEPORT) would let a second instance
  // silently share the port.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
}

Server::~Server() { Stop(); }

Result<void> Server::Bind(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto [host, port] = *hp;
  impl_->address = address;
  bool any = host.empty();
  auto bindTo = [&](const std::string& bind_host) {
    errno = 0;
    if (port != 0) return impl_->svr.bind_to_port(bind_host, port);
    int got = impl_->svr.bind_to_any_port(bind_host);
    if (got > 0) port = got;
    return got > 0;
  };
  bool bound = bindTo(any ? "::" : host);
  // No IPv6 on this machine: all IPv4 interfaces.
  if (!bound && any && errno != EADDRINUSE) bound = bindTo("0.0.0.0");
  if (!bound) {
    int err = errno;
    std::string reason = err == EADDRINUSE ? "address already in use"
                         : err != 0        ? std::strerror(err)
                                           : "cannot bind";
    return fail("listen tcp " + address + ": bind: " + reason);
  }
  impl_->port = port;
  return {};
}

int Server::Port() const { return impl_->port; }

Result<void> Server::Serve() {
  bool ok = impl_->svr.listen_after_bind();
  if (!ok && !impl_->stopped) return fail("http: Server closed unexpectedly");
  return {};
}

void Server::Stop() {
  impl_->stopped = true;
  impl_->svr.stop();
}

}  // namespace orvane::http
