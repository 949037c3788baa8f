/*
 * Checks how the HTTP client splits addresses into origin and path, and how it bounds an exchange
 * in size and time. The address cases need no server. The other tests start a local fake server,
 * parse its URL into a target, queue an answer and send a GET for it. The queued answer has to be
 * in place before Send, which returns the finished result or an error.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/fake_server.h"

namespace orvane::http {
namespace {

using fake::Answer;
using fake::Endpoint;

TEST(HttpTarget, ParsesBaseAddresses) {
  struct ParseCase {
    const char* url;
    const char* origin;  // nullptr: the address is refused
    const char* path;
  };
  // An accepted address gets its scheme in lower case, port 80 or 443 when none is given, and "/"
  // for an empty path. Refused are a missing or other scheme, an empty host, a bad port, a query
  // and a space in the host.
  const ParseCase cases[] = {
      {"http://127.0.0.1:11434/api/tags", "http://127.0.0.1:11434", "/api/tags"},
      {"http://ollama.local/proxy/api/chat", "http://ollama.local:80", "/proxy/api/chat"},
      {"HTTPS://example.org", "https://example.org:443", "/"},
      {"http://[::1]:8080/api/tags", "http://[::1]:8080", "/api/tags"},
      {"localhost:11434/api/tags", nullptr, nullptr},
      {"ftp://host/api/tags", nullptr, nullptr},
      {"http:///api/tags", nullptr, nullptr},
      {"http://host:99999/api", nullptr, nullptr},
      {"http://host:port/api", nullptr, nullptr},
      {"http://host/api?x=1", nullptr, nullptr},
      {"http://ho st/api", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = HttpTarget::Parse(c.url);
    if (c.origin == nullptr) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message.rfind("parse \"", 0), 0u) << t.error().message;
      // A refused address leaves no target to dereference below.
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->origin, c.origin);
    EXPECT_EQ(t->path, c.path);
  }
}

TEST(HttpClient, KeepsAtMostTheByteLimitOfAnAnswer) {
  auto server = llm::testing::startFake({});
  HttpClient http;
  auto target = HttpTarget::Parse(server->url() + "/api/tags");
  ASSERT_TRUE(target.has_value());
  const std::string body(100000, 'x');
  // Below, at and just above the 100000 bytes: an answer that exactly fills the limit is not
  // truncated, only one that loses bytes is.
  for (size_t limit : {size_t{10}, body.size(), body.size() + 1}) {
    SCOPED_TRACE(limit);
    server->Queue(Endpoint::Tags, Answer::Raw(404, body));
    auto res = http.Send(Context::Background(), HttpMethod::Get, *target, "", limit);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, body.substr(0, limit));
    EXPECT_EQ(res->truncated, limit < body.size());
  }
}

TEST(HttpClient, OverallTimeLimitEndsAnExchange) {
  auto server = llm::testing::startFake({});
  HttpClient http(std::chrono::milliseconds(200));
  auto target = HttpTarget::Parse(server->url() + "/api/tags");
  ASSERT_TRUE(target.has_value());
  // The 20 second delay far exceeds the client's 200 ms, so waiting for this answer would break
  // the limit.
  server->Queue(Endpoint::Tags, Answer::Raw(200, "{}").after(std::chrono::seconds(20)));
  auto res = http.Send(Context::Background(), HttpMethod::Get, *target, "", 100);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message,
            "Get \"" + server->url() + "/api/tags\": client timeout of 200ms exceeded");
  // The client is usable again afterwards.
  auto next = http.Send(Context::Background(), HttpMethod::Get, *target, "", 100);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace orvane::http
