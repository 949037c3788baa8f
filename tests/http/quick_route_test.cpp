// Quick routes, answered on the I/O thread: the same answers as routes run on handler threads,
// through the same wrapper, in order on a kept-alive connection; a failing handler is a 500
// that closes its connection, as on a handler thread, and leaves the server serving.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/raw_exchange.h"

namespace orvane::http {
namespace {

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(QuickRoute, AnswersLikeAWorkerRouteInOrderAndSurvivesAThrow) {
  std::atomic<int> wrapped{0};
  std::vector<Route> routes = {
      Route{.method = Method::Get,
            .pattern = "/quick/{n}",
            .handler =
                [](const Request& r) { return Response::Json(200, "\"q" + r.params[0] + "\""); },
            .quick = true},
      Route{.method = Method::Get,
            .pattern = "/slow",
            .handler = [](const Request&) { return Response::Json(200, "\"slow\""); }},
      Route{.method = Method::Get,
            .pattern = "/throws",
            .handler = [](const Request&) -> Response { throw std::runtime_error("kaputt"); },
            .quick = true},
  };
  Server server({}, std::move(routes), {}, [&](Handler next) -> Handler {
    return [&wrapped, next](const Request& r) {
      ++wrapped;
      return next(r);
    };
  });
  ASSERT_TRUE(server.Bind("127.0.0.1:0").has_value());
  std::thread serving([&] { (void)server.Serve(); });

  // Pipelined on one connection: quick, worker, quick HEAD, quick, then a throwing quick one.
  std::string answers = rawExchange(server.Port(),
                                    "GET /quick/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "HEAD /quick/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /quick/3 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
  size_t q1 = answers.find("\r\n\r\n\"q1\"\n");
  size_t slow = answers.find("\"slow\"\n");
  size_t q3 = answers.find("\"q3\"\n");
  size_t failed = answers.find("HTTP/1.1 500 ");
  EXPECT_NE(q1, std::string::npos) << answers;
  EXPECT_LT(q1, slow) << answers;
  EXPECT_LT(slow, q3) << answers;
  EXPECT_LT(q3, failed) << answers;
  EXPECT_NE(failed, std::string::npos) << answers;
  EXPECT_EQ(answers.find("\"q2\""), std::string::npos) << "HEAD sent a body";
  EXPECT_EQ(count(answers, "HTTP/1.1 200 "), 4u) << answers;
  EXPECT_EQ(count(answers, "Content-Length: 5\r\n"), 3u) << answers;  // "q1", "q2", "q3"
  EXPECT_NE(answers.find("Connection: close\r\n\r\nInterner Serverfehler"), std::string::npos);
  EXPECT_EQ(wrapped, 5);

  // The server goes on serving after the throw.
  std::string again =
      rawExchange(server.Port(), "GET /quick/4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(again.ends_with("\"q4\"\n")) << again;

  server.Stop();
  serving.join();
}

// A route's quick answer is given on the I/O thread when it has one, traced like the handler;
// when it has none (or fails), the handler runs on a worker thread as usual.
TEST(QuickRoute, QuickAnswerOnTheIOThreadElseTheHandlerOnAWorker) {
  std::atomic<int> wrapped{0};
  std::mutex mu;
  std::thread::id answered_on, handled_on;
  ServerOptions options;
  options.io_threads = 1;
  std::vector<Route> routes = {
      Route{.method = Method::Get,
            .pattern = "/kept",
            .handler =
                [&](const Request&) {
                  std::lock_guard lock(mu);
                  handled_on = std::this_thread::get_id();
                  return Response::Json(200, "\"built\"");
                },
            .quick_answer = [&](const Request& r) -> std::optional<Response> {
              if (r.header("X-Fail") == "1") throw std::runtime_error("kaputt");
              if (r.header("X-Kept") != "1") return std::nullopt;
              std::lock_guard lock(mu);
              answered_on = std::this_thread::get_id();
              return Response::Json(200, "\"kept\"");
            }}};
  Server server(std::move(options), std::move(routes), {}, [&](Handler next) -> Handler {
    return [&wrapped, next](const Request& r) {
      ++wrapped;
      return next(r);
    };
  });
  ASSERT_TRUE(server.Bind("127.0.0.1:0").has_value());
  std::thread::id io_thread;
  std::thread serving([&] { (void)server.Serve(); });
  io_thread = serving.get_id();

  std::string answers = rawExchange(server.Port(),
                                    "GET /kept HTTP/1.1\r\nHost: x\r\nX-Kept: 1\r\n\r\n"
                                    "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /kept HTTP/1.1\r\nHost: x\r\nX-Fail: 1\r\n"
                                    "Connection: close\r\n\r\n");
  size_t kept = answers.find("\"kept\"\n");
  size_t built = answers.find("\"built\"\n");
  EXPECT_NE(kept, std::string::npos) << answers;
  EXPECT_LT(kept, built) << answers;
  EXPECT_EQ(count(answers, "\"built\"\n"), 2u) << answers;
  EXPECT_EQ(wrapped, 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(answered_on, io_thread);
  EXPECT_NE(handled_on, io_thread);

  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace orvane::http
