// Admission checks on a request's head, run before its body is read or it is routed: the
// defence against web pages of other origins writing to the household's server (cross-site
// request forgery through "simple" requests that need no preflight) and against DNS rebinding
// (a foreign name made to resolve to the server, which would let a page read and delete).
//
// Both checks are pure functions of the method, the request headers and the settings; they
// keep no state and are safe to call from every connection at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace orvane::http {

// Answer texts of the two refusals (plain text, German, like every error answer).
inline constexpr std::string_view kCrossOriginRefused =
    "Schreibzugriff von einer fremden Webseite abgelehnt: Änderungen sind nur vom Dashboard "
    "selbst aus erlaubt (weitere Herkünfte über ORVANE_ALLOWED_ORIGINS freigeben)";  // 403
inline constexpr std::string_view kHostRefusedPrefix = "Unbekannter Hostname ";
inline constexpr std::string_view kHostRefusedSuffix =
    ": erreichbar nur über eine IP-Adresse, localhost oder einen lokalen Namen (weitere Namen "
    "über ORVANE_ALLOWED_HOSTS freigeben)";  // 421

struct GuardSettings {
  // Origins ("https://home.example.org", "http://tablet.lan:8080") whose pages may write,
  // lower-case, without a trailing "/".
  std::vector<std::string> allowed_origins;
  // Host names accepted besides the built-in local ones, lower-case, without port.
  std::vector<std::string> allowed_hosts;
};

// Builds the settings from the two comma-separated lists as written in the environment.
// Blank entries are skipped; origins lose a trailing "/", host names a port and a final ".";
// everything is compared in lower case. Entries that cannot be an origin (no "scheme://host")
// are returned in `rejected` so that start-up can log them.
GuardSettings parseGuardSettings(std::string_view allowed_origins, std::string_view allowed_hosts,
                                 std::vector<std::string>* rejected = nullptr);

// DNS rebinding: a request whose Host names neither an IP literal, "localhost", a single-label
// name, a name under ".local", ".lan", ".home.arpa" or ".internal", nor a listed name, answers
// 421. A request without Host (HTTP/1.0 tools) passes: a browser always sends one.
std::optional<Response> checkHost(const Request& head, const GuardSettings& settings);

// Cross-origin writes: for every method but GET, HEAD and OPTIONS (so POST, PUT, PATCH, DELETE
// and anything unusual), a request that the browser reports as not same-origin
// ("Sec-Fetch-Site" other than "same-origin" or "none"), or, without that header, whose
// "Origin" is not "http://" + "Host", is refused with 403 unless the Origin is listed.
// Requests with neither header (curl, scripts) and the three reading methods pass.
std::optional<Response> checkCrossOrigin(const Request& head, const GuardSettings& settings);

// Both checks, the host first.
std::optional<Response> admitRequest(const Request& head, const GuardSettings& settings);

}  // namespace orvane::http
