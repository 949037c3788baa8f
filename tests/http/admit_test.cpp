// The admission hook on an in-process server: it sees the header before the body is read, and
// a refusal is answered with "Connection: close" without reading the body or routing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "http/http.h"
#include "http/raw_exchange.h"

namespace orvane::http {
namespace {

TEST(Admit, RefusalIsSentBeforeTheBodyAndClosesTheConnection) {
  // Atomic because the callbacks run on the server's side while the test thread reads the results.
  std::atomic<int> handled{0};
  std::atomic<bool> saw_empty_body{false};
  ServerOptions options;
  options.admit = [&](const Request& head) -> std::optional<Response> {
    // Empty params show that the hook runs before the route has filled in {id}. Each request
    // overwrites the flag, so it is checked before the second one is sent.
    saw_empty_body = head.body.empty() && head.params.empty();
    if (head.header("Origin") == "http://evil.example") return Response::Text(403, "verboten");
    return std::nullopt;
  };
  std::vector<Route> routes = {Route{Method::Post, "/api/things/{id}",
                                     [&](const Request& r) {
                                       ++handled;
                                       return Response::Json(200, "\"" + r.body + "\"");
                                     },
                                     Body::Json}};
  Server server(options, std::move(routes), {});
  // Port 0 lets the system pick a free port. Binding precedes the thread so that Port() is known,
  // and so that a failed assertion returns before a joinable thread exists, whose destruction
  // would end the process.
  ASSERT_TRUE(server.Bind("127.0.0.1:0").has_value());
  std::thread serving([&] { (void)server.Serve(); });

  // The body is announced but never sent: a refusal must not wait for it.
  std::string refused = rawExchange(server.Port(),
                                    "POST /api/things/a HTTP/1.1\r\nHost: x\r\n"
                                    "Origin: http://evil.example\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(refused.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_TRUE(refused.ends_with("\r\n\r\nverboten\n")) << refused;
  EXPECT_TRUE(saw_empty_body);
  EXPECT_EQ(handled, 0);

  // Has no Origin header, so the hook returns nullopt and the handler wraps the five body bytes in
  // quotes.
  std::string admitted = rawExchange(server.Port(),
                                     "POST /api/things/a HTTP/1.1\r\nHost: x\r\n"
                                     "Connection: close\r\nContent-Length: 5\r\n\r\nhallo");
  EXPECT_EQ(admitted.rfind("HTTP/1.1 200 ", 0), 0u) << admitted;
  EXPECT_TRUE(admitted.ends_with("\"hallo\"\n")) << admitted;
  EXPECT_EQ(handled, 1);

  // Serve() has to return before join() can, hence this order.
  server.Stop();
  serving.join();
}

// The pattern lacks its leading slash. Constructing the server still succeeds; the error surfaces
// in Bind(), whose message names the pattern.
TEST(Admit, RouteTableErrorsFailBind) {
  Server server(
      {}, {Route{Method::Get, "api/no-slash", [](const Request&) { return Response::Ok(); }}}, {});
  auto bound = server.Bind("127.0.0.1:0");
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().message.find("api/no-slash"), std::string::npos);
}

}  // namespace
}  // namespace orvane::http
