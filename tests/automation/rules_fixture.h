// Shared set-up for the automation tests: a real store file in a temp directory, a fixed clock,
// the household zone Europe/Berlin and builders for the records they seed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/home_automation.h"
#include "core/timeutil.h"
#include "support/temp_dir.h"

namespace orvane::testing {

inline Clock::TimePoint instant(const std::string& rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return std::chrono::time_point_cast<Clock::TimePoint::duration>(t ? t->instant : SysTime());
}

// Record builders of the automation tests: what identifies a record and what the rules read;
// every other field keeps its default for the test to set.
inline Task task(std::string id, std::string title, std::string status = "open",
                 std::string priority = "normal", std::string due = "") {
  Task t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Status = std::move(status);
  t.Priority = std::move(priority);
  t.Due = std::move(due);
  return t;
}

inline CalendarEvent event(std::string id, std::string title, std::string start,
                           bool all_day = false, std::string location = "") {
  CalendarEvent e;
  e.ID = std::move(id);
  e.Title = std::move(title);
  e.Start = std::move(start);
  e.AllDay = all_day;
  e.Location = std::move(location);
  return e;
}

// A card of the task sync when `managed`, else the user's own.
inline KanbanCard card(std::string id, std::string task_id, std::string title, std::string column,
                       bool managed = true, std::string priority = "normal") {
  KanbanCard c;
  c.ID = std::move(id);
  c.TaskID = std::move(task_id);
  c.Title = std::move(title);
  c.Column = std::move(column);
  c.Priority = std::move(priority);
  c.AIManaged = managed;
  c.Source = managed ? "task-sync" : "";
  return c;
}

// Titled with its id.
inline Recipe recipe(std::string id, std::int64_t servings, std::vector<Ingredient> ingredients) {
  Recipe r;
  r.ID = std::move(id);
  r.Title = r.ID;
  r.Servings = servings;
  r.Ingredients = std::move(ingredients);
  return r;
}

// A dinner titled "Essen".
inline MealPlan meal(std::string id, std::string date, std::string recipe_id,
                     std::int64_t servings) {
  MealPlan m;
  m.ID = std::move(id);
  m.Date = std::move(date);
  m.Meal = "dinner";
  m.RecipeID = std::move(recipe_id);
  m.Title = "Essen";
  m.Servings = servings;
  return m;
}

// A state that holds these tasks and nothing else.
inline State withTasks(std::vector<Task> tasks) {
  State s;
  s.Tasks = std::move(tasks);
  return s;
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
    return again ? *(*again)->Snapshot() : State{};
  }

  AutomationDeps deps(tracing::Logger* log = nullptr) { return {*store_, log, zone_, clock_}; }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  Zone zone_ = nullptr;
  FixedClock clock_{instant("2026-03-10T12:00:00+01:00")};
};

}  // namespace orvane::testing
