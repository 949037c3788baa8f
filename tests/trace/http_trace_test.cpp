// The tracing layer around handlers whose answers are streamed: the client gets every chunk,
// the record the first 512 KiB, and the record is written once however the stream ends. The
// other answer forms are covered through the real server (tests/e2e/tracing_test.cpp).
#include "trace/http_trace.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/trace_log.h"
#include "trace/trace_functions.h"

namespace orvane {
namespace {

using orvane::testing::openLogger;
using orvane::testing::parsedEvents;
using orvane::testing::TempDir;

constexpr size_t kChunk = 10 * 1024;
constexpr int kChunks = 60;  // 600 KiB in all

// A handler that streams kChunks chunks and stops when the client has gone; it records one event
// of its own with the request's context.
http::Handler streamingHandler(tracing::Logger* log, int* produced) {
  return [log, produced](const http::Request& req) {
    trace(log, req.ctx, "test", "handler", tracing::Direction::Input, json::Value{{"step", 1}});
    http::Response resp;
    resp.content_type = "application/octet-stream";
    resp.stream = [produced](const http::BodyWriter& write) {
      for (int i = 0; i < kChunks; ++i) {
        ++*produced;
        if (!write(std::string(kChunk, static_cast<char>('a' + i % 26)))) return;
      }
    };
    return resp;
  };
}

http::Request apiRequest() {
  http::Request req;
  req.method = "GET";
  req.path = "/api/voice/stream";
  return req;
}

std::string headerOf(const http::Response& resp, std::string_view name) {
  for (const auto& [k, v] : resp.headers) {
    if (k == name) return v;
  }
  return {};
}

// An enabled trace in a temporary directory and the streaming handler inside its layer.
class TraceHTTPStream : public ::testing::Test {
 protected:
  TempDir dir_;
  std::unique_ptr<tracing::Logger> log_ = openLogger(dir_.path());
  int produced_ = 0;  // chunks the handler has made
  http::Handler handler_ = traceHTTP(log_.get())(streamingHandler(log_.get(), &produced_));
};

TEST_F(TraceHTTPStream, AnswerReachesTheClientWholeAndIsRecordedCut) {
  http::Response resp = handler_(apiRequest());
  std::string id = headerOf(resp, kTraceHeader);
  ASSERT_EQ(id.rfind("http_", 0), 0u) << id;
  // Nothing of the answer is recorded before it has been sent.
  EXPECT_EQ(parsedEvents(*log_).size(), 2u);

  std::string received;
  resp.stream([&](std::string_view chunk) {
    received.append(chunk);
    return true;
  });
  EXPECT_EQ(received.size(), kChunk * kChunks);
  resp = {};

  auto events = parsedEvents(*log_);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e["trace_id"], id);
  EXPECT_EQ(events[0]["stage"], "request");
  EXPECT_EQ(events[1]["component"], "test");
  EXPECT_EQ(events[2]["stage"], "response");
  EXPECT_EQ(events[2]["data"], (json::Value{{"status", 200},
                                            {"content_type", "application/octet-stream"},
                                            {"body_bytes_captured", kTraceCaptureLimit}}));
}

TEST_F(TraceHTTPStream, EndsOnceTheClientHasGoneOrNeverRuns) {
  // The client goes after two chunks: the producer stops, the record holds what was sent.
  {
    http::Response resp = handler_(apiRequest());
    int accepted = 0;
    resp.stream([&](std::string_view) { return ++accepted <= 2; });
    EXPECT_EQ(produced_, 3);
  }
  // A stream that is dropped unsent (a HEAD request) is still answered in the trace.
  { http::Response resp = handler_(apiRequest()); }

  auto events = parsedEvents(*log_);
  std::vector<json::Value> responses;
  for (const auto& e : events) {
    if (e["stage"] == "response") responses.push_back(e["data"]);
  }
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]["body_bytes_captured"], 3 * kChunk);
  EXPECT_EQ(responses[1],
            (json::Value{{"status", 200}, {"content_type", "application/octet-stream"}}));
}

TEST(TraceHTTP, DisabledLoggerInstallsNoLayer) {
  auto log = tracing::Logger::New(tracing::Config{});
  ASSERT_TRUE(log);
  EXPECT_FALSE(traceHTTP(log->get()));
  EXPECT_FALSE(traceHTTP(nullptr));
}

}  // namespace
}  // namespace orvane
