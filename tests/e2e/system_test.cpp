// The state and health routes and the LLM start-up lines, through the real binary.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::ordered_json;
using testing::Env;
using testing::ServerProcess;

// Returns the keys in the order they were sent, which lets callers check order and names in one
// comparison.
std::vector<std::string> keysOf(const ordered_json& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(SystemRoutes, EmptyStoreAndUnreachableLlmServer) {
  ServerProcess server(Env{{"OLLAMA_MODEL", "llama3.2:3b"}});
  auto c = server.client();
  auto res = c.Get("/api/state");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto state = ordered_json::parse(res->body);
  // The answer holds the sections of the state file in the same order, with "system" added at the
  // end.
  EXPECT_EQ(keysOf(state), (std::vector<std::string>{"tasks", "events", "reminders", "groceries",
                                                     "recipes", "mealPlans", "kanban", "documents",
                                                     "chat", "activity", "system"}));
  // "activity" is left out of this list, so entries there do not fail the test.
  for (const char* list : {"tasks", "events", "reminders", "groceries", "recipes", "mealPlans",
                           "kanban", "documents", "chat"}) {
    EXPECT_TRUE(state[list].is_array() && state[list].empty()) << list;
  }
  const auto& system = state["system"];
  EXPECT_EQ(keysOf(system),
            (std::vector<std::string>{"agent", "context", "debug", "embeddingModel", "model",
                                      "ollama", "ragChunks", "timezone", "voice"}));
  EXPECT_EQ(system["ollama"]["reachable"], false);
  EXPECT_FALSE(system["ollama"]["lastError"].get<std::string>().empty());
  // The configured name is reported even though no LLM server could confirm it.
  EXPECT_EQ(system["model"], "llama3.2:3b");
  EXPECT_EQ(system["agent"]["mode"], "native-tools");
  EXPECT_EQ(system["agent"]["tools"].size(), 28u);
  EXPECT_EQ(system["ragChunks"], 0);
  EXPECT_EQ(system["voice"]["wakeWord"], "orvane");
  EXPECT_EQ(system["timezone"], "Europe/Berlin");

  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  auto h = ordered_json::parse(health->body);
  // Health is the system block with "ok" sorted in among its keys, not nested under a key of its
  // own.
  EXPECT_EQ(keysOf(h),
            (std::vector<std::string>{"agent", "context", "debug", "embeddingModel", "model", "ok",
                                      "ollama", "ragChunks", "timezone", "voice"}));
  EXPECT_EQ(h["ok"], true);

  for (const char* path : {"/api/state", "/api/health"}) {
    auto head = c.Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
  }
}

TEST(SystemRoutes, SettingsShowInTheSystemBlock) {
  // 50 steps come back as 12, "Off" is understood despite its capital, and an empty directory
  // yields ./data/debug. The step limit is read in three places, which must agree.
  ServerProcess server(Env{
      {"ORVANE_AGENT_MAX_STEPS", "50"}, {"ORVANE_DEBUG_TRACE", "Off"}, {"ORVANE_DEBUG_DIR", ""}});
  auto res = server.client().Get("/api/health");
  ASSERT_TRUE(res);
  auto h = ordered_json::parse(res->body);
  EXPECT_EQ(h["agent"]["maxSteps"], 12);
  EXPECT_EQ(h["context"]["agentMaxSteps"], 12);
  EXPECT_EQ(h["debug"]["enabled"], false);
  EXPECT_EQ(h["debug"]["dir"], "./data/debug");
  auto tools = ordered_json::parse(server.client().Get("/api/agent/tools")->body);
  EXPECT_EQ(tools["maxSteps"], 12);
  EXPECT_EQ(tools["tools"][0]["function"]["name"], "system_get_time");
}

TEST(SystemRoutes, StateShowsStoredRecords) {
  // Without the loop, no periodic run can change the state between the requests.
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  EXPECT_TRUE(ordered_json::parse(c.Get("/api/state")->body)["groceries"].empty());
  c.Post("/api/groceries", R"({"name":"Milch & Honig"})", "application/json");
  auto state = ordered_json::parse(c.Get("/api/state")->body);
  ASSERT_EQ(state["groceries"].size(), 1u);
  EXPECT_EQ(state["groceries"][0]["name"], "Milch & Honig");
  EXPECT_NE(c.Get("/api/state")->body.find("Milch \\u0026 Honig"), std::string::npos);
  c.Delete("/api/groceries/" + state["groceries"][0]["id"].get<std::string>());
  EXPECT_TRUE(ordered_json::parse(c.Get("/api/state")->body)["groceries"].empty());
}

// Unpacks a complete gzip body and fails the calling test if the stream is damaged or cut short.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a body in
  // plain zlib format would fail.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  // zlib declares its input pointer as non-const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass yields at most 65536 bytes: a text of 100000 comes out as 65536 and then 34464. The
  // loop ends at Z_STREAM_END or on an error; truncated input ends it too, because inflate reports
  // Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Polling: a strong tag of the answer, 304 without a body while nothing changed, gzip for
// clients that ask for it (the same bytes every time), a new tag after a change.
TEST(SystemRoutes, PollsRevalidateByEntityTagAndMayBeCompressed) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  // Otherwise the client would unpack the body itself, and the size and byte comparisons below
  // would not see the gzip form.
  c.set_decompress(false);  // look at the bytes as sent
  c.Post("/api/groceries", R"({"name":"Hafermilch"})", "application/json");

  auto plain = c.Get("/api/state");
  ASSERT_TRUE(plain);
  std::string tag = plain->get_header_value("ETag");
  // Two quotes and at least one character between them.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_NE(plain->body.find("Hafermilch"), std::string::npos);

  // br stands first in the list, yet gzip is the coding expected back; the q parameter must not
  // keep it from being recognised.
  auto zipped = c.Get("/api/state", testing::Headers{{"Accept-Encoding", "br, gzip;q=0.8"}});
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
  std::string zip_tag = zipped->get_header_value("ETag");
  // A strong tag stands for exact bytes, so the compressed form needs a different one.
  EXPECT_NE(zip_tag, tag);
  EXPECT_LT(zipped->body.size(), plain->body.size());
  EXPECT_EQ(gunzip(zipped->body), plain->body);
  auto again = c.Get("/api/state", testing::Headers{{"Accept-Encoding", "gzip"}});
  // Equal bytes are what allows the gzip form to carry a strong tag, so the compressed output may
  // not vary between requests.
  EXPECT_EQ(again->body, zipped->body);
  // A quality of 0 means the client does not accept gzip, although the name appears in the header.
  auto refused = c.Get("/api/state", testing::Headers{{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(refused->body, plain->body);

  // If-None-Match is compared weakly, so the W/ prefix makes no difference, and the tag of either
  // form proves that the client has the current state. The tags already contain their quotes, so
  // the list case reads "other", followed by the quoted tag.
  struct Case {
    const char* name;
    std::string if_none_match;
    int status;
  } cases[] = {
      {"own tag", tag, 304},
      {"gzip tag", zip_tag, 304},
      {"weak form", "W/" + tag, 304},
      {"in a list", "\"other\", " + tag, 304},
      {"star", "*", 304},
      {"other tag", "\"other\"", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Get("/api/state", testing::Headers{{"If-None-Match", tc.if_none_match}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.status == 304) {
      EXPECT_TRUE(res->body.empty());
      // Even when the gzip tag matched, the 304 names the tag of the plain form, because these
      // requests do not ask for gzip.
      EXPECT_EQ(res->get_header_value("ETag"), tag);
    }
  }

  // This has to come after the table, since the new record makes both saved tags stale.
  c.Post("/api/groceries", R"({"name":"Kichererbsen"})", "application/json");
  auto changed = c.Get("/api/state", testing::Headers{{"If-None-Match", tag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), tag);
  EXPECT_NE(changed->body.find("Kichererbsen"), std::string::npos);

  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  std::string health_tag = health->get_header_value("ETag");
  EXPECT_FALSE(health_tag.empty());
  // A 304 is possible only if the health answer holds nothing that differs from one request to the
  // next, such as a clock. The comparison with the unpacked body below relies on the same.
  auto unchanged = c.Get("/api/health", testing::Headers{{"If-None-Match", health_tag}});
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_TRUE(unchanged->body.empty());
  auto health_zipped = c.Get("/api/health", testing::Headers{{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gunzip(health_zipped->body), health->body);
}

TEST(LlmStartup, DetectedModelsAreLogged) {
  // Declared before the server, so the fake is destroyed after it and stays reachable throughout.
  auto fake = fake::FakeOllama::Start(
      fake::FakeOptions{.models = {"llama3.2:3b", "nomic-embed-text:latest"}});
  ASSERT_TRUE(fake);
  ServerProcess server(Env{{"OLLAMA_URL", (*fake)->url()}});
  // No model is configured here, so both names come from the installed list: the embedding model
  // must not be taken for chat.
  EXPECT_TRUE(
      server.waitForLog("Ollama erkannt: chat=\"llama3.2:3b\" embed=\"nomic-embed-text:latest\" "
                        "fallback=false installed=[llama3.2:3b nomic-embed-text:latest]"))
      << server.log();
  auto h = ordered_json::parse(server.client().Get("/api/health")->body);
  EXPECT_EQ(h["ollama"]["reachable"], true);
  EXPECT_EQ(h["model"], "llama3.2:3b");
}

TEST(LlmStartup, SilentServerGivesDegradedModeWithinTheDeadline) {
  // A socket that accepts connections but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
  // the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel completes connections from the backlog by itself, so the
  // server connects, sends its request and waits for an answer that does not come.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The clock runs around the constructor, so the limit of 8 seconds below covers process start
  // and the wait for the silent LLM server together.
  auto started = std::chrono::steady_clock::now();
  ServerProcess server(Env{{"OLLAMA_URL", url}});
  auto waited = std::chrono::steady_clock::now() - started;
  // Closing earlier would break the pending connections and turn the silence into an immediate
  // error.
  close(fd);
  EXPECT_NE(
      server.log().find("Ollama noch nicht erreichbar; Home-Core startet im degradierten Modus: "),
      std::string::npos)
      << server.log();
  EXPECT_LT(waited, std::chrono::seconds(8));
  // Degraded mode must still serve the routes.
  EXPECT_TRUE(server.client().Get("/api/health"));
}

}  // namespace
}  // namespace orvane
