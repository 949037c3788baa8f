// The general exchange and the tests' client on it: whole answers with case-insensitive
// header lookup, the deadline, and multipart bodies the server's reader takes apart again.
#include "http/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "http/multipart.h"
#include "llm/fake_server.h"
#include "support/multipart_parts.h"
#include "support/test_client.h"

namespace orvane::http {
namespace {

using fake::Answer;
using fake::Endpoint;
using Clock = std::chrono::steady_clock;

TEST(Exchange, ReturnsStatusHeadersAndBody) {
  auto server = llm::testing::startFake({});
  server->Queue(Endpoint::Tags, Answer::Raw(404, "nicht da"));
  auto res = Exchange("GET", server->url() + "/api/tags", {{"X-Test", "1"}}, "",
                      Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "nicht da");
  // The lookup yields a pointer, null when the header is missing, so this must hold before the
  // dereference. The two spellings show that case is ignored; "nicht da" is 8 bytes.
  ASSERT_NE(res->header("content-length"), nullptr);
  EXPECT_EQ(*res->header("CONTENT-LENGTH"), "8");
  EXPECT_EQ(res->headerCount("Content-Length"), 1u);
  EXPECT_EQ(res->header("X-Missing"), nullptr);
}

// TRACE, an https address and an address without a scheme each give an error result.
TEST(Exchange, RefusesUnknownMethodsAndAddresses) {
  auto deadline = Clock::now() + std::chrono::seconds(1);
  EXPECT_FALSE(Exchange("TRACE", "http://127.0.0.1:9/", {}, "", deadline).has_value());
  EXPECT_FALSE(Exchange("GET", "https://127.0.0.1:9/", {}, "", deadline).has_value());
  EXPECT_FALSE(Exchange("GET", "127.0.0.1:9/", {}, "", deadline).has_value());
}

TEST(Exchange, DeadlineEndsAnExchange) {
  auto server = llm::testing::startFake({});
  server->Queue(Endpoint::Tags, Answer::Raw(200, "{}").after(std::chrono::seconds(20)));
  auto started = Clock::now();
  // The deadline is a point in time, not a duration, so it is derived from the same instant the
  // elapsed time is measured from.
  auto res = Exchange("GET", server->url() + "/api/tags", {}, "",
                      started + std::chrono::milliseconds(200));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message.find("deadline exceeded"), std::string::npos)
      << res.error().message;
  // Five seconds leaves slack for a slow machine, yet stays well below the 20 second delay, so
  // waiting for the answer would fail.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST(TestClient, MultipartBodiesReadBackPartByPart) {
  const std::string boundary = "b0und4ry";
  // The explicit length keeps the bytes after the NUL, which would otherwise end the string. They
  // include a line break and "--b0und", the start of a delimiter that then breaks off, so the
  // reader must hand those bytes on as content.
  std::string binary("\x7f\0ELF\r\n--b0und", 14);
  auto body = testing::TestClient::multipartBody(
      {{"file", "Zeile 1\r\nZeile 2", "brief.txt", "text/plain"}, {"audio", binary, "a.wav", ""}},
      boundary);
  testing::CollectedParts got;
  MultipartReader reader(boundary, got);
  reader.write(body);
  ASSERT_TRUE(reader.finish());
  // Stops the test before the indexing below can run past the end.
  ASSERT_EQ(got.parts.size(), 2u);
  EXPECT_EQ(got.parts[0].name, "file");
  EXPECT_EQ(got.parts[0].filename, "brief.txt");
  EXPECT_EQ(got.parts[0].type, "text/plain");
  EXPECT_EQ(got.parts[0].content, "Zeile 1\r\nZeile 2");
  EXPECT_EQ(got.parts[1].name, "audio");
  EXPECT_EQ(got.parts[1].filename, "a.wav");
  EXPECT_EQ(got.parts[1].content, binary);
}

TEST(TestClient, KeepAliveAnswersEveryRequest) {
  auto server = llm::testing::startFake({});
  auto url = server->url();
  // The last colon precedes the port, the first belongs to the scheme: for a URL ending in
  // ":8080", stoi gets "8080".
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  testing::TestClient c("127.0.0.1", port);
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    server->Queue(Endpoint::Tags, Answer::Raw(200, "{}"));
    auto res = c.Get("/api/tags", {{"Accept", "application/json"}});
    ASSERT_TRUE(res) << testing::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // On a kept connection the length tells the client where one answer ends and the next may
    // begin.
    EXPECT_TRUE(res->has_header("content-length"));
  }
}

}  // namespace
}  // namespace orvane::http
