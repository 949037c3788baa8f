// A real Store in a fresh temporary directory, the Berlin zone, a fixed clock and a registry
// over them, with helpers to run tool calls, read results back as JSON and check the errors
// the tools answer with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "store/store.h"
#include "tools/registry.h"

namespace orvane::testing {

// Wednesday 26 March 2025, 10:00 in Berlin (winter time; summer time starts on Sunday 30 March).
inline Clock::TimePoint berlinWednesday() {
  return Clock::TimePoint(std::chrono::seconds(1742979600));
}

inline json::Value parseJSON(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The string member `key` of every object in a JSON list, in order.
inline std::vector<std::string> stringsOf(const json::Value& list, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value(key, ""));
  return out;
}

// The "id" of every record in a JSON list, in order.
inline std::vector<std::string> ids(const json::Value& list) { return stringsOf(list, "id"); }

// A call that must fail: its arguments, the error code and the message ("" for any message).
struct ErrorCase {
  std::string args;
  std::string code;
  std::string message;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-tools-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "data" / "state.json").string();
    auto store = Store::Open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store_ = std::move(*store);
    auto zone = loadZone("Europe/Berlin");
    ASSERT_TRUE(zone.has_value());
    zone_ = *zone;
    registry_ = newToolRegistry(ToolDeps{*store_, zone_, clock_});
  }

  void TearDown() override {
    registry_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  toolResult run(std::string_view name, const std::string& args = "{}") {
    return registry_->Execute(Context::Background(), name, parseJSON(args));
  }
  // The result in its JSON form, as the model and the web client see it.
  json::Value runJSON(std::string_view name, const std::string& args = "{}") {
    return json::toValue(run(name, args));
  }

  // The ids of the records a list or search tool answers with, in order.
  std::vector<std::string> listIDs(std::string_view name, const std::string& args = "{}") {
    return ids(runJSON(name, args)["data"]);
  }

  // Calls the tool with each case's arguments and expects it to fail with the case's error; a
  // failure names the tool and the arguments.
  void expectErrors(std::string_view name, const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.args);
      auto r = runJSON(name, c.args);
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["error"]["code"], c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(r["error"]["message"], c.message);
      }
    }
  }

  // The answer of a call that created a record: mutated, the entity {kind, id} of the record,
  // whose id was made with `idPrefix`, source "orvane-tool" and created and updated now.
  void expectCreated(const json::Value& r, const std::string& kind, const std::string& idPrefix) {
    json::Value record = r.value("data", json::Value());
    std::string id = record.value("id", "");
    EXPECT_EQ(r.value("mutated", false), true) << r;
    EXPECT_TRUE(id.starts_with(idPrefix + "_")) << record;
    EXPECT_EQ(r.value("entity", json::Value()), (json::Value{{"kind", kind}, {"id", id}}));
    EXPECT_EQ(record["source"], "orvane-tool");
    EXPECT_EQ(record["createdAt"], Store::Now(clock_));
    EXPECT_EQ(record["updatedAt"], record["createdAt"]);
  }

  // A save that failed: STORE_ERROR with the store's text, and nothing reported as changed.
  static void expectStoreError(const json::Value& r) {
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"]["code"], "STORE_ERROR");
    EXPECT_FALSE(r["error"]["message"].get<std::string>().empty());
    EXPECT_FALSE(r.contains("mutated"));
  }

  void seed(const std::function<void(State&)>& fill) {
    auto st = store_->Update([&](State& s) {
      fill(s);
      return ok();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }
  State onDisk() const {
    auto reopened = Store::Open(path_);
    EXPECT_TRUE(reopened.has_value());
    return reopened ? *(*reopened)->Snapshot() : State{};
  }
  // Makes every later save fail: the temporary file the store writes cannot be created.
  void breakSaving() { std::filesystem::create_directories(path_ + ".tmp"); }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  Zone zone_ = nullptr;
  FixedClock clock_{berlinWednesday()};
  std::unique_ptr<toolRegistry> registry_;
};

}  // namespace orvane::testing
