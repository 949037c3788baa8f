#include "http/request_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace orvane::http {

namespace {

// Suffixes of names that only a local resolver hands out; a page on the internet cannot make
// them point at this server.
constexpr std::array<std::string_view, 4> kLocalSuffixes = {".local", ".lan", ".home.arpa",
                                                            ".internal"};

struct HostName {
  std::string name;  // lower-case, without port, brackets or final "."
  bool bracketed = false;
};

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name part of a Host header value ("name", "name:port", "[v6]" or "[v6]:port"); nullopt
// when the value has none of these forms.
std::optional<HostName> parseHost(std::string_view value) {
  value = trimSpace(value);
  HostName out;
  std::string_view name;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    out.bracketed = true;
  } else {
    auto colon = value.find(':');
    name = value.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = value.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
  }
  if (!allDigits(port)) return std::nullopt;
  out.name = asciiLower(name);
  if (!out.bracketed && !out.name.empty() && out.name.back() == '.') out.name.pop_back();
  return out;
}

bool isIPLiteral(const HostName& host) {
  unsigned char buf[16];
  if (host.bracketed) return inet_pton(AF_INET6, host.name.c_str(), buf) == 1;
  return inet_pton(AF_INET, host.name.c_str(), buf) == 1;
}

// Letters, digits, "-", "_" and "." only (after lower-casing).
bool isNameSyntax(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool isLocalName(std::string_view name) {
  if (!isNameSyntax(name)) return false;
  if (name == "localhost") return true;
  if (name.find('.') == std::string_view::npos) return true;  // single label
  for (auto suffix : kLocalSuffixes) {
    if (name.size() > suffix.size() && hasSuffix(name, suffix)) return true;
  }
  return false;
}

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// "scheme://authority" of an Origin value, normalised for comparison; nullopt for "null" and
// anything else that is not a plain origin.
std::optional<std::string> normaliseOrigin(std::string_view origin) {
  origin = trimSpace(origin);
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
    return std::nullopt;
  }
  return asciiLower(origin);
}

bool isAllowedOrigin(std::string_view origin, const GuardSettings& settings) {
  auto normalised = normaliseOrigin(origin);
  if (!normalised) return false;
  return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), *normalised) !=
         settings.allowed_origins.end();
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = trimSpace(list.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

}  // namespace

GuardSettings parseGuardSettings(std::string_view allowed_origins, std::string_view allowed_hosts,
                                 std::vector<std::string>* rejected) {
  GuardSettings settings;
  for (const auto& item : splitList(allowed_origins)) {
    if (auto origin = normaliseOrigin(item)) {
      settings.allowed_origins.push_back(*origin);
    } else if (rejected) {
      rejected->push_back(item);
    }
  }
  for (const auto& item : splitList(allowed_hosts)) {
    auto host = parseHost(item);
    if (host && !host->bracketed && isNameSyntax(host->name)) {
      settings.allowed_hosts.push_back(host->name);
    } else if (rejected) {
      rejected->push_back(item);
    }
  }
  return settings;
}

std::optional<Response> checkHost(const Request& head, const GuardSettings& settings) {
  std::string value = head.header("Host");
  if (trimSpace(value).empty()) return std::nullopt;
  auto host = parseHost(value);
  if (host) {
    if (isIPLiteral(*host) || (!host->bracketed && isLocalName(host->name))) return std::nullopt;
    if (std::find(settings.allowed_hosts.begin(), settings.allowed_hosts.end(), host->name) !=
        settings.allowed_hosts.end()) {
      return std::nullopt;
    }
  }
  // The name is echoed quoted and cut short: it comes from the client.
  std::string shown = value.size() > 200 ? value.substr(0, 200) : value;
  return Response::Text(421, std::string(kHostRefusedPrefix) + quote(validUTF8(shown)) +
                                 std::string(kHostRefusedSuffix));
}

std::optional<Response> checkCrossOrigin(const Request& head, const GuardSettings& settings) {
  if (isSafeMethod(head.method)) return std::nullopt;
  std::string origin = head.header("Origin");
  std::string fetch_site = asciiLower(trimSpace(head.header("Sec-Fetch-Site")));
  if (!fetch_site.empty()) {
    // The browser itself says where the request comes from; "none" is a user action such as a
    // bookmark or the address bar.
    if (fetch_site == "same-origin" || fetch_site == "none") return std::nullopt;
    if (isAllowedOrigin(origin, settings)) return std::nullopt;
    return Response::Text(403, kCrossOriginRefused);
  }
  // Older browsers: compare the Origin with the Host the request was sent to. The server
  // speaks plain HTTP, so only an "http://" page of the same host:port is the same origin.
  if (trimSpace(origin).empty()) return std::nullopt;
  if (auto normalised = normaliseOrigin(origin); normalised && normalised->starts_with("http://")) {
    std::string_view authority = std::string_view(*normalised).substr(7);
    if (authority == asciiLower(trimSpace(head.header("Host")))) return std::nullopt;
  }
  if (isAllowedOrigin(origin, settings)) return std::nullopt;
  return Response::Text(403, kCrossOriginRefused);
}

std::optional<Response> admitRequest(const Request& head, const GuardSettings& settings) {
  if (auto refused = checkHost(head, settings)) return refused;
  return checkCrossOrigin(head, settings);
}

}  // namespace orvane::http
