// A real Store in a fresh temporary directory, the Berlin zone, a fixed clock and a registry
// over them, with helpers to run tool calls and read results back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
    return reopened ? (*reopened)->Snapshot() : State{};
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
