// The admission checks on request heads: which Host names pass, and which writes count as
// coming from another origin, with the headers real browsers and command-line tools send.
#include "http/request_guard.h"

#include <gtest/gtest.h>

// GCC 12 sees false -Warray-bounds / -Wstringop-overflow / -Wstringop-overread in std::string
// concatenations of temporaries
// (libstdc++ char_traits memcpy inlined into operator+).
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace orvane::http {
namespace {

// Fills in what the checks are given here: method and headers vary by case, the path is fixed. The
// headers are a multimap, so a case could repeat a name.
Request head(std::string method, std::multimap<std::string, std::string> headers) {
  Request r;
  r.method = std::move(method);
  r.path = "/api/tasks";
  r.headers = std::move(headers);
  return r;
}

struct HostCase {
  const char* host;
  bool admitted;
};

// Addresses, single labels and names under the local suffixes pass by their form; other names pass
// when they are listed in the settings.
TEST(RequestGuard, HostNames) {
  // The second argument is the list of host names. Its entries are trimmed, folded to lower case
  // and stripped of their port, and the blank entry between the commas is skipped: "
  // Home.Example.org:443 " admits home.example.org on whatever port.
  GuardSettings settings = parseGuardSettings("", " Home.Example.org:443 , ,dash.example.net");
  const HostCase cases[] = {
      {"127.0.0.1:8080", true},
      {"192.168.178.20", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"localhost:8080", true},
      {"LOCALHOST.", true},  // final dot and letter case do not matter
      {"homeserver", true},  // single label
      {"nas.local", true},
      {"pi.fritz.lan:80", true},
      {"core.home.arpa", true},
      {"orvane.internal", true},
      {"home.example.org", true},  // listed, port ignored
      {"HOME.EXAMPLE.ORG:8443", true},
      {"dash.example.net", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"lan", true},    // a single label even though it is a suffix's name
      {".lan", false},  // nothing before the suffix
      {"evil.lan.example", false},
      {"sub.home.example.org", false},  // listing a name admits only that name
      {"127.0.0.1.nip.io", false},
      {"::1", false},  // IPv6 only in brackets
      {"[evil.example]", false},
      {"evil.example:80:80", false},
      {"evil.example:http", false},
      {"nas\x01.lan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto refused = checkHost(head("GET", {{"Host", c.host}}), settings);
    // An empty optional means admitted, so has_value() is the opposite of the expected column.
    EXPECT_EQ(!refused.has_value(), c.admitted);
    if (refused) {
      // 421 tells a refused host apart from a refused origin, which gets 403.
      EXPECT_EQ(refused->status, 421);
      EXPECT_TRUE(refused->body.starts_with(kHostRefusedPrefix)) << refused->body;
    }
  }
  // HTTP/1.0 tools may send no Host at all; no browser does.
  EXPECT_FALSE(checkHost(head("GET", {}), settings));
}

// Default settings list no names. The body quotes the Host value as it was sent, port included,
// and ends with a line break.
TEST(RequestGuard, RefusalNamesTheHostQuoted) {
  auto refused = checkHost(head("GET", {{"Host", "evil.example:8080"}}), {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, std::string(kHostRefusedPrefix) + "\"evil.example:8080\"" +
                               std::string(kHostRefusedSuffix) + "\n");
  EXPECT_EQ(refused->content_type, "text/plain; charset=utf-8");
}

// One write or read as a browser or tool would send it; admitted is the verdict of the origin
// check alone.
struct OriginCase {
  const char* name;
  std::string method;
  std::multimap<std::string, std::string> headers;
  bool admitted;
};

// Reads pass whatever their origin. For a write, a listed origin passes first of all; otherwise
// Sec-Fetch-Site decides, with same-origin and none admitted. Without that header the Origin is
// compared with the Host, and a write carrying neither header passes as coming from a tool.
TEST(RequestGuard, CrossOriginWrites) {
  GuardSettings settings =
      parseGuardSettings("https://home.example.org/, HTTP://Tablet.lan:8080", "");
  const std::string host = "127.0.0.1:8080";
  const OriginCase cases[] = {
      {"curl without browser headers", "POST", {{"Host", host}}, true},
      {"dashboard fetch",
       "POST",
       {{"Host", host}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"typed into the address bar", "POST", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, true},
      {"page on another site",
       "POST",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"page on another port of the same host",
       "DELETE",
       {{"Host", host}, {"Origin", "http://127.0.0.1:9000"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"sandboxed page",
       "PUT",
       {{"Host", host}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"cross-site GET is a read",
       "GET",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"cross-site HEAD", "HEAD", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"cross-site PATCH", "PATCH", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"listed origin with Sec-Fetch-Site",
       "POST",
       {{"Host", host}, {"Origin", "https://home.example.org"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"listed origin, case folded",
       "POST",
       {{"Host", host}, {"Origin", "http://tablet.lan:8080"}, {"Sec-Fetch-Site", "same-site"}},
       true},
      {"listed origin on another port is another origin",
       "POST",
       {{"Host", host}, {"Origin", "http://tablet.lan:8081"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"old browser, same origin",
       "POST",
       {{"Host", host}, {"Origin", "http://127.0.0.1:8080"}},
       true},
      {"old browser, origin host in capitals",
       "POST",
       {{"Host", "NAS.lan:8080"}, {"Origin", "http://nas.lan:8080"}},
       true},
      {"old browser, other port",
       "POST",
       {{"Host", host}, {"Origin", "http://127.0.0.1:9000"}},
       false},
      {"old browser, other site",
       "DELETE",
       {{"Host", host}, {"Origin", "http://evil.example"}},
       false},
      {"old browser, opaque origin", "POST", {{"Host", host}, {"Origin", "null"}}, false},
      {"old browser, listed origin",
       "POST",
       {{"Host", host}, {"Origin", "https://home.example.org"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The origin check is called directly, so the verdict does not depend on whether the Host name
    // itself would be admitted.
    auto refused = checkCrossOrigin(head(c.method, c.headers), settings);
    EXPECT_EQ(!refused.has_value(), c.admitted);
    if (refused) {
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body, std::string(kCrossOriginRefused) + "\n");
    }
  }
}

// Entries that cannot be used are left out of the settings and reported, while the good ones
// beside them still count.
TEST(RequestGuard, SettingsRejectWhatCannotBeAnOrigin) {
  std::vector<std::string> rejected;
  // An origin needs a scheme, so home.example.org is rejected, and null would stand for opaque
  // origins of unrelated pages. The last rejected entry, "a b", comes from the host list: both
  // lists report into the same vector, origins first.
  auto settings =
      parseGuardSettings("home.example.org, https://ok.example/, null", "a b", &rejected);
  // The accepted entry is stored without its final slash, the form in which browsers send an
  // Origin.
  EXPECT_EQ(settings.allowed_origins, std::vector<std::string>{"https://ok.example"});
  EXPECT_EQ(rejected, (std::vector<std::string>{"home.example.org", "null", "a b"}));
  // The host check runs first: a listed origin does not make a foreign Host acceptable.
  auto refused = admitRequest(head("POST", {{"Host", "evil.example"},
                                            {"Origin", "https://ok.example"},
                                            {"Sec-Fetch-Site", "cross-site"}}),
                              settings);
  ASSERT_TRUE(refused);
  // The origin is listed and would pass its own check, so the 421 comes from the host check.
  EXPECT_EQ(refused->status, 421);
}

}  // namespace
}  // namespace orvane::http
