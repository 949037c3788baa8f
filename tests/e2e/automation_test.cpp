// The home rules through the real binary: entity changes start a run that writes the derived
// records into the state file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

std::string todayInBerlin(int plus_days) {
  auto t = std::time(nullptr) + plus_days * 86400;
  std::tm tm{};
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Waits until the state file satisfies the check (the run is in the background).
json waitForState(const ServerProcess& server, const std::function<bool(const json&)>& check) {
  json state;
  for (int i = 0; i < 150; ++i) {
    state = json::parse(readFile(server.dataFile()).value());
    if (check(state)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state;
}

TEST(AutomationRoutes, MealPlanWithRecipeBringsItsGroceriesIntoTheFile) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  auto recipe = json::parse(
      c.Post(
           "/api/recipes",
           R"({"title":"Linsensuppe","servings":2,"ingredients":[{"name":"Linsen","quantity":"200","unit":"g"},{"name":"Karotten","quantity":"2"}]})",
           "application/json")
          ->body);
  json meal = {{"date", todayInBerlin(1)}, {"recipeId", recipe["id"]}, {"servings", 4}};
  ASSERT_EQ(c.Post("/api/meal-plans", meal.dump(), "application/json")->status, 200);

  auto state = waitForState(server, [](const json& s) { return s["groceries"].size() == 2; });
  ASSERT_EQ(state["groceries"].size(), 2u) << state["groceries"].dump();
  for (const auto& g : state["groceries"]) {
    EXPECT_EQ(g["aiManaged"], true);
    EXPECT_EQ(g["category"], "Essensplan");
    EXPECT_EQ(g["source"].get<std::string>().rfind("mealplan:auto:", 0), 0u);
  }
  EXPECT_EQ(state["groceries"][0]["name"], "Linsen");
  EXPECT_EQ(state["groceries"][0]["quantity"], "400");  // scaled from 2 to 4 servings
  EXPECT_EQ(state["groceries"][1]["quantity"], "4");

  // Deleting the meal removes the derived items again.
  ASSERT_EQ(c.Delete("/api/meal-plans/" +
                     json::parse(readFile(server.dataFile()).value())["mealPlans"][0]["id"]
                         .get<std::string>())
                ->status,
            200);
  state = waitForState(server, [](const json& s) { return s["groceries"].empty(); });
  EXPECT_TRUE(state["groceries"].empty());
}

TEST(AutomationRoutes, ManualRunAnswersItsCounts) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  json event = {{"title", "Zahnarzt"}, {"start", todayInBerlin(1) + "T15:00:00+01:00"}};
  c.Post("/api/events", event.dump(), "application/json");
  auto state = waitForState(server, [](const json& s) { return !s["reminders"].empty(); });
  ASSERT_EQ(state["reminders"].size(), 1u);
  EXPECT_EQ(state["reminders"][0]["title"], "Termin: Zahnarzt");
  auto res = c.Post("/api/automation/run", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true,\"groceries\":0,\"reminders\":0,\"kanban\":0}\n");
}

}  // namespace
}  // namespace orvane
