// The home rules through the real binary: an entity change runs the rules inside itself, so the
// derived records are in the state (and the file) when the change's answer arrives.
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

json fileOf(const ServerProcess& server) {
  return json::parse(readFile(server.dataFile()).value());
}

json postJSON(testing::TestClient& c, const std::string& path, const json& body) {
  auto res = c.Post(path, body.dump(), "application/json");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << path << " -> " << res->body;
  return json::parse(res->body);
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

  auto state = fileOf(server);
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
  state = fileOf(server);
  EXPECT_TRUE(state["groceries"].empty());
}

TEST(AutomationRoutes, ManualRunAnswersItsCounts) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  json event = {{"title", "Zahnarzt"}, {"start", todayInBerlin(1) + "T15:00:00+01:00"}};
  c.Post("/api/events", event.dump(), "application/json");
  auto state = fileOf(server);
  ASSERT_EQ(state["reminders"].size(), 1u);
  EXPECT_EQ(state["reminders"][0]["title"], "Termin: Zahnarzt");
  auto res = c.Post("/api/automation/run", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true,\"groceries\":0,\"reminders\":0,\"kanban\":0}\n");
}

TEST(AutomationRoutes, TheTasksCardIsInTheStateWhenThePostAnswers) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  json task = postJSON(c, "/api/tasks", {{"title", "Steuer"}, {"priority", "high"}});
  auto res = c.Get("/api/state");
  ASSERT_TRUE(res);
  json state = json::parse(res->body);
  ASSERT_EQ(state["kanban"].size(), 1u) << res->body;
  EXPECT_EQ(state["kanban"][0]["taskId"], task["id"]);
  EXPECT_EQ(state["kanban"][0]["column"], "next");
  EXPECT_EQ(state["kanban"][0]["priority"], "high");
  EXPECT_EQ(fileOf(server)["kanban"], state["kanban"]);
}

// Moving the card of a task to "done" on the board marks the task done, and a later run leaves
// the card there; moving it back out reopens the task. The household's own cards move alone.
TEST(AutomationRoutes, AManagedCardMovedToDoneMarksItsTaskDone) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  json task = postJSON(c, "/api/tasks", {{"title", "Steuer"}});
  json card = fileOf(server)["kanban"][0];
  ASSERT_EQ(card["taskId"], task["id"]);

  card["column"] = "done";
  EXPECT_EQ(postJSON(c, "/api/kanban", card)["column"], "done");
  json state = fileOf(server);
  EXPECT_EQ(state["tasks"][0]["status"], "done");
  EXPECT_EQ(state["kanban"][0]["column"], "done");
  auto run = c.Post("/api/automation/run", "", "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->body, "{\"ok\":true,\"groceries\":0,\"reminders\":0,\"kanban\":0}\n");
  EXPECT_EQ(fileOf(server)["kanban"][0]["column"], "done");

  card["column"] = "waiting";
  postJSON(c, "/api/kanban", card);
  state = fileOf(server);
  EXPECT_EQ(state["tasks"][0]["status"], "open");
  EXPECT_EQ(state["kanban"][0]["column"], "waiting");

  json other = postJSON(c, "/api/tasks", {{"title", "Keller"}});
  json mine =
      postJSON(c, "/api/kanban",
               {{"title", "Keller ausmisten"}, {"taskId", other["id"]}, {"column", "done"}});
  EXPECT_EQ(mine["aiManaged"], false);
  for (const auto& t : fileOf(server)["tasks"]) {
    if (t["id"] == other["id"]) {
      EXPECT_EQ(t["status"], "open");
    }
  }
}

// A run over groceries that are as wanted changes nothing: the file keeps its bytes (no update
// times rewritten) and the state keeps its entity tag, so polling screens download nothing.
TEST(AutomationRoutes, ARunThatFindsNothingToDoLeavesFileAndEntityTagAlone) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  json recipe =
      postJSON(c, "/api/recipes",
               {{"title", "Suppe"},
                {"ingredients", {{{"name", "Linsen"}, {"quantity", "200"}, {"unit", "g"}}}}});
  postJSON(c, "/api/meal-plans", {{"date", todayInBerlin(1)}, {"recipeId", recipe["id"]}});
  ASSERT_EQ(fileOf(server)["groceries"].size(), 1u);
  const std::string bytes = readFile(server.dataFile()).value();
  auto first = c.Get("/api/state");
  ASSERT_TRUE(first);
  const std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  // A second later, so that a rewritten update time would show in the bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto run = c.Post("/api/automation/run", "", "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->body, "{\"ok\":true,\"groceries\":0,\"reminders\":0,\"kanban\":0}\n");
  EXPECT_EQ(readFile(server.dataFile()).value(), bytes);
  auto again = c.Get("/api/state", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
}

}  // namespace
}  // namespace orvane
