// The HTTP layer through the real binary: headers, body rules, routing and the file server.
#include <gtest/gtest.h>

#include <thread>

#include "support/server_process.h"
#include "support/shared_server.h"

namespace orvane {
namespace {

using testing::ServerProcess;

// Returns void because ASSERT_TRUE leaves the function with a bare return. A failed assertion ends
// only this helper, so the calling test goes on with its next request.
void expectSecurityHeaders(const testing::TestResult& res) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Permissions-Policy"), "microphone=(self)");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // get_header_value yields just the first match, so a header set twice would pass the checks
  // above; the count catches that.
  EXPECT_EQ(res->get_header_value_count("X-Content-Type-Options"), 1u);
}

class HttpLayer : public testing::SharedServerTest<HttpLayer> {};

TEST_F(HttpLayer, EveryAnswerCarriesTheSecurityHeaders) {
  auto c = server->client();
  for (const char* path : {"/", "/styles.css", "/app.js", "/nothing-here", "/api/nope"}) {
    // Failures are reported from inside the shared helper, so the trace is what tells which path
    // caused them.
    SCOPED_TRACE(path);
    expectSecurityHeaders(c.Get(path));
  }
  // The first POST is refused for its empty body and the second is accepted, so the headers are
  // checked on both an error and a success from the API.
  expectSecurityHeaders(c.Post("/api/tasks", "", "application/json"));
  expectSecurityHeaders(c.Post("/api/tasks", R"({"title":"x"})", "application/json"));
}

TEST_F(HttpLayer, StaticFilesAndTheCatchAll) {
  auto c = server->client();
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto css = c.Get("/styles.css");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  auto js = c.Get("/app.js");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The page's modules, its service worker (at the root, so that it may control "/"), the web
  // app manifest and its icons.
  for (const char* module :
       {"/core.js", "/panels.js", "/offline.js", "/state-worker.js", "/sw.js"}) {
    SCOPED_TRACE(module);
    auto res = c.Get(module);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  }
  auto manifest = c.Get("/manifest.webmanifest");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/manifest+json");
  // Matches the raw text, not parsed JSON: the space after the colon counts, and reformatting the
  // manifest breaks this check.
  EXPECT_NE(manifest->body.find("\"start_url\": \"/\""), std::string::npos);
  for (const char* icon : {"/icon-192.png", "/icon-512.png"}) {
    auto res = c.Get(icon);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    // The PNG signature is eight bytes long; passing the length makes the string exactly those
    // bytes.
    EXPECT_EQ(res->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }

  auto redirect = c.Get("/index.html");
  ASSERT_TRUE(redirect);
  // The client has to leave redirects unfollowed here, otherwise the 301 and its Location would be
  // replaced by the answer for "/".
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/");

  // A known path with the wrong method gets the same plain 404 as an unknown path, not a 405:
  // /api/tasks takes POST, yet PUT and GET miss. DELETE with nothing after the last slash misses
  // too.
  struct Case {
    const char* method;
    const char* path;
  } misses[] = {{"GET", "/missing.txt"},
                {"POST", "/api/state"},
                {"DELETE", "/api/tasks/"},
                {"PUT", "/api/tasks"},
                {"GET", "/api/tasks"}};
  for (const auto& m : misses) {
    SCOPED_TRACE(std::string(m.method) + " " + m.path);
    testing::TestRequest req;
    req.method = m.method;
    req.path = m.path;
    if (std::string(m.method) != "GET") req.body = "{}";
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(HttpLayer, HeadAnswersWithHeadersOnly) {
  auto c = server->client();
  auto res = c.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  // A HEAD answer describes the body that GET would send, so an empty body must not turn into a
  // length of 0.
  EXPECT_NE(res->get_header_value("Content-Length"), "0");
}

TEST_F(HttpLayer, JsonBodiesFirstValueWithinTwoMebibytes) {
  auto c = server->client();
  auto empty = c.Post("/api/tasks", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  // rfind with position 0 is a prefix test; the decoder's own wording after the prefix is left
  // open.
  EXPECT_EQ(empty->body.rfind("Ungültiges JSON: ", 0), 0u) << empty->body;
  EXPECT_EQ(empty->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Decoding stops at the brace that closes the first value, so the text after it does no harm.
  auto garbage = c.Post("/api/tasks", R"({"title":"Trailing"} not json)", "application/json");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 200);
  EXPECT_EQ(garbage->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(garbage->body.back(), '\n');

  const size_t kLimit = 2097152;
  // The value ends after the first 2 MiB: the decoder only sees a truncated value, and the
  // answer names the length as the cause.
  std::string late = R"({"title":"Lang","notes":")" + std::string(kLimit + 1024, 'a') + R"("})";
  // The value takes 25 + 2098176 + 2 = 2098203 bytes, which puts its closing brace beyond the
  // limit of 2097152. Spaces then fill the body up to 3145728 bytes.
  late += std::string(3 * 1048576 - late.size(), ' ');
  auto rejected = c.Post("/api/tasks", late, "application/json");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 413);
  EXPECT_EQ(rejected->body, "Anfrage zu groß: der JSON-Inhalt ist länger als 2 MiB\n");

  // The value ends inside the first 2 MiB; the rest of the 3 MiB body is ignored.
  std::string early = R"({"title":"Kurz","notes":")" + std::string(1000, 'b') + R"("})";
  // This value ends at byte 1027. The filler is 'x' because that is not JSON whitespace: a decoder
  // that looked past the value would refuse it.
  early += std::string(3 * 1048576 - early.size(), 'x');
  auto accepted = c.Post("/api/tasks", early, "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);

  // The connection stays usable: the discarded rest was not taken for a new request.
  auto after = c.Get("/styles.css");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpLayer, IdleKeepAliveConnectionsDoNotStarveNewRequests) {
  // Forty idle keep-alive clients each hold a connection open after one request.
  std::vector<std::unique_ptr<testing::TestClient>> idle;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<testing::TestClient>("127.0.0.1", server->port());
    // Without keep-alive the client would close its connection after the request, and nothing
    // would be left idle.
    c->set_keep_alive(true);
    auto res = c->Get("/styles.css");
    ASSERT_TRUE(res);
    // Destroying a client closes its socket, so the vector keeps all forty connections open until
    // the test ends.
    idle.push_back(std::move(c));
  }
  auto c = server->client();
  // Short timeouts turn a starved request into an empty result after about two seconds, instead of
  // a long wait.
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(2, 0);
  auto res = c.Get("/");
  ASSERT_TRUE(res) << "new request starved by idle connections";
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpLayer, RequestsAreLoggedWithMethodPathAndDuration) {
  auto c = server->client();
  c.Get("/styles.css?v=1");
  // The log comes from another process and its line may arrive after the response, so wait for it
  // before reading. The space right after the path already demands that the query was dropped.
  EXPECT_TRUE(server->waitForLog(" GET /styles.css "));
  std::string log = server->log();
  auto at = log.find(" GET /styles.css ");
  auto line_end = log.find('\n', at);
  // The cut starts at the method, leaving out whatever precedes it on the line. If the newline is
  // not there yet, the count is huge and substr stops at the end of the log.
  std::string line = log.substr(at, line_end - at);
  EXPECT_TRUE(line.ends_with("s")) << line;  // 0s, 1ms, ...
  EXPECT_EQ(line.find('?'), std::string::npos);
}

}  // namespace
}  // namespace orvane
