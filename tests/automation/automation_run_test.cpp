#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "rules_fixture.h"
#include "support/trace_log.h"
#include "trace/logger.h"

namespace orvane::testing {
namespace {

// A planned meal, an event and an open task: each rule has one record to make.
State oneOfEach() {
  State s;
  s.Recipes = {recipe("recipe_1", 2, {{"Mehl", "250", "g"}})};
  s.MealPlans = {meal("meal_1", "2026-03-11", "recipe_1", 4)};
  s.Events = {event("event_1", "Zahnarzt", "2026-03-11T15:00:00+01:00")};
  s.Tasks = {task("task_1", "Steuer")};
  return s;
}

using orvane::testing::openLogger;
using orvane::testing::parsedEvents;

TEST_F(RulesTest, RunAppliesAllRulesRecordsActivityAndTraces) {
  seed(oneOfEach());
  auto log = openLogger(dir_.file("debug"));

  AutomationCounts counts = runHomeAutomations(deps(log.get()), Context::Background(), "manual");
  EXPECT_EQ(json::encode(counts), R"({"ok":true,"groceries":1,"reminders":1,"kanban":1})");

  State after = reloaded();
  ASSERT_EQ(after.Groceries.size(), 1u);
  EXPECT_EQ(after.Groceries[0].Quantity, "500");
  ASSERT_EQ(after.Reminders.size(), 1u);
  ASSERT_EQ(after.Kanban.size(), 1u);
  ASSERT_EQ(after.Activity.size(), 1u);
  EXPECT_EQ(after.Activity[0].Kind, "automation");
  EXPECT_EQ(after.Activity[0].Message,
            "Home-Automation (manual): Einkauf 1 \u00b7 Reminder 1 \u00b7 Kanban 1");

  auto events = parsedEvents(*log);
  ASSERT_EQ(events.size(), 2u);
  const json::Value& input = events[0];
  const json::Value& output = events[1];
  EXPECT_EQ(input["component"], "automation");
  EXPECT_EQ(input["stage"], "home_sync");
  EXPECT_EQ(input["direction"], "input");
  EXPECT_EQ(input["level"], "info");
  EXPECT_EQ(input["data"]["reason"], "manual");
  for (const char* list :
       {"events", "tasks", "mealPlans", "recipes", "groceries", "reminders", "kanban"}) {
    EXPECT_TRUE(input["data"][list].is_array()) << list;
  }
  EXPECT_TRUE(input["data"]["groceries"].empty());  // the state before the run
  EXPECT_EQ(output["direction"], "output");
  EXPECT_EQ(output["data"]["result"], json::Value::parse(json::encode(counts)));
  EXPECT_EQ(output["data"]["groceries"].size(), 1u);
  EXPECT_FALSE(output["data"].contains("tasks"));
  std::string id = input["trace_id"];
  EXPECT_EQ(id.rfind("automation_", 0), 0u) << id;
  EXPECT_EQ(output["trace_id"], id);

  // Nothing left to do: zeros, and no new activity entry.
  AutomationCounts again = runHomeAutomations(deps(log.get()), Context::Background(), "interval");
  EXPECT_EQ(json::encode(again), R"({"ok":true,"groceries":0,"reminders":0,"kanban":0})");
  EXPECT_EQ(reloaded().Activity.size(), 1u);
}

TEST_F(RulesTest, RunKeepsTheCallersTraceId) {
  seed(oneOfEach());
  auto log = openLogger(dir_.file("debug"));
  auto ctx = tracing::WithTrace(Context::Background(), "command_1_abc");
  runHomeAutomations(deps(log.get()), ctx, "tool:calendar_create");
  auto events = parsedEvents(*log);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["trace_id"], "command_1_abc");
  EXPECT_EQ(events[1]["trace_id"], "command_1_abc");
  EXPECT_EQ(events[0]["data"]["reason"], "tool:calendar_create");
}

TEST_F(RulesTest, RunGoesOnWhenTheStateFileCannotBeSaved) {
  seed(oneOfEach());
  // A directory where the temporary file must go makes every save fail, even for root.
  std::filesystem::create_directory(store_->path() + ".tmp");
  AutomationCounts counts = runHomeAutomations(deps(), Context::Background(), "manual");
  EXPECT_EQ(counts.groceries, 1);
  EXPECT_EQ(counts.reminders, 1);
  EXPECT_EQ(counts.kanban, 1);
  // Each refused save undid its rule's records: memory agrees with the file, which still holds
  // the last saved version, and the next run that can save makes them again.
  const State live = *store_->Snapshot();
  EXPECT_TRUE(live.Groceries.empty());
  EXPECT_TRUE(live.Reminders.empty());
  EXPECT_TRUE(live.Kanban.empty());
  EXPECT_TRUE(live.Activity.empty());
  EXPECT_TRUE(reloaded().Groceries.empty());
  std::filesystem::remove(store_->path() + ".tmp");
  counts = runHomeAutomations(deps(), Context::Background(), "manual");
  EXPECT_EQ(counts.groceries + counts.reminders + counts.kanban, 3);
  EXPECT_EQ(reloaded().Kanban.size(), 1u);
}

// The detached run may outlive any scope of the test, so what it reaches lives for the whole
// process, as the application record does in the server.
TEST(AutomationRunTest, StartedRunOutlivesItsRequestAndKeepsItsTrace) {
  auto* dir = new TempDir();
  auto* store = Store::Open(dir->file("store.json"))->release();
  auto* log = openLogger(dir->file("debug")).release();
  auto* clock = new FixedClock(instant("2026-03-10T12:00:00+01:00"));
  ASSERT_TRUE(store->Update([](State& s) {
    s = oneOfEach();
    return ok();
  }));
  AutomationDeps deps{*store, log, *loadZone("Europe/Berlin"), *clock};

  auto request = tracing::WithTrace(Context::Background(), "http_1_cafe").WithCancel();
  startAutomationRun(deps, request, "event-change");
  request.Cancel();

  std::vector<std::string> events;
  for (int i = 0; i < 1000 && events.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = log->Events(0);
  }
  ASSERT_EQ(events.size(), 2u);
  for (const auto& line : events) EXPECT_EQ((*json::parse(line))["trace_id"], "http_1_cafe");
  const State s = *store->Snapshot();
  EXPECT_EQ(s.Kanban.size(), 1u);
  ASSERT_EQ(s.Activity.size(), 1u);
  EXPECT_EQ(s.Activity[0].Message,
            "Home-Automation (event-change): Einkauf 1 \u00b7 Reminder 1 \u00b7 Kanban 1");
}

}  // namespace
}  // namespace orvane::testing
