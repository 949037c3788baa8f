// A disk that refuses one step of a save, against the real binary: a preload library of the
// project's own fails that step on the data directory between two requests. Every refused step
// must fail the save (500), leave memory and file on the last durable state with no temporary
// file behind, and let the next save succeed once the disk is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/files.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

std::set<std::string> recipeTitlesIn(const std::string& state_text) {
  std::set<std::string> out;
  for (const auto& t : json::parse(state_text).value("recipes", json::array())) {
    out.insert(t.value("title", ""));
  }
  return out;
}

struct DiskFault {
  const char* fault;  // the shim's ORVANE_FAULT
  const char* error;  // part of the server's answer
};

TEST(HostileDisk, EveryRefusedStepOfASaveFailsItAndLeavesTheDurableState) {
  const DiskFault rows[] = {
      {"dir-open", "open "},  // the directory cannot be opened: no sync could run
      {"dir-sync", "sync "},  // the directory's sync fails after the rename
      {"rename", "rename "},  // the new file keeps its temporary name
      {"write", "write "},    // the disk is full
  };
  for (const DiskFault& row : rows) {
    SCOPED_TRACE(row.fault);
    testing::TempDir data;
    const std::string file = data.file("data/store.json");
    const std::string fault_switch = data.file("fault-on");
    ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"},
                             {"ORVANE_DATA", file},
                             {"LD_PRELOAD", FAULT_SHIM},
                             {"ORVANE_FAULT", row.fault},
                             {"ORVANE_FAULT_DIR", data.file("data")},
                             {"ORVANE_FAULT_SWITCH", fault_switch}});
    testing::TestClient c = server.client();
    ASSERT_EQ(c.Post("/api/recipes", R"({"title":"vorher"})", "application/json")->status, 200);
    const std::string before = readFile(file).value();

    ASSERT_TRUE(writeFileDurably(fault_switch, "1"));
    auto refused = c.Post("/api/recipes", R"({"title":"verweigert"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500) << refused->body;
    EXPECT_NE(refused->body.find(row.error), std::string::npos) << refused->body;
    // Memory and file are back on the last durable state, with no temporary file left.
    EXPECT_EQ(recipeTitlesIn(c.Get("/api/state")->body), std::set<std::string>{"vorher"});
    EXPECT_EQ(readFile(file).value(), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    ::unlink(fault_switch.c_str());

    ASSERT_EQ(c.Post("/api/recipes", R"({"title":"nachher"})", "application/json")->status, 200);
    EXPECT_EQ(recipeTitlesIn(readFile(file).value()), (std::set<std::string>{"vorher", "nachher"}));
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  }
}

// The first save of a fresh data directory creates the file: when its directory sync fails, no
// file is left that the next start would take for a durable one.
TEST(HostileDisk, AFirstSaveThatIsNotDurableLeavesNoFile) {
  testing::TempDir data;
  const std::string file = data.file("data/store.json");
  const std::string fault_switch = data.file("fault-on");
  ASSERT_TRUE(makeDirectories(data.file("data")));
  ASSERT_TRUE(writeFileDurably(fault_switch, "1"));
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"},
                           {"ORVANE_DATA", file},
                           {"LD_PRELOAD", FAULT_SHIM},
                           {"ORVANE_FAULT", "dir-sync"},
                           {"ORVANE_FAULT_DIR", data.file("data")},
                           {"ORVANE_FAULT_SWITCH", fault_switch}},
                       /*wait_ready=*/false);
  EXPECT_NE(server.waitExit(), 0) << server.log();
  EXPECT_NE(server.log().find("sync "), std::string::npos) << server.log();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

TEST(HostileDisk, StartUpRemovesATemporaryFileACrashLeftBehind) {
  testing::TempDir data;
  const std::string file = data.file("data/store.json");
  {
    ServerProcess first(Env{{"HOME_AUTOMATION_INTERVAL", "0"}, {"ORVANE_DATA", file}});
    ASSERT_EQ(first.client()
                  .Post("/api/recipes", R"({"title":"gespeichert"})", "application/json")
                  ->status,
              200);
  }
  // What a crash between writing and renaming leaves: a refused state under the temporary name.
  ASSERT_TRUE(writeFileDurably(file + ".tmp", R"({"tasks":[{"id":"x","title":"halb"}]})"));
  ServerProcess second(Env{{"HOME_AUTOMATION_INTERVAL", "0"}, {"ORVANE_DATA", file}});
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(recipeTitlesIn(second.client().Get("/api/state")->body),
            std::set<std::string>{"gespeichert"});
}

}  // namespace
}  // namespace orvane
