// The parts of the HTTP layer that need no network library: request and response helpers,
// the security headers, the log line, media types, the static file server and addresses.
#include "http/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/duration.h"

namespace orvane::http {

std::string_view methodName(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new method is left out.
  return "";
}

// Searches through methodName, so both directions share one spelling. A new enumerator must be
// added to this list too, or its name will not be recognised. "HEAD" gives nullopt.
std::optional<Method> parseMethod(std::string_view name) {
  for (Method m : {Method::Get, Method::Post, Method::Put, Method::Patch, Method::Delete}) {
    if (methodName(m) == name) return m;
  }
  return std::nullopt;
}

// Returns the first match in the multimap's key order, as a copy. A missing field and an empty one
// both give "". Comparing the sizes first keeps std::equal from reading past the end of name.
std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return v;
  }
  return {};
}

// Points into files, so the result must not outlive the request; with several files under one
// field the first wins.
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
  // Keeps browsers from guessing another type, such as HTML, from the message text.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response Response::Ok() { return Json(200, R"({"ok":true})"); }

std::string bodyTooLargeMessage(std::size_t limit) {
  // Integer division shows whole MiB, rounded down: 2097152 / 1048576 gives 2.
  return "Anfrage zu groß: der JSON-Inhalt ist länger als " + std::to_string(limit / 1048576) +
         " MiB";
}

const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
  // Built once on first use, which C++ guarantees even with concurrent callers; the reference
  // stays valid until the program ends.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},           {"Permissions-Policy", "microphone=(self)"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

std::string requestLogLine(std::string_view method, std::string_view path,
                           std::chrono::nanoseconds elapsed) {
  return std::string(method) + " " + std::string(path) + " " + formatMillis(elapsed);
}

std::string mediaTypeFor(std::string_view name) {
  // Only the last dot counts: "app.min.js" is looked up as ".js". Without a dot the extension is
  // empty and falls through to the generic binary type, as does ".PNG", since the comparison is
  // case-sensitive.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".webmanifest") return "application/manifest+json";
  return "application/octet-stream";
}

Response serveStatic(const std::vector<StaticFile>& files, std::string_view path) {
  // Handled before the lookup so that the start page is served under one address only.
  if (path == "/index.html") {
    Response r;
    r.status = 301;
    r.headers.emplace_back("Location", "/");
    return r;
  }
  std::string_view name = path;
  // Also guarantees a non-empty name, which remove_prefix needs. The first character is dropped as
  // the slash: "/css/app.css" is looked up as "css/app.css". Names are compared exactly with the
  // embedded list and the disk is not touched, so ".." has no special meaning.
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

// Splits at the last colon, so "[::1]:8080" gives "::1" and 8080, and ":8080" gives an empty host.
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
  // Checking end rejects trailing characters, as in "80x", where from_chars succeeds after two
  // digits. A number too large for int is reported in ec, while "-1" and "70000" parse and fail
  // the range check. Port 0 passes; when bound, it lets the system choose a free port.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("listen tcp " + std::string(address) + ": unknown port");
  }
  return std::make_pair(host, port);
}

}  // namespace orvane::http
