// Shared set-up for the home-rule tests: a real store file in a temp directory, a fixed clock
// and the household zone Europe/Berlin.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "automation/home_automation.h"
#include "core/timeutil.h"
#include "support/temp_dir.h"

namespace orvane::testing {

inline Clock::TimePoint instant(const std::string& rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return std::chrono::time_point_cast<Clock::TimePoint::duration>(t ? t->instant : SysTime());
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open(dir_.file("data/store.json"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
    auto zone = loadZone("Europe/Berlin");
    ASSERT_TRUE(zone.has_value());
    zone_ = *zone;
  }

  void seed(const State& state) {
    ASSERT_TRUE(store_->Update([&](State& live) {
      live = state;
      return ok();
    }));
  }

  // The state as the file on disk holds it.
  State reloaded() const {
    auto again = Store::Open(store_->path());
    EXPECT_TRUE(again.has_value());
    return again ? (*again)->Snapshot() : State{};
  }

  AutomationDeps deps(tracing::Logger* log = nullptr) { return {*store_, log, zone_, clock_}; }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  Zone zone_ = nullptr;
  FixedClock clock_{instant("2026-03-10T12:00:00+01:00")};
};

}  // namespace orvane::testing
