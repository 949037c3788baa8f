// Start-up of the real binary: configuration, fatal errors and the closing log lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/files.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using testing::ServerProcess;

TEST(Startup, FreshDataDirectoryGetsAStateFileAndTheLogLines) {
  ServerProcess server;
  auto text = readFile(server.dataFile());
  ASSERT_TRUE(text);
  // ordered_json keeps members in the order of the file, where plain nlohmann::json would sort
  // them, so the comparison below pins the order of the sections as well as their names.
  auto state = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tasks", "events", "reminders", "groceries", "recipes",
                                      "mealPlans", "kanban", "documents", "chat", "activity"}));
  std::string log = server.log();
  EXPECT_NE(log.find("ORVANE Home Core auf http://127.0.0.1:" + std::to_string(server.port())),
            std::string::npos);
  EXPECT_NE(log.find("requested-model=auto requested-embeddings=auto wake=\"orvane\" "
                     "timezone=Europe/Berlin ctx=16384 predict=1200 planner-ctx=8192"),
            std::string::npos)
      << log;
  // Log lines start with the local date and time.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
}

TEST(Startup, SettingsFromTheEnvironment) {
  // The expected line shows one rule per variable: blanks around a value are dropped (" 4096 "
  // gives 4096, and "hey haus" keeps its inner blank), a negative count gives way to the usual
  // 1200, and an empty ORVANE_TIMEZONE counts as unset, so TZ decides.
  ServerProcess server(testing::Env{{"OLLAMA_NUM_CTX", " 4096 "},
                                    {"OLLAMA_NUM_PREDICT", "-5"},
                                    {"ORVANE_WAKE_WORD", "  hey haus "},
                                    {"ORVANE_TIMEZONE", ""},
                                    {"TZ", "UTC"}});
  EXPECT_NE(server.log().find("wake=\"hey haus\" timezone=UTC ctx=4096 predict=1200"),
            std::string::npos)
      << server.log();
}

TEST(Startup, UnknownZoneFallsBackToBerlin) {
  ServerProcess server(testing::Env{{"ORVANE_TIMEZONE", "Mars/Olympus"}});
  std::string log = server.log();
  // The search text ends at the colon, which leaves the wording of the reason after it open.
  EXPECT_NE(log.find("Ungültige Zeitzone \"Mars/Olympus\", verwende Europe/Berlin: "),
            std::string::npos)
      << log;
  // The warning alone would not show that the fallback took effect; the settings line does.
  EXPECT_NE(log.find("timezone=Europe/Berlin"), std::string::npos);
}

TEST(Startup, AddressInUseIsFatal) {
  ServerProcess first;
  // `first` is declared earlier and so destroyed later, which keeps its port occupied for the
  // whole life of `second`.
  ServerProcess second(testing::Env{{"ORVANE_ADDR", "127.0.0.1:" + std::to_string(first.port())}},
                       false);
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(second.log().find("address already in use"), std::string::npos) << second.log();
}

TEST(Startup, BrokenStateFileIsFatal) {
  testing::TempDir dir;
  // "[]" is valid JSON but not an object with sections, so this covers a wrong shape rather than a
  // syntax error. The write has to succeed, because a server without a state file creates one and
  // starts normally.
  ASSERT_TRUE(writeFileDurably(dir.file("store.json"), "[]"));
  ServerProcess server(testing::Env{{"ORVANE_DATA", dir.file("store.json")}}, false);
  EXPECT_EQ(server.waitExit(), 1);
}

TEST(Startup, PrimaryAddressVariableWinsOverTheOldName) {
  int port = testing::freePort();
  // An empty ORVANE_ADDR counts as not set, so the address is taken from VELORAN_ADDR; the port
  // picked above makes the log line recognisable.
  ServerProcess server(
      testing::Env{{"ORVANE_ADDR", ""}, {"VELORAN_ADDR", "127.0.0.1:" + std::to_string(port)}},
      false);
  EXPECT_TRUE(server.waitForLog("auf http://127.0.0.1:" + std::to_string(port))) << server.log();
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(Startup, LoopPeriodsThatDoNotParseSwitchTheLoopOff) {
  struct Case {
    const char* value;  // nullptr: unset
    // A value needs a unit and is not trimmed: "90s" is accepted and logged as 1m30s, while "5"
    // and " 1m" start no loop. Zero and negative periods start none either, and an unset variable
    // means one minute.
    const char* line;   // nullptr: no line
  } cases[] = {{nullptr, "Home-Automation aktiv: alle 1m0s"},
               {"90s", "Home-Automation aktiv: alle 1m30s"},
               {"0", nullptr},
               {"-1m", nullptr},
               {"5", nullptr},
               {" 1m", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::Env env;
    if (c.value) env["HOME_AUTOMATION_INTERVAL"] = c.value;
    testing::ServerProcess server(env);
    std::string log = server.log();
    // The negative check looks for the shorter prefix, so a loop started with any period would
    // fail it.
    if (c.line)
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("Home-Automation aktiv"), std::string::npos) << log;
  }
}

TEST(Startup, StartupAutomationRunHappensEvenWithTheLoopOff) {
  testing::TempDir dir;
  std::string path = dir.file("store.json");
  // A task without its card: the start-up run adds the card.
  ASSERT_TRUE(writeFileDurably(
      path, R"({"tasks":[{"id":"task_1","title":"Steuer","status":"open","priority":"normal"}]})"));
  testing::ServerProcess server(
      testing::Env{{"ORVANE_DATA", path}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  bool carded = false;
  for (int i = 0; i < 100 && !carded; ++i) {
    // The seed has no "taskId", so the text cannot match before the server has rewritten the file.
    // The blank after the colon belongs to the layout the server writes. An unreadable file counts
    // as no card yet, and the loop gives up after 100 pauses of 20 ms, about two seconds.
    carded = readFile(path).value_or("").find("\"taskId\": \"task_1\"") != std::string::npos;
    if (!carded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(carded);
}

// The datagram a service manager of Type=notify waits for, at a path and at an abstract
// address: it must come only once the dashboard answers.
TEST(Startup, TellsTheServiceManagerOnceItListens) {
  testing::TempDir dir;
  // Abstract names are not tied to a directory, so the process id keeps test runs at the same time
  // from colliding.
  for (std::string address :
       {dir.file("notify.sock"), "@orvane-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(address);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    // The leading '@' is only the written form of an abstract address; the kernel expects a null
    // byte in its place.
    if (address[0] == '@') addr.sun_path[0] = '\0';
    // Every counted byte belongs to an abstract name, so a terminator must not be included, while
    // a path counts its own. "@ab" adds 3 to the offset, "/ab" adds 4.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                              (address[0] == '@' ? 0 : 1));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);

    // The socket is bound before the server starts, so a datagram sent before the poll below waits
    // in its queue.
    ServerProcess server(testing::Env{{"NOTIFY_SOCKET", address}}, false);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 15000), 1) << server.log();
    char message[256] = {};
    ssize_t n = recv(fd, message, sizeof message - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    // rfind with position 0 tests the start only, so further lines may follow READY=1.
    EXPECT_EQ(std::string(message, static_cast<size_t>(n)).rfind("READY=1\n", 0), 0u) << message;
    // There is no retry here on purpose: once the datagram has arrived, the first request must
    // succeed.
    auto health = server.client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

TEST(Startup, AnUnusableNotifySocketIsLoggedAndServingGoesOn) {
  // The value starts with neither '/' nor '@', so it is neither a path nor an abstract address.
  ServerProcess server(testing::Env{{"NOTIFY_SOCKET", "kein-pfad"}});
  EXPECT_TRUE(server.waitForLog("NOTIFY_SOCKET: unbrauchbare Adresse kein-pfad")) << server.log();
  auto health = server.client().Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace orvane
