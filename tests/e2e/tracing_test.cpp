// Request tracing and the debug routes through the real binary: which answers carry the trace
// id, what the request and response records hold (read from the trace file on disk), and the
// two exports with their layout and limits.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::Env;
using testing::ServerProcess;

// 512 KiB. The tests below expect a record to keep at most this many bytes of a body, so the 600
// KiB bodies (614,400 bytes) are long enough to be cut.
constexpr size_t kCapture = 524288;

// The loops stay quiet; only the start-up automation run records something of its own.
Env quietEnv(Env extra = {}) {
  Env env{
      {"HOME_AUTOMATION_INTERVAL", "0"}, {"TASK_SCOUT_INTERVAL", "0"}, {"KANBAN_AI_INTERVAL", "0"}};
  // The extra entries are applied last, so a test can override one of the zero intervals as well
  // as add settings.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A missing file gives an empty list, because the first getline fails. Callers can therefore poll
// for a trace that has not been created yet.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> traceLines(const std::string& dir) {
  return fileLines(dir + "/orvane-debug.jsonl");
}

// Parsing runs without exceptions, so a broken or half-written line is skipped here. The file's
// order is kept. A line that parses must be an object, because reading a member of an array or a
// number throws.
std::vector<json> eventsOf(const std::string& dir, const std::string& trace_id) {
  std::vector<json> out;
  for (const auto& line : traceLines(dir)) {
    auto e = json::parse(line, nullptr, false);
    if (!e.is_discarded() && e["trace_id"] == trace_id) out.push_back(e);
  }
  return out;
}

// The one event of the trace with that stage.
json stageOf(const std::vector<json>& events, const std::string& component,
             const std::string& stage) {
  // The first match wins and duplicates go unnoticed. The events are const here, so operator[]
  // requires both keys to exist in the events it looks at.
  for (const auto& e : events) {
    if (e["component"] == component && e["stage"] == stage) return e;
  }
  // ADD_FAILURE marks the test as failed but lets it run on. With the empty object, a caller's
  // ["data"] yields null instead of throwing.
  ADD_FAILURE() << "no " << component << "/" << stage << " event";
  return json::object();
}

// Waits until the start-up automation run has recorded something and the trace has stopped
// growing, so that nothing else writes to it while a test compares it with an export.
void settleTrace(const std::string& dir) {
  size_t seen = 0;
  int still = 0;
  // Up to 500 polls, 20 ms apart, give the server at least ten seconds. Success takes 15 unchanged
  // polls in a row, about 300 ms of silence.
  for (int i = 0; i < 500 && still < 15; ++i) {
    auto lines = traceLines(dir);
    bool started = false;
    for (const auto& line : lines) {
      started = started || line.find("\"home_sync\"") != std::string::npos;
    }
    // The count starts over whenever the file has grown or the start-up run has not shown up yet.
    // Once started, line counts of 2, 4, 4, 4 give 0, 0, 1, 2 if the poll before saw fewer than 2
    // lines.
    still = started && lines.size() == seen ? still + 1 : 0;
    seen = lines.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A fatal assertion leaves just this helper. The calling test still continues, although it is
  // already marked as failed.
  ASSERT_GE(still, 15) << "the trace did not settle";
}

// A request that got no answer leaves status 0 and null records, so a test's own status assertion
// stops it before it reads the data.
struct TracedAnswer {
  int status = 0;
  std::string body;
  json request;   // data of the "request" event
  json response;  // data of the "response" event
  std::vector<json> events;
};

// GoogleTest builds a new fixture object for each test, so each one gets its own server process
// and an empty trace. Derived fixtures exist to pass other environment values, which must be set
// before the process starts.
class Tracing : public ::testing::Test {
 protected:
  explicit Tracing(Env env = {}) : server(quietEnv(std::move(env))) {}

  std::string traceDir() const { return server.file("data/debug"); }

  void settle() { settleTrace(traceDir()); }

  // Links an answer to its records through the trace id header. The file is read once and without
  // waiting, so this relies on the response record being on disk by the time the client has the
  // answer.
  TracedAnswer traced(const testing::TestResult& res) {
    TracedAnswer out;
    if (!res) {
      ADD_FAILURE() << "no answer";
      return out;
    }
    out.status = res->status;
    out.body = res->body;
    std::string id = res->get_header_value("X-ORVANE-Trace-ID");
    EXPECT_TRUE(id.rfind("http_", 0) == 0) << "trace id " << id;
    out.events = eventsOf(traceDir(), id);
    out.request = stageOf(out.events, "http", "request")["data"];
    out.response = stageOf(out.events, "http", "response")["data"];
    return out;
  }

  // The server must be declared before the client: members are initialised in this order, and the
  // client is made from the running server.
  ServerProcess server;
  testing::TestClient c = server.client();
};

class TracingWithPolling : public Tracing {
 protected:
  TracingWithPolling() : Tracing(Env{{"ORVANE_DEBUG_HTTP_STATE", "true"}}) {}
};

// The higher string limit lies above kCapture, so the capture limit becomes visible by itself.
// With the default of 24,000 the logger would cut the recorded text much earlier.
class TracingWithLongStrings : public Tracing {
 protected:
  TracingWithLongStrings() : Tracing(Env{{"ORVANE_DEBUG_MAX_STRING", "2000000"}}) {}
};

struct HeaderCase {
  std::string method, path;
  bool traced;
};

// Sends the requests in table order; a method other than GET or DELETE goes out as a POST with an
// empty JSON object. A missing answer or a wrong header ends the table early, so later rows are
// then not checked.
void expectTraceHeaders(testing::TestClient& c, const std::vector<HeaderCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = tc.method == "GET"      ? c.Get(tc.path)
               : tc.method == "DELETE" ? c.Delete(tc.path)
                                       : c.Post(tc.path, "{}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->has_header("X-ORVANE-Trace-ID"), tc.traced) << res->status;
    if (tc.traced) {
      // The whole header must match: for example http_12_0123456789ab passes, while capital
      // letters or an eleven-digit ending fail.
      EXPECT_TRUE(std::regex_match(res->get_header_value("X-ORVANE-Trace-ID"),
                                   std::regex("http_[0-9]+_[0-9a-f]{12}")));
    }
  }
}

TEST_F(Tracing, OnlyApiRoutesOutsideDebugAndPollingCarryTheTraceID) {
  // The /api/debugging row pins down that the debug exclusion is a plain prefix test on the path,
  // not a match of whole path segments. The bare /api row shows that the slash after it is needed
  // for tracing.
  expectTraceHeaders(c, {
                            {"POST", "/api/tasks", true},
                            {"POST", "/api/events", true},  // a 400 answer
                            {"GET", "/api/agent/tools", true},
                            {"GET", "/api/nothing", true},  // a 404 from the catch-all
                            {"POST", "/api/state", false},  // the path counts, not the method
                            {"GET", "/api/state", false},
                            {"GET", "/api/health", false},
                            {"GET", "/styles.css", false},
                            {"GET", "/", false},
                            {"GET", "/api", false},
                            {"GET", "/api/debug/export", false},
                            {"GET", "/api/debug/export.jsonl", false},
                            {"GET", "/api/debugging", false},
                            {"DELETE", "/api/debug", false},
                        });
  // Untraced requests leave no record at all.
  for (const auto& line : traceLines(traceDir())) {
    // Unlike eventsOf, this parse throws on a broken line, so it also checks that the server wrote
    // valid JSON throughout. Records without a path fall back to the default and pass the
    // comparisons.
    auto e = json::parse(line);
    if (e["component"] != "http") continue;
    std::string path = e["data"].value("path", "");
    EXPECT_NE(path, "/api/state") << line;
    EXPECT_NE(path, "/api/health") << line;
    EXPECT_EQ(path.rfind("/api/debug", 0), std::string::npos) << line;
  }
}

TEST_F(TracingWithPolling, PollingRoutesAreTracedWhenAskedFor) {
  expectTraceHeaders(c, {
                            {"GET", "/api/state", true},
                            {"GET", "/api/health", true},
                            {"GET", "/api/debug/export", false},
                        });
  // The header check above discards its answers, so the state is requested again to look at its
  // record. A JSON answer is stored parsed, which is why its nested members can be read directly.
  auto state = traced(c.Get("/api/state"));
  EXPECT_EQ(state.response["status"], 200);
  EXPECT_EQ(state.response["body"]["system"]["debug"]["logHttpState"], true);
}

TEST_F(Tracing, RequestAndResponseRecordsOfAJsonExchange) {
  // The query covers a repeated key, an encoded blank and a key without a value. They are recorded
  // as lists of decoded values: tag becomes ["a", "b c"] and empty becomes [""]. The charset
  // parameter must not stop the body from being read as JSON.
  auto res = c.Post("/api/tasks?tag=a&tag=b%20c&empty",
                    R"({"title":"Steuer","password":"geheim","nested":{"apiKey":"k"}})",
                    "application/json; charset=utf-8");
  auto t = traced(res);
  ASSERT_EQ(t.status, 200) << t.body;
  // The whole object is compared, so an additional member in the request record fails the test as
  // well.
  EXPECT_EQ(t.request, json::parse(R"({
    "method": "POST", "path": "/api/tasks",
    "query": {"empty": [""], "tag": ["a", "b c"]},
    "body": {"title": "Steuer", "password": "[REDACTED]", "nested": {"apiKey": "[REDACTED]"}}
  })"));
  EXPECT_EQ(t.response["status"], 200);
  EXPECT_EQ(t.response["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(t.response["body"], json::parse(t.body));
  for (const auto& e : t.events) EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(stageOf(t.events, "http", "request")["direction"], "input");
  EXPECT_FALSE(stageOf(t.events, "http", "request").contains("duration_ms"));
  EXPECT_EQ(stageOf(t.events, "http", "response")["direction"], "output");
  // The search covers the entire file, so records that other components wrote for this request are
  // checked too.
  for (const auto& line : traceLines(traceDir())) EXPECT_EQ(line.find("geheim"), std::string::npos);
}

TEST_F(Tracing, BodiesByMediaTypeAndPlainTextErrors) {
  // body_key names the member that should hold the body: body for parsed JSON, body_text for text
  // kept as it came.
  struct Case {
    std::string name, body, content_type;
    json want_request_body;  // null: no body key in the record
    std::string body_key;
  };
  // The body decides along with the media type: valid JSON sent as text/plain is still stored
  // parsed, and broken JSON falls back to text. In the form, Api%5FKey is matched by its decoded
  // name but recorded in its original spelling, and the field x without a value stays as it is.
  const std::vector<Case> cases = {
      {"text that is not JSON", "einkaufen", "text/plain", "einkaufen", "body_text"},
      // Secret fields of a form are redacted as the logger redacts secret JSON keys.
      {"form", "title=a&user_password=geheim&Api%5FKey=k&x", "application/x-www-form-urlencoded",
       "title=a&user_password=[REDACTED]&Api%5FKey=[REDACTED]&x", "body_text"},
      {"JSON sent as text", R"({"title":"t"})", "text/plain", json{{"title", "t"}}, "body"},
      {"broken JSON", R"({"title":)", "application/json", R"({"title":)", "body_text"},
      {"other media type", R"({"title":"t"})", "application/octet-stream", nullptr, ""},
      {"empty JSON body", "", "application/json", nullptr, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = traced(c.Post("/api/reminders", tc.body, tc.content_type));
    if (tc.body_key.empty()) {
      EXPECT_FALSE(t.request.contains("body")) << t.request;
      EXPECT_FALSE(t.request.contains("body_text")) << t.request;
    } else {
      // The record is not const, so a missing member reads as null and shows up as a failed
      // comparison instead of an exception.
      EXPECT_EQ(t.request[tc.body_key], tc.want_request_body) << t.request;
    }
    EXPECT_EQ(t.request["query"], json::object());
    // The handler's plain-text error is recorded as text, without its newline.
    ASSERT_EQ(t.status, 400);
    // The missing newline is added back before the comparison, so the check fails if the record
    // kept it or lost more than that.
    EXPECT_EQ(t.response["content_type"], "text/plain; charset=utf-8");
    EXPECT_EQ(t.response["body_text"].get<std::string>() + "\n", t.body);
  }
}

// Every form a secret reaches the trace in: JSON members, query parameters and form fields are
// redacted by name; a body kept as text is replaced by its size and digest once a secret's name
// appears in it. No secret value is anywhere in the trace file.
TEST_F(Tracing, SecretsInEveryFormOfRequestStayOutOfTheTrace) {
  // The password stands near the start, inside the part that would be captured, while the 614,400
  // bytes of notes push the body over the limit. Cut JSON cannot be parsed and redacted by member,
  // so this case needs the size and digest instead.
  const std::string large = R"({"title":"Groß","password":"geheim-gross","notes":")" +
                            std::string(600 * 1024, 'n') + R"("})";
  struct Case {
    std::string name, target, body, content_type;
    json want;  // members the request record must have
  };
  // The member shopping contains the letters "pin" and must stay readable, so pin may not be
  // matched as a mere part of a name. A redacted query parameter becomes a plain string in place
  // of its list. The byte counts are those of the full body: password=geheim-t has 8 + 1 + 8 = 17
  // bytes.
  const std::vector<Case> cases = {
      {"JSON members", "/api/reminders",
       R"({"title":"t","token":"geheim-1","access_token":"geheim-2","refresh_token":"geheim-3",)"
       R"("session":"geheim-4","private_key":"geheim-5","pin":"geheim-6",)"
       R"("credentials":{"user":"geheim-7"},"shopping":"sichtbar"})",
       "application/json",
       json{{"body",
             {{"title", "t"},
              {"token", "[REDACTED]"},
              {"access_token", "[REDACTED]"},
              {"refresh_token", "[REDACTED]"},
              {"session", "[REDACTED]"},
              {"private_key", "[REDACTED]"},
              {"pin", "[REDACTED]"},
              {"credentials", "[REDACTED]"},
              {"shopping", "sichtbar"}}}}},
      {"query parameters", "/api/reminders?token=geheim-q&access_token=geheim-r&list=a",
       R"({"title":"t"})", "application/json",
       json{{"query", {{"access_token", "[REDACTED]"}, {"list", {"a"}}, {"token", "[REDACTED]"}}}}},
      {"form fields", "/api/reminders", "title=a&token=geheim-f&pin=geheim-g&x",
       "application/x-www-form-urlencoded",
       json{{"body_text", "title=a&token=[REDACTED]&pin=[REDACTED]&x"}}},
      {"plain text", "/api/reminders", "password=geheim-t", "text/plain", json{{"body_bytes", 17}}},
      {"broken JSON", "/api/reminders", R"({"title":"t","token":"geheim-b")", "application/json",
       json{{"body_bytes", 31}}},
      {"JSON over the capture limit", "/api/tasks", large, "application/json",
       json{{"body_bytes", large.size()}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = traced(c.Post(tc.target, tc.body, tc.content_type));
    // Just the listed members are compared, so a case can leave out the digest, whose value it
    // cannot predict. Its form is checked below: 64 hex digits, the 32 bytes of a SHA-256 result.
    for (const auto& [key, value] : tc.want.items()) EXPECT_EQ(t.request[key], value) << t.request;
    if (tc.want.contains("body_bytes")) {
      EXPECT_FALSE(t.request.contains("body_text")) << t.request;
      EXPECT_TRUE(std::regex_match(t.request.value("body_digest", ""),
                                   std::regex("hmac-sha256:[0-9a-f]{64}")))
          << t.request;
    }
  }
  // The large body reached its handler whole.
  EXPECT_NE(c.Get("/api/state")->body.find("Groß"), std::string::npos);
  // This runs after the last case and reads the whole file, so a leak in a response or handler
  // record is found as well. The message is cut to 300 characters because a trace line can be very
  // long.
  for (const auto& line : traceLines(traceDir())) {
    EXPECT_EQ(line.find("geheim"), std::string::npos) << line.substr(0, 300);
  }
}

TEST_F(TracingWithLongStrings, LargeJsonBodyReachesTheHandlerWhileTheRecordKeepsItsStart) {
  std::string notes(600 * 1024, 'n');
  // Changes a letter at every 1000th position: a at 0, m at 1000 (1000 mod 26 = 12), y at 2000. In
  // a run of equal letters, a chunk that was lost and replaced or moved would not be noticed.
  for (size_t i = 0; i < notes.size(); i += 1000) notes[i] = static_cast<char>('a' + i % 26);
  // A json object writes its keys in sorted order, so notes comes before title and the capture
  // limit falls inside the notes. That part is plain ASCII, so the cut cannot split a multi-byte
  // character.
  std::string body = json{{"title", "Groß"}, {"notes", notes}}.dump();
  auto t = traced(c.Post("/api/tasks", body, "application/json"));
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(json::parse(t.body)["notes"], notes);
  // The text is kept here because no secret's name occurs in the body; otherwise the record would
  // hold a size and digest.
  EXPECT_EQ(t.request["body_text"], body.substr(0, kCapture));
  // The answer echoes the notes: its first 512 KiB are cut JSON, not text, so only counted.
  EXPECT_EQ(t.response["body_bytes_captured"], kCapture);
  EXPECT_FALSE(t.response.contains("body"));
}

TEST_F(Tracing, LongStringsInRecordsAreCutByTheLogger) {
  std::string body = json{{"title", std::string(600 * 1024, 'x')}}.dump();
  auto t = traced(c.Post("/api/tasks", body, "application/json"));
  ASSERT_EQ(t.status, 200);
  std::string text = t.request["body_text"];
  EXPECT_EQ(text.substr(0, 24000), body.substr(0, 24000));
  // Two cuts follow each other: first the capture at 524,288 bytes, then the logger's at 24,000.
  // The marker counts from the captured text, so it says 500,288 and not the rest of the 600 KiB
  // body.
  EXPECT_EQ(text.substr(24000), "\n[… " + std::to_string(kCapture - 24000) + " chars truncated …]");
}

TEST_F(Tracing, MultipartUploadIsNotedWithoutItsBytes) {
  const std::string boundary = "grenze42";
  const std::string secret_text = "Kontonummer DE0212345 nur im Dokument";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notiz.txt\""
                     "\r\nContent-Type: text/plain\r\n\r\n" +
                     secret_text + "\r\n--" + boundary + "--\r\n";
  auto t =
      traced(c.Post("/api/documents?from=test", body, "multipart/form-data; boundary=" + boundary));
  // Comparing the whole record shows what is left out: the query from=test and the boundary
  // parameter do not appear. The length is that of the complete form with its part headers, not of
  // the document alone.
  EXPECT_EQ(t.request, (json{{"method", "POST"},
                             {"path", "/api/documents"},
                             {"content_type", "multipart/form-data"},
                             {"content_length", body.size()},
                             {"note", "multipart raw bytes intentionally not logged"}}));
  EXPECT_EQ(stageOf(t.events, "http", "request").dump().find("DE0212345"), std::string::npos);
}

TEST_F(Tracing, SpokenAnswerIsCountedAndSharesTheTraceWithTheVoiceRecords) {
  // piper stand-in from the voice stubs, ffmpeg is real.
  ServerProcess voice(quietEnv({{"VOICE_PIPER_BIN", VOICE_STUBS "/piper"},
                                {"VOICE_PIPER_MODEL", VOICE_STUBS "/models/piper-voice.txt"}}));
  auto vc = voice.client();
  auto res = vc.Post("/api/voice/speak", R"({"text":"Guten Morgen"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string id = res->get_header_value("X-ORVANE-Trace-ID");
  auto events = eventsOf(voice.file("data/debug"), id);
  json response = stageOf(events, "http", "response")["data"];
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["content_type"], "audio/wav");
  // The recorded count leaves out white space at the end of the body, and audio bytes can happen
  // to look like it. A WAV of 1,000 bytes ending in 0x20 0x0A is counted as 998, so the same bytes
  // are dropped here first.
  std::string wav = res->body;
  while (!wav.empty() && std::isspace(static_cast<unsigned char>(wav.back()))) wav.pop_back();
  EXPECT_EQ(response["body_bytes_captured"], std::min(wav.size(), kCapture));
  // Records made while the request was handled carry its id.
  EXPECT_EQ(stageOf(events, "voice", "tts_input")["trace_id"], id);
  // The events were already selected by this id, so a voice record written under another id would
  // show up as a missing stage.
  EXPECT_EQ(stageOf(events, "voice", "tts_output")["trace_id"], id);
}

// ---- exports ----

struct ExportDocument {
  // The raw text is kept beside the parsed form because layout is part of what is tested, and
  // ordered_json keeps the keys in the order they were written.
  std::string raw;
  ordered_json doc;
  std::vector<std::string> event_lines;  // as written between the brackets, blanks and commas off
};

ExportDocument fetchExport(testing::TestClient& c, const std::string& query = "") {
  ExportDocument out;
  auto res = c.Get("/api/debug/export" + query);
  if (!res) {
    ADD_FAILURE() << "no answer";
    return out;
  }
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(
      std::regex_match(res->get_header_value("Content-Disposition"),
                       std::regex(R"(attachment; filename=orvane-debug-\d{8}-\d{6}\.json)")))
      << res->get_header_value("Content-Disposition");
  EXPECT_FALSE(res->has_header("X-ORVANE-Trace-ID"));
  out.raw = res->body;
  out.doc = ordered_json::parse(out.raw);
  // The two markers are 15 and 7 bytes long, which is where the numbers below come from. In an
  // empty export the end marker starts right after the begin marker, so the text between them has
  // length 0 and no event line is read.
  auto begin = out.raw.find("\n  \"events\": [\n");
  auto end = out.raw.rfind("\n  ]\n}\n");
  EXPECT_NE(begin, std::string::npos);
  EXPECT_EQ(end, out.raw.size() - 7);
  std::string inner = out.raw.substr(begin + 15, end - begin - 15);
  std::stringstream lines(inner);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() && inner.empty()) break;
    EXPECT_EQ(line.substr(0, 4), "    ");
    // An event is a JSON object and ends with a brace, so a comma at the very end of the line can
    // be dropped as the separator. Commas inside the event stay.
    if (!line.empty() && line.back() == ',') line.pop_back();
    out.event_lines.push_back(line.substr(4));
  }
  return out;
}

std::vector<std::string> lastLines(const std::vector<std::string>& lines, size_t n) {
  // Taking the smaller of the two numbers keeps the start inside the vector; asking for more lines
  // than there are returns the whole list.
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

TEST_F(Tracing, ExportLayoutAndManifest) {
  // Groceries start no automation run, so the trace holds still after each answer.
  settle();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(c.Post("/api/groceries", json{{"name", "Artikel " + std::to_string(i)}}.dump(),
                     "application/json")
                  ->status,
              200);
  }
  // Twelve requests with at least a request and a response record make 24 lines or more, so the
  // limit of 20 really cuts. The export itself is not traced, so this list still matches the file
  // when the export reads it.
  auto stored = traceLines(traceDir());
  ASSERT_GE(stored.size(), 24u);
  auto e = fetchExport(c, "?limit=20");

  EXPECT_TRUE(
      e.raw.starts_with("{\n  \"manifest\": {\n    \"agent\": {\n      \"max_steps\": 6,\n"))
      << e.raw.substr(0, 80);
  std::vector<std::string> top;
  for (auto& [k, v] : e.doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"manifest", "events"}));

  const ordered_json& m = e.doc["manifest"];
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "context", "debug", "events", "generated_at",
                                            "home_state", "ollama", "rag_chunks", "runtime",
                                            "schema", "state_summary", "timezone"}));
  EXPECT_EQ(m["schema"], "orvane.debug.export.v2");
  EXPECT_EQ(m["events"], 20);
  EXPECT_EQ(m["agent"]["mode"], "native-tools");
  EXPECT_EQ(m["agent"]["max_steps"], 6);
  EXPECT_EQ(m["agent"]["tools"].size(), 28u);
  EXPECT_EQ(m["context"]["agentMaxSteps"], 6);
  EXPECT_EQ(m["debug"]["enabled"], true);
  EXPECT_EQ(m["debug"]["maxString"], 24000);
  EXPECT_EQ(m["timezone"], "Europe/Berlin");
  // Both offsets are accepted because Berlin is at +01:00 in winter and +02:00 in summer.
  EXPECT_TRUE(std::regex_match(m["generated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0[12]:00)")));
  EXPECT_EQ(m["ollama"]["reachable"], false);
  EXPECT_EQ(m["rag_chunks"], 0);
  EXPECT_EQ(m["runtime"], (json{{"pending_command", nullptr}, {"recent_mutation", nullptr}}));
  // Comparing two ordered_json objects also compares the order of their keys, so this fixes the
  // layout of the summary as well as its counts.
  EXPECT_EQ(m["state_summary"], (ordered_json{{"events", 0},
                                              {"tasks", 0},
                                              {"reminders", 0},
                                              {"groceries", 12},
                                              {"recipes", 0},
                                              {"meal_plans", 0},
                                              {"kanban", 0},
                                              {"documents", 0},
                                              {"chat_turns", 0}}));
  EXPECT_EQ(m["home_state"]["groceries"].size(), 12u);
  EXPECT_EQ(m["home_state"]["groceries"][11]["name"], "Artikel 11");
  // The manifest is indented two blanks deeper than a document of its own.
  EXPECT_NE(e.raw.find("\n    \"schema\": \"orvane.debug.export.v2\",\n"), std::string::npos);

  // Events exactly as stored, the last twenty, one per line.
  EXPECT_EQ(e.event_lines, lastLines(stored, 20));
  EXPECT_EQ(e.doc["events"].size(), 20u);
}

TEST_F(Tracing, ClearThenExportHoldsOnlyLaterEvents) {
  ASSERT_EQ(c.Post("/api/groceries", R"({"name":"vorher"})", "application/json")->status, 200);
  // Clearing must wait for the start-up run; records it wrote afterwards would land in the trace
  // that is expected to be empty.
  settle();
  auto cleared = c.Delete("/api/debug");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(cleared->body, "{\"ok\":true}\n");

  auto empty = fetchExport(c);
  EXPECT_EQ(empty.doc["manifest"]["events"], 0);
  EXPECT_EQ(empty.doc["events"], json::array());
  EXPECT_TRUE(empty.raw.ends_with("\n  },\n  \"events\": [\n\n  ]\n}\n")) << empty.raw;
  auto jsonl = c.Get("/api/debug/export.jsonl");
  ASSERT_TRUE(jsonl);
  EXPECT_EQ(jsonl->body, "");

  auto later = c.Post("/api/groceries", R"({"name":"nachher"})", "application/json");
  std::string id = later->get_header_value("X-ORVANE-Trace-ID");
  auto e = fetchExport(c);
  ASSERT_EQ(e.doc["events"].size(), 2u);
  EXPECT_EQ(e.doc["manifest"]["events"], 2);
  EXPECT_EQ(e.doc["events"][0]["trace_id"], id);
  EXPECT_EQ(e.doc["events"][0]["stage"], "request");
  EXPECT_EQ(e.doc["events"][1]["stage"], "response");
  // Clearing removes trace records but not the household state, so the item added before it is
  // still listed beside the new one.
  EXPECT_EQ(e.doc["manifest"]["home_state"]["groceries"].size(), 2u);
}

// A trace of 12,001 stored events (and a line of garbage) written before the server starts.
class TracingWithLongTrace : public ::testing::Test {
 protected:
  // Lies above the two default limits of 5,000 and 10,000 and below the largest accepted ones, so
  // both a cut export and a complete one can be tested.
  static constexpr int kStored = 12001;

  static testing::TempDir* MakeTrace() {
    auto* dir = new testing::TempDir();
    std::ofstream out(dir->file("orvane-debug.jsonl"));
    for (int i = 1; i <= kStored; ++i) {
      out << R"({"schema":"orvane.debug.v1","timestamp":"2026-01-05T10:00:00+01:00","trace_id":"seed_)"
          << i << R"(","component":"seed","stage":"fill","data":{"seq":)" << i << "}}\n";
      // The broken line has 11,901 seeded events after it, so just the requests for the complete
      // trace reach back that far. They must skip it without counting it.
      if (i == 100) out << "{kein JSON\n";
    }
    return dir;
  }

  static void SetUpTestSuite() {
    // The order matters: MakeTrace closes the file when it returns, and the server then finds a
    // finished trace at start. The one server is shared by the suite because filling the trace is
    // slow work to repeat.
    trace_dir = MakeTrace();
    server = new ServerProcess(quietEnv({{"ORVANE_DEBUG_DIR", trace_dir->path()}}));
  }
  static void TearDownTestSuite() {
    // The server goes first, since it may still use the directory that the next line removes.
    delete server;
    delete trace_dir;
  }

  static testing::TempDir* trace_dir;
  static ServerProcess* server;
};
testing::TempDir* TracingWithLongTrace::trace_dir = nullptr;
ServerProcess* TracingWithLongTrace::server = nullptr;

TEST_F(TracingWithLongTrace, ExportLimits) {
  settleTrace(trace_dir->path());
  std::vector<std::string> valid;
  for (const auto& line : traceLines(trace_dir->path())) {
    if (json::accept(line)) valid.push_back(line);
  }
  // Strictly more than the seeded count, because the start-up run has appended records of its own
  // to the same file.
  ASSERT_GT(valid.size(), static_cast<size_t>(kStored));
  auto c = server->client();

  struct Case {
    std::string query;
    size_t want;
  };
  // A limit that is not a number, not positive or above 50,000 falls back to the default; it is
  // not clamped. So 50000 returns the complete trace, while 50001 returns 5,000 events.
  for (const Case& tc : std::vector<Case>{{"", 5000},
                                          {"?limit=0", 5000},
                                          {"?limit=20", 20},
                                          {"?limit=+7", 7},
                                          {"?limit=-3", 5000},
                                          {"?limit=zwanzig", 5000},
                                          {"?limit=20x", 5000},
                                          {"?limit=50000", valid.size()},
                                          {"?limit=50001", 5000}}) {
    SCOPED_TRACE(tc.query);
    auto e = fetchExport(c, tc.query);
    EXPECT_EQ(e.doc["manifest"]["events"], tc.want);
    EXPECT_EQ(e.doc["events"].size(), tc.want);
    EXPECT_EQ(e.event_lines, lastLines(valid, tc.want));
  }

  // The line export has its own range: it accepts 100000, and a larger value falls back to 10,000
  // events.
  for (const Case& tc : std::vector<Case>{{"", 10000},
                                          {"?limit=200000", 10000},
                                          {"?limit=0", 10000},
                                          {"?limit=100000", valid.size()},
                                          {"?limit=3", 3}}) {
    SCOPED_TRACE("jsonl " + tc.query);
    auto res = c.Get("/api/debug/export.jsonl" + tc.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
    EXPECT_TRUE(
        std::regex_match(res->get_header_value("Content-Disposition"),
                         std::regex(R"(attachment; filename=orvane-debug-\d{8}-\d{6}\.jsonl)")));
    std::string want;
    // The expected body is built from the stored lines with a newline after each, so the answer
    // has to match the file byte for byte, without the broken line.
    for (const auto& line : lastLines(valid, tc.want)) want += line + "\n";
    EXPECT_EQ(res->body, want);
  }
}

TEST(TracingOff, DebugRoutesAnswer404AndNothingIsTraced) {
  ServerProcess server(quietEnv({{"ORVANE_DEBUG_TRACE", "off"}}));
  auto c = server.client();
  std::vector<testing::TestResult> answers;
  answers.push_back(c.Get("/api/debug/export"));
  answers.push_back(c.Get("/api/debug/export.jsonl?limit=3"));
  answers.push_back(c.Delete("/api/debug"));
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "Debug tracing ist deaktiviert\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // An ordinary route must keep working with tracing off; it just loses the header.
  auto task = c.Post("/api/tasks", R"({"title":"x"})", "application/json");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, 200);
  EXPECT_FALSE(task->has_header("X-ORVANE-Trace-ID"));
  // Checked last, after a request that would otherwise be traced, so the directory may not be
  // created late either.
  EXPECT_FALSE(std::filesystem::exists(server.file("data/debug")));
}

}  // namespace
}  // namespace orvane
