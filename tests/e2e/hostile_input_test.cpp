// Hostile input and hostile web pages against the real binary: a row per way in that probing
// found, each with the sound outcome, plus the legitimate requests next to them that must keep
// working. Browser requests carry the headers Chromium sends ("Sec-Fetch-Site", "Origin").
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "fake-ollama/fake_ollama.h"
#include "support/pdf.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

constexpr const char* kCrossOrigin = "Schreibzugriff von einer fremden Webseite abgelehnt";
// Ends right after the name, without a closing quote, so it matches whether or not a port follows
// the host.
constexpr const char* kUnknownHost = "Unbekannter Hostname \"evil.example";

// A PNG of a page that says `text`, rendered by pdftoppm.
std::string renderPng(const testing::TempDir& dir, const std::string& text) {
  // The PDF stays in `dir` after the call, and renderTiff() works from it, so that function needs
  // this one to have run on the same directory.
  std::string pdf = dir.file("geheim.pdf");
  EXPECT_TRUE(writeFileDurably(pdf, testing::makePdf({text})));
  auto renderer = lookPath("pdftoppm");
  EXPECT_TRUE(renderer) << "pdftoppm (poppler-utils) renders the test image";
  // "-singlefile" keeps pdftoppm from adding a page number, so the output name is known in
  // advance: "geheim" plus the extension.
  auto run = runProcess(Context::Background(), renderer.value_or("pdftoppm"),
                        {"-png", "-r", "150", "-singlefile", pdf, dir.file("geheim")});
  EXPECT_TRUE(run && run->success());
  return dir.file("geheim.png");
}

// The same page as a TIFF file's bytes (pdftoppm's own TIFF writer).
std::string renderTiff(const testing::TempDir& dir) {
  auto renderer = lookPath("pdftoppm");
  EXPECT_TRUE(renderer);
  auto run =
      runProcess(Context::Background(), renderer.value_or("pdftoppm"),
                 {"-tiff", "-r", "150", "-singlefile", dir.file("geheim.pdf"), dir.file("geheim")});
  EXPECT_TRUE(run && run->success());
  // An unreadable result becomes an empty string, which the caller rejects before it uses the
  // bytes.
  return readFile(dir.file("geheim.tif")).value_or("");
}

// The start of a PNG file whose header names the size: signature, IHDR and an empty IDAT.
std::string pngHeaderOfSize(std::uint32_t width, std::uint32_t height) {
  // Most significant byte first, as PNG stores its numbers: 50000 is 0xC350 and becomes the bytes
  // 00 00 c3 50.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  // The length counts the data alone, while the checksum covers type and data. With correct
  // checksums the header is well formed, so the claimed size is what decides.
  auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  // No pixel follows, so a file of a few dozen bytes claims 2.5 billion of them.
  chunk(png, "IDAT", "");
  return png;
}

// A JSON task body of about 1.8 MB: 160,000 members the record does not have, with the title
// given first and again last (the later one counts).
std::string manyKeysTask() {
  std::string body = R"({"title":"Erster Titel")";
  // Six fixed characters plus the digits per member, about 1.81 MB in all, which stays below the 2
  // MiB limit on a body.
  for (int i = 0; i < 160000; ++i) body += ",\"k" + std::to_string(i) + "\":0";
  body += R"(,"title":"Schlüsselbund"})";
  return body;
}

struct Row {
  const char* name;
  std::function<testing::TestResult(testing::TestClient&)> send;
  int status;
  // Only the start is compared, which lets a row give "{" for any JSON object or "RIFF" for audio.
  std::string body_prefix;  // start of the answer's body
  // Looks at the state file after the answer (may be empty).
  std::function<void(const json& state)> check = nullptr;
};

// An entry without a title counts as having an empty one, so a sparse record does not throw here.
size_t countTitled(const json& list, const std::string& title) {
  size_t n = 0;
  for (const auto& e : list) n += e.value("title", "") == title;
  return n;
}

TEST(HostileInput, EachFoundWayInHasItsSoundOutcome) {
  testing::TempDir private_dir;
  // The picture lies in a directory the server was never told about; its text turning up in an
  // answer would mean that the server had opened it by path.
  const std::string secret_png = renderPng(private_dir, "Geheimnis 4711");
  const std::string secret_bytes = readFile(secret_png).value_or("");
  ASSERT_FALSE(secret_bytes.empty());
  // Has to follow renderPng(), whose PDF it converts.
  const std::string secret_tiff = renderTiff(private_dir);
  ASSERT_FALSE(secret_tiff.empty());

  testing::TempDir tmp;
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"},
                           {"VOICE_PIPER_BIN", VOICE_STUBS "/piper"},
                           {"VOICE_PIPER_MODEL", VOICE_STUBS "/models/piper-voice.txt"},
                           {"TMPDIR", tmp.path()}});
  // In the server's working directory, under the name a TIFF signature's line reads as.
  ASSERT_TRUE(writeFileDurably(server.file("II*"), secret_bytes));
  // The port is part of an origin, so it can only be put together once the server is running.
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  // What a browser adds when a page from elsewhere sends a request without asking for permission
  // first.
  const testing::Headers cross_site = {{"Origin", "http://evil.example:9000"},
                                       {"Sec-Fetch-Site", "cross-site"},
                                       {"Sec-Fetch-Mode", "no-cors"}};
  const testing::Headers dashboard = {
      {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}};
  // To the browser, a page whose name was rebound to this machine is same-origin with the server,
  // so only the foreign name in Host gives it away.
  const testing::Headers rebound = {{"Host", "evil.example:" + std::to_string(server.port())},
                                    {"Sec-Fetch-Site", "same-origin"}};
  const std::string pdf = testing::makePdfPages(
      100000,
      {"Seite mit einer Zeile Text, die pdftotext auf jeder Seite wieder findet.",
       "Noch eine Zeile, damit jede Seite etwas mehr Ausgabe erzeugt."},
      12);

  // The order matters. Document counts build on the uploads accepted before, 1, 2 and then 3, and
  // the task created with the id "task_fest" is the one a later row tries to delete.
  const Row rows[] = {
      // Any image on the server's disk can be read.
      {"image name on a list of image paths",
       [&](testing::TestClient& c) {
         // The uploaded "image" is a line of text naming a file. Tesseract accepts such a list in
         // place of an image and would read the named file, so the content has to be checked, not
         // the declared type.
         return c.Post("/api/documents", {{"file", secret_png + "\n", "scan.png", "image/png"}});
       },
       422, "Datei ist kein lesbares Bild (erwartet PNG, JPEG, GIF, TIFF, BMP, WebP oder PNM)\n",
       [&](const json& state) {
         EXPECT_TRUE(state["documents"].empty());
         // The served state is searched as well as the file, so the text may not surface in any
         // other part of it either.
         auto answer = server.client().Get("/api/state");
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->body.find("Geheimnis"), std::string::npos);
       }},
      {"a real image is still read",
       [&](testing::TestClient& c) {
         // The same picture sent as bytes must be read, which also proves that the text is
         // recognisable and that its absence above means something.
         return c.Post("/api/documents", {{"file", secret_bytes, "scan.png", "image/png"}});
       },
       200, "{",
       [](const json& state) {
         ASSERT_EQ(state["documents"].size(), 1u);
         EXPECT_NE(state["documents"][0]["text"].get<std::string>().find("Geheimnis 4711"),
                   std::string::npos);
       }},
      // A TIFF signature is no image: the rest is still a list of paths, the first of them a
      // file of that name in the server's working directory.
      {"TIFF signature before a list of image paths",
       [&](testing::TestClient& c) {
         // The length of 5 keeps the zero byte. Read as a C string the first line is just "II*",
         // the name of the picture stored in the server's directory above; the second line names
         // the private one.
         std::string list = std::string("II*\0\n", 5) + secret_png + "\n";
         return c.Post("/api/documents", {{"file", list, "scan.tif", "image/tiff"}});
       },
       422, "Datei ist kein lesbares Bild (erwartet PNG, JPEG, GIF, TIFF, BMP, WebP oder PNM)\n",
       [&](const json& state) { EXPECT_EQ(state["documents"].size(), 1u); }},
      {"a real TIFF is still read",
       [&](testing::TestClient& c) {
         return c.Post("/api/documents", {{"file", secret_tiff, "scan.tiff", "image/tiff"}});
       },
       200, "{",
       [](const json& state) {
         // The newest document comes first, so index 0 is the TIFF although an earlier image is
         // stored too.
         ASSERT_EQ(state["documents"].size(), 2u);
         EXPECT_NE(state["documents"][0]["text"].get<std::string>().find("Geheimnis 4711"),
                   std::string::npos);
       }},
      {"an image header that claims 50,000 x 50,000 pixels",
       [&](testing::TestClient& c) {
         // 50,000 * 50,000 is 2,500 megapixels against a limit of 40, and it must be refused from
         // the header, before memory is set aside for the pixels.
         return c.Post("/api/documents",
                       {{"file", pngHeaderOfSize(50000, 50000), "riesig.png", "image/png"}});
       },
       422, "Bild ist zu groß für die Texterkennung (höchstens 40 Megapixel)\n",
       [&](const json& state) { EXPECT_EQ(state["documents"].size(), 2u); }},

      // Any web page can write: simple requests of every kind, no preflight.
      {"cross-site text/plain task",
       [&](testing::TestClient& c) {
         // Browsers send text/plain without a preflight, and the body is valid JSON all the same,
         // so the origin check has to stop it.
         return c.Post("/api/tasks", cross_site, R"({"title":"Fremd"})", "text/plain");
       },
       403, kCrossOrigin,
       [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Fremd"), 0u); }},
      {"cross-site form event",
       [&](testing::TestClient& c) {
         // A form field whose name is the JSON and whose value is empty arrives with a trailing
         // "=".
         return c.Post("/api/events", cross_site, R"({"title":"Fremd","start":"2026-12-24"}=)",
                       "application/x-www-form-urlencoded");
       },
       403, kCrossOrigin, [](const json& state) { EXPECT_TRUE(state["events"].empty()); }},
      {"cross-site multipart upload",
       [&](testing::TestClient& c) {
         // Declared as plain text, this upload has no image to fail on, so the refusal can only
         // come from the origin check.
         return c.Post("/api/documents", cross_site,
                       {{"file", secret_png + "\n", "scan.txt", "text/plain"}});
       },
       403, kCrossOrigin, [](const json& state) { EXPECT_EQ(state["documents"].size(), 2u); }},
      {"cross-site automation run",
       [&](testing::TestClient& c) {
         // There is nothing to look up afterwards, so the row has no check and rests on the status
         // and message alone.
         return c.Post("/api/automation/run", cross_site, "", "text/plain");
       },
       403, kCrossOrigin},
      {"cross-site re-index",
       [&](testing::TestClient& c) {
         return c.Post("/api/rag/reindex", cross_site, "", "text/plain");
       },
       403, kCrossOrigin},
      {"cross-site speech",
       [&](testing::TestClient& c) {
         return c.Post("/api/voice/speak", cross_site, R"({"text":"Hallo"})", "text/plain");
       },
       403, kCrossOrigin},
      {"cross-site delete",
       [&](testing::TestClient& c) { return c.Delete("/api/chat", cross_site); }, 403,
       kCrossOrigin},
      {"older browser: Origin of another site, no Sec-Fetch-Site",
       [&](testing::TestClient& c) {
         // Without Sec-Fetch-Site the decision falls to Origin, which names another site here.
         return c.Post("/api/tasks", {{"Origin", "http://evil.example"}}, R"({"title":"Fremd"})",
                       "text/plain");
       },
       403, kCrossOrigin,
       [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Fremd"), 0u); }},
      {"older browser: an https page of the same host, no Sec-Fetch-Site",
       [&](testing::TestClient& c) {
         // Host and port are those of the server and only the scheme differs, which still makes it
         // a different origin.
         return c.Post("/api/tasks", {{"Origin", "https://" + self}}, R"({"title":"Fremd"})",
                       "text/plain");
       },
       403, kCrossOrigin,
       [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Fremd"), 0u); }},
      {"older browser: the dashboard's own page, no Sec-Fetch-Site",
       [&](testing::TestClient& c) {
         return c.Post("/api/tasks", {{"Origin", "http://" + self}}, R"({"title":"Alt"})",
                       "application/json");
       },
       200, "{", [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Alt"), 1u); }},
      {"the dashboard's own request",
       [&](testing::TestClient& c) {
         // The fixed id lets the rebinding row further down address this very task.
         return c.Post("/api/tasks", dashboard, R"({"id":"task_fest","title":"Bleibt"})",
                       "application/json");
       },
       200, "{", [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Bleibt"), 1u); }},
      {"a script without browser headers",
       [&](testing::TestClient& c) {
         // Neither Origin nor Sec-Fetch-Site is sent, so the request does not come from a page in
         // a current browser and is let through.
         return c.Post("/api/tasks", R"({"title":"Skript"})", "application/json");
       },
       200, "{", [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Skript"), 1u); }},

      // DNS rebinding.
      {"rebound name reads the state",
       [&](testing::TestClient& c) { return c.Get("/api/state", rebound); }, 421, kUnknownHost},
      {"rebound name deletes",
       [&](testing::TestClient& c) { return c.Delete("/api/tasks/task_fest", rebound); }, 421,
       kUnknownHost,
       [](const json& state) { EXPECT_EQ(countTitled(state["tasks"], "Bleibt"), 1u); }},
      {"rebound name fetches the dashboard",
       [&](testing::TestClient& c) { return c.Get("/", rebound); }, 421, kUnknownHost},
      {"a local name",
       [&](testing::TestClient& c) {
         // The refusal of foreign names must not reach a name from the home network, port
         // included.
         return c.Get("/api/health", {{"Host", "homeserver.lan:" + std::to_string(server.port())}});
       },
       200, "{"},

      // Bounded work.
      {"a PDF of 100,000 pages",
       [&](testing::TestClient& c) {
         return c.Post("/api/documents", {{"file", pdf, "dick.pdf", "application/pdf"}});
       },
       200, "{",
       [](const json& state) {
         ASSERT_EQ(state["documents"].size(), 3u);
         std::string text = state["documents"][0]["text"];
         // The marker at the end shows that the text was cut, and the check of its beginning shows
         // that the first pages are the part that was kept.
         EXPECT_TRUE(text.ends_with("\n[gekürzt]")) << text.substr(text.size() - 100);
         // Sizes are in bytes: the marker takes 11, because "ü" needs two in UTF-8, so at most
         // 1,000,011 are stored.
         EXPECT_LE(text.size(), 1000000u + std::string("\n[gekürzt]").size());
         EXPECT_TRUE(text.starts_with("Seite mit einer Zeile Text")) << text.substr(0, 100);
       }},
      {"240 KB of text to speak",
       [&](testing::TestClient& c) {
         // Thirty times the limit of 8,000 characters; the answer has to name both numbers.
         return c.Post("/api/voice/speak", json{{"text", std::string(240000, 'a')}}.dump(),
                       "application/json");
       },
       413, "Text zu lang für die Sprachausgabe: 240000 Zeichen (höchstens 8000)\n"},
      {"ordinary speech",
       [&](testing::TestClient& c) {
         // "RIFF" is how a WAV file begins, so real audio must come back and not merely a 200.
         return c.Post("/api/voice/speak", R"({"text":"Guten Morgen"})", "application/json");
       },
       200, "RIFF"},
      {"1.8 MB body with 160,000 keys",
       [&](testing::TestClient& c) {
         return c.Post("/api/tasks", manyKeysTask(), "application/json");
       },
       200, "{",
       [](const json& state) {
         // Of two members with the same name the later one wins, so exactly one task exists and it
         // carries the second title.
         EXPECT_EQ(countTitled(state["tasks"], "Schlüsselbund"), 1u);
         EXPECT_EQ(countTitled(state["tasks"], "Erster Titel"), 0u);
       }},
      {"an integer the field cannot hold",
       [&](testing::TestClient& c) {
         // This is 2^64 - 1. It fits an unsigned 64-bit number but no signed one, so it has to be
         // refused rather than wrap round to -1.
         return c.Post("/api/meal-plans",
                       R"({"date":"2026-12-24","title":"Gans","servings":18446744073709551615})",
                       "application/json");
       },
       400,
       "Ungültiges JSON: json: cannot unmarshal number 18446744073709551615 into field servings "
       "of type int\n",
       [](const json& state) { EXPECT_TRUE(state["mealPlans"].empty()); }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new client per row, because refused requests end with the connection closed and the next
    // row should not inherit that.
    auto c = server.client();
    auto res = row.send(c);
    // A missing answer ends the whole test, since later rows build on the state left by earlier
    // ones.
    ASSERT_TRUE(res) << testing::to_string(res.error());
    EXPECT_EQ(res->status, row.status) << res->body.substr(0, 300);
    EXPECT_TRUE(res->body.starts_with(row.body_prefix)) << res->body.substr(0, 300);
    // Both kinds of refusal are plain text and close the connection, so nothing left over from the
    // refused request can be read as another one.
    if (row.status == 403 || row.status == 421) {
      EXPECT_EQ(res->get_header_value("Connection"), "close");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    if (row.check) {
      // Read from the disk, not over HTTP: an answered change must already be saved. A file that
      // does not exist yet counts as an empty state.
      auto state = json::parse(readFile(server.dataFile()).value_or("{}"));
      row.check(state);
    }
  }
  // Catches an internal error that was logged even though the row's answer looked as expected.
  EXPECT_EQ(server.log().find("Interner Serverfehler"), std::string::npos);
}

// The two settings: a reverse proxy's public name and a second dashboard's origin.
TEST(HostileInput, ListedNamesAndOriginsAreAdmitted) {
  // The second origin in the list is not a valid one. It must be skipped with a log message while
  // the entry beside it keeps working; the blank after the comma belongs to the test as well.
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"},
                           {"ORVANE_ALLOWED_HOSTS", "home.example.org"},
                           {"ORVANE_ALLOWED_ORIGINS", "https://home.example.org, null-entry"}});
  auto c = server.client();
  // Neither the Host nor the origin is one the server could know by itself, so both settings are
  // needed for this request to pass.
  testing::Headers proxied = {{"Host", "home.example.org"},
                              {"Origin", "https://home.example.org"},
                              {"Sec-Fetch-Site", "same-origin"}};
  auto via_proxy =
      c.Post("/api/tasks", proxied, R"({"title":"Über den Proxy"})", "application/json");
  ASSERT_TRUE(via_proxy);
  EXPECT_EQ(via_proxy->status, 200) << via_proxy->body;

  // A proxy that rewrites Host to the loopback address, seen by an older browser.
  auto rewritten = c.Post("/api/tasks", {{"Origin", "https://home.example.org"}},
                          R"({"title":"Umgeschrieben"})", "application/json");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->status, 200) << rewritten->body;

  // Shares the parent domain with the listed name, which is not enough: the listing admits just
  // the name it contains.
  auto other = c.Get("/api/state", {{"Host", "other.example.org"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 421);
  auto unlisted = c.Post(
      "/api/tasks", {{"Origin", "https://other.example.org"}, {"Sec-Fetch-Site", "cross-site"}},
      R"({"title":"Fremd"})", "application/json");
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->status, 403);
  // The ignored entry is named in the log, so a typing error in the setting can be found.
  EXPECT_TRUE(server.waitForLog("Eintrag \"null-entry\" ignoriert"));
}

// A refused request's body is read and dropped, never taken for the next request on the
// connection.
TEST(HostileInput, RefusedBodyIsNotParsedAsAnotherRequest) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  testing::TestClient c("127.0.0.1", server.port());
  // Asks for the connection to be kept, the situation in which leftover bytes could be taken for a
  // further request.
  c.set_keep_alive(true);
  const std::string inner = R"({"title":"Schmuggel"})";
  // A complete request with a local Host and no browser headers, which would be accepted if it
  // were ever parsed on its own.
  std::string smuggled =
      "POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(inner.size()) + "\r\n\r\n" + inner;
  auto refused =
      c.Post("/api/tasks", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
             smuggled, "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto after = c.Get("/api/state");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // A request parsed from the leftover bytes would be handled by now; give it a moment more.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  after = c.Get("/api/state");
  ASSERT_TRUE(after);
  auto state = json::parse(readFile(server.dataFile()).value_or("{}"));
  // No save may have happened at all, so a state without a task list counts as empty too.
  EXPECT_EQ(state.value("tasks", json::array()).size(), 0u);
  EXPECT_EQ(after->body.find("Schmuggel"), std::string::npos);
}

// The fake LLM server's binary, started with a script on its command line, as in a soak run.
class FakeOllamaProcess {
 public:
  // Returns once the port accepts connections or after 10 s. A child that failed to start is not
  // reported here but shows up as failing requests later.
  FakeOllamaProcess(const std::string& script) : port_(testing::freePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* quiet = std::fopen("/dev/null", "w");
      // Output is redirected only in the child, between fork and exec, so the test's own streams
      // stay as they were.
      dup2(fileno(quiet), 1);
      dup2(fileno(quiet), 2);
      std::string port = std::to_string(port_);
      // execl takes a variable number of arguments and finds their end by a null pointer; the cast
      // makes sure that it is passed as a pointer. It returns only on failure.
      execl(FAKE_OLLAMA_BIN, FAKE_OLLAMA_BIN, "--port", port.c_str(), "--script", script.c_str(),
            "--quiet", static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stream buffers the child copied from the test, which
      // would otherwise run or be written a second time.
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testing::portAccepts(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FakeOllamaProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Collects the killed child, so no zombie remains and the port is free again when the
    // destructor returns.
    waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Puts the HTTP status into the answer's own JSON object, so a row can check both in one value. A
// request without any answer gives status 0.
json postChat(const ServerProcess& server, const std::string& message) {
  auto res =
      server.client().Post("/api/ai/chat", json{{"message", message}}.dump(), "application/json");
  if (!res) return json{{"status", 0}};
  json out = json::parse(res->body, nullptr, false);
  out["status"] = res->status;
  return out;
}

fake::Answer toolCalls(const json& calls) {
  // Goes through text because the fake takes the type that keeps member order. The order of the
  // calls, an array, is unchanged by this.
  return fake::Answer::ToolCalls(nlohmann::ordered_json::parse(calls.dump()));
}

// The agent's bounds under a runaway or a slow model, and a soak-style script whose answers
// background jobs must not take: a row each, through the real binary.
TEST(HostileInput, TheAgentKeepsItsBounds) {
  struct AgentRow {
    const char* name;
    std::function<void(testing::TempDir& dir)> run;
  };
  // A row starts its own model and its own server, so neither scripted answers nor stored state
  // pass from one to the next.
  const AgentRow rows[] = {
      {"a command past its deadline is answered and names every committed change",
       [](testing::TempDir&) {
         auto fake = *fake::FakeOllama::Start(fake::FakeOptions{.models = {"qwen3:8b"}});
         // Answers are due 4 s after the request; the command gives up 1 s before that.
         ServerProcess server(Env{{"OLLAMA_URL", fake->url()},
                                  {"HOME_AUTOMATION_INTERVAL", "0"},
                                  {"ORVANE_HTTP_ANSWER_TIMEOUT", "4s"}});
         // The first model answer makes two changes at once; only the following one is late. The
         // command therefore runs out of time with work already saved.
         fake->QueueFor(fake::RequestKind::Agent,
                        toolCalls(json::parse(
                            R"([{"name":"tasks_create","arguments":{"title":"Fahrrad flicken"}},)"
                            R"({"name":"groceries_add","arguments":{"name":"Flickzeug"}}])")));
         // 8 s is far past the 3 s the command has, so this text must never appear in the reply.
         fake->QueueFor(fake::RequestKind::Agent,
                        fake::Answer::Text("zu spät").after(std::chrono::seconds(8)));
         fake->QueueFor(fake::RequestKind::Agent,
                        fake::Answer::Text("auch zu spät").after(std::chrono::seconds(8)));
         auto started = std::chrono::steady_clock::now();
         // Runs on a thread of its own, since the second command has to be sent while this one is
         // still waiting.
         auto first = std::async(std::launch::async,
                                 [&] { return postChat(server, "Fahrrad flicken und Flickzeug"); });
         // Long enough for the first command to be under way and hold the lock before the second
         // one arrives.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         // A second command waits for the first one's lock past its own deadline.
         json second = postChat(server, "Und noch etwas");
         json answer = first.get();
         // Time spent waiting for the lock has to count. If the second command's 3 s began only
         // after the first had used up its own, the two would need about 6 s.
         EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
         EXPECT_EQ(answer["status"], 200);
         EXPECT_EQ(answer["mode"], "degraded");
         EXPECT_EQ(answer["reply"],
                   "Der lokale ORVANE-Agent ist momentan nicht vollständig verfügbar. Vor dem "
                   "Abbruch wurde bereits ausgeführt:\nAufgabe gespeichert: „Fahrrad flicken“.\n"
                   "Einkauf gespeichert: „Flickzeug“.");
         EXPECT_EQ(second["status"], 200);
         EXPECT_EQ(second["mode"], "degraded");
         json state = json::parse(readFile(server.dataFile()).value());
         EXPECT_EQ(countTitled(state["tasks"], "Fahrrad flicken"), 1u);
         std::vector<std::string> stored;
         // The stored conversation must hold the same reply, so that the list of changes is not
         // lost when the page is loaded again.
         for (const auto& turn : state["chat"]) stored.push_back(turn["content"]);
         EXPECT_NE(std::find(stored.begin(), stored.end(), answer["reply"]), stored.end());
       }},
      {"500 calls in one answer run 24, the rest are refused in German",
       [](testing::TempDir&) {
         auto fake = *fake::FakeOllama::Start(fake::FakeOptions{.models = {"qwen3:8b"}});
         ServerProcess server(Env{{"OLLAMA_URL", fake->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
         json calls = json::array();
         for (int i = 0; i < 500; ++i) {
           calls.push_back({{"name", "tasks_create"},
                            {"arguments", {{"title", "Aufgabe " + std::to_string(i)}}}});
         }
         fake->QueueFor(fake::RequestKind::Agent, toolCalls(calls));
         fake->QueueFor(fake::RequestKind::Agent, fake::Answer::Text("Fertig."));
         json answer = postChat(server, "Leg 500 Aufgaben an");
         EXPECT_EQ(answer["status"], 200);
         EXPECT_EQ(answer["toolResults"].size(), 24u);
         std::string reply = answer["reply"];
         // 500 calls less the 24 that ran leave 476, and the user is told that number.
         EXPECT_NE(reply.find("\nWeitere 476 Tool-Aufrufe wurden nicht ausgeführt (höchstens 24 "
                              "pro Antwort)."),
                   std::string::npos)
             << reply;
         EXPECT_EQ(json::parse(readFile(server.dataFile()).value())["tasks"].size(), 24u);
         // The model was told, call by call.
         auto requests = fake->Requests("/api/chat");
         // The second request is the one that carries the tool results back to the model. Its last
         // message belongs to the last call, one of those refused.
         const json second = json::parse(requests.at(1).body);
         const json& lastTurn = second["messages"].back();
         EXPECT_EQ(lastTurn["role"], "tool");
         EXPECT_NE(lastTurn["content"].get<std::string>().find(
                       "Nicht ausgeführt: höchstens 24 Tool-Aufrufe pro Antwort."),
                   std::string::npos);
       }},
      {"a 1 MiB title is refused in the tool's own error form",
       [](testing::TempDir&) {
         auto fake = *fake::FakeOllama::Start(fake::FakeOptions{.models = {"qwen3:8b"}});
         ServerProcess server(Env{{"OLLAMA_URL", fake->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
         std::string huge(1 << 20, 'x');
         // One call has the huge value as its title, the other in a secondary field beside a valid
         // name, so the limit must hold for more than the main field.
         fake->QueueFor(
             fake::RequestKind::Agent,
             toolCalls(json::array({{{"name", "tasks_create"}, {"arguments", {{"title", huge}}}},
                                    {{"name", "groceries_add"},
                                     {"arguments", {{"name", "Milch"}, {"category", huge}}}}})));
         // The model claims success although both calls failed; the reply checked below must open
         // with the statement that nothing was changed.
         fake->QueueFor(fake::RequestKind::Agent, fake::Answer::Text("Alles angelegt!"));
         json answer = postChat(server, "Leg die Aufgabe an");
         EXPECT_EQ(answer["status"], 200);
         EXPECT_EQ(answer["toolResults"][0]["error"],
                   json::parse(R"({"code":"INVALID_ARGUMENTS",)"
                               R"("message":"title zu lang: höchstens 200 Zeichen"})"));
         EXPECT_EQ(answer["toolResults"][1]["error"]["message"],
                   "category zu lang: höchstens 200 Zeichen");
         EXPECT_EQ(answer["reply"].get<std::string>().rfind("Es wurde nichts geändert", 0), 0u);
         // The arguments add up to 2 MiB, so this bound shows that they are not echoed in the
         // results or the reply.
         EXPECT_LT(answer.dump().size(), 20000u);
         json state = json::parse(readFile(server.dataFile()).value());
         EXPECT_TRUE(state["tasks"].empty());
         EXPECT_TRUE(state["groceries"].empty());
       }},
      {"background jobs do not take the answers scripted for the chat",
       [](testing::TempDir& dir) {
         std::string script = dir.file("script.json");
         // A large supply for the scout, which asks every 50 ms and would otherwise soon run out
         // of scripted answers.
         json scoutAnswers = json::array();
         for (int i = 0; i < 50; ++i) scoutAnswers.push_back({{"content", R"({"tasks":[]})"}});
         // The answers are kept apart by the kind of request. The 400 ms delay on the first chat
         // answer spans several rounds of both background jobs, which then ask while the command
         // is waiting.
         ASSERT_TRUE(writeFileDurably(
             script,
             json{{"agent",
                   {{{"tool_calls",
                      {{{"name", "tasks_create"}, {"arguments", {{"title", "Fahrrad putzen"}}}}}},
                     {"delay_ms", 400}},
                    {{"content", "Erledigt."}}}},
                  {"scout", scoutAnswers},
                  {"kanban", {{{"content", R"({"cards":[]})"}}}}}
                 .dump()));
         // Declared before the server and so destroyed after it: the server never runs without its
         // model.
         FakeOllamaProcess fake(script);
         ServerProcess server(Env{{"OLLAMA_URL", fake.url()},
                                  {"HOME_AUTOMATION_INTERVAL", "0"},
                                  {"TASK_SCOUT_INTERVAL", "50ms"},
                                  {"KANBAN_AI_INTERVAL", "80ms"}});
         // The script holds two chat answers and the first command uses both, so only that reply
         // is checked. The other two keep the server busy while the jobs go on.
         for (int i = 0; i < 3; ++i) {
           json answer = postChat(server, "Leg die Aufgabe Fahrrad putzen an");
           if (i == 0) {
             EXPECT_EQ(answer["reply"], "Aufgabe gespeichert: „Fahrrad putzen“.") << answer;
             EXPECT_EQ(answer["mode"], "tool-agent");
           }
         }
         // The loops ran while the command did, and asked the model themselves.
         std::ifstream trace(server.file("data/debug/orvane-debug.jsonl"));
         std::stringstream records;
         records << trace.rdbuf();
         // Without this the row could pass simply because the scout never ran.
         EXPECT_NE(records.str().find("\"component\":\"scout\""), std::string::npos);
         json state = json::parse(readFile(server.dataFile()).value());
         // The one scripted call was carried out exactly once, neither lost to a background job
         // nor repeated by the later commands.
         EXPECT_EQ(countTitled(state["tasks"], "Fahrrad putzen"), 1u);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory per row, removed when the row ends; of the rows above, the last one keeps
    // its script there.
    testing::TempDir dir;
    row.run(dir);
  }
}

}  // namespace
}  // namespace orvane
