// The entity endpoints through the real binary and its state file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::ServerProcess;

// Drives the create, update and delete routes for the household records and compares the answers
// with the JSON file the server saves. GoogleTest builds a new fixture for each test, so every
// test talks to a server process of its own. post(), postError() and del() check the HTTP status
// themselves, and file() reads the disk again on each call. List positions matter: they show where
// a new record goes and that an update stays in place.
class Entities : public ::testing::Test {
 protected:
  // The automation loop stays quiet so that only the handlers change the state.
  ServerProcess server{testing::Env{{"HOME_AUTOMATION_INTERVAL", "0"}}};
  // Declared after server because members are initialised in declaration order and this one needs
  // the running process.
  testing::TestClient c = server.client();

  // Returns the parsed record on 200, the raw body as a JSON string on another status, and null
  // without an answer. The ASSERT macros only compile in void functions, hence EXPECT.
  json post(const std::string& path, const json& body, int want = 200) {
    auto res = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, want) << path << " " << body.dump() << " -> " << res->body;
    if (res->status != 200) return res->body;
    return json::parse(res->body);
  }
  std::string postError(const std::string& path, const json& body) {
    auto res = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    return res ? res->body : "";
  }
  json del(const std::string& path) {
    auto res = c.Delete(path);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    return {};
  }
  json file() { return json::parse(readFile(server.dataFile()).value()); }
};

TEST_F(Entities, ValidationMessages) {
  // A null message marks a body with a wrongly typed field; there only the start of the answer is
  // compared. Among the dates, 2025-05-01 10:00 lacks the T and the offset, 2025-02-30 has the
  // right shape but is no calendar day, and a bare day suits an event but not a reminder.
  struct Case {
    const char* path;
    const char* body;
    const char* message;
  } cases[] = {
      {"/api/tasks", R"({"title":"   "})", "Titel fehlt"},
      {"/api/events", R"({"title":"","start":"2025-05-01"})", "Titel und Start fehlen"},
      {"/api/events", R"({"title":"A","start":"  "})", "Titel und Start fehlen"},
      {"/api/events", R"({"title":"A","start":"2025-05-01 10:00"})",
       "Start muss RFC3339 oder YYYY-MM-DD sein"},
      {"/api/events", R"({"title":"A","start":"2025-05-01","end":"später"})",
       "Ende muss RFC3339 oder YYYY-MM-DD sein"},
      {"/api/reminders", R"({"title":"A","at":"2025-05-01"})",
       "Titel und Zeitpunkt (RFC3339) erforderlich"},
      {"/api/reminders", R"({"title":" ","at":"2025-05-01T10:00:00Z"})",
       "Titel und Zeitpunkt (RFC3339) erforderlich"},
      {"/api/groceries", R"({"name":" "})", "Name fehlt"},
      {"/api/recipes", R"({"title":""})", "Titel fehlt"},
      {"/api/meal-plans", R"({"date":"2025-02-30","title":"Suppe"})", "Datum muss YYYY-MM-DD sein"},
      {"/api/meal-plans", R"({"date":"2025-05-01","title":"  "})", "Gericht oder Rezept fehlt"},
      {"/api/kanban", R"({"title":""})", "Titel fehlt"},
      {"/api/tasks", R"({"title":5})", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.body);
    auto res = c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    if (k.message)
      EXPECT_EQ(res->body, std::string(k.message) + "\n");
    else
      EXPECT_EQ(res->body.rfind("Ungültiges JSON: ", 0), 0u);
  }
  EXPECT_TRUE(file()["tasks"].empty());
  EXPECT_TRUE(file()["events"].empty());
}

TEST_F(Entities, TasksAreStoredAsSentFirstInTheListWithDefaults) {
  auto first = post("/api/tasks", {{"title", "  Müll rausbringen"}, {"priority", "HIGH"}});
  auto second = post("/api/tasks", {{"title", "Zweite"}});
  // Tasks are stored untouched: the leading blanks and the upper-case priority survive, unlike the
  // trimmed event title and the lower-cased card priority in the next test.
  EXPECT_EQ(first["title"], "  Müll rausbringen");
  EXPECT_EQ(first["priority"], "HIGH");
  EXPECT_EQ(first["status"], "open");
  EXPECT_EQ(second["priority"], "normal");
  EXPECT_EQ(first["id"].get<std::string>().rfind("task_", 0), 0u);
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  auto tasks = file()["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["id"], second["id"]);

  // Updating without createdAt stores it empty for tasks.
  auto updated = post("/api/tasks", {{"id", first["id"]}, {"title", "neu"}, {"status", "done"}});
  EXPECT_EQ(updated["createdAt"], "");
  // Still index 1: an update replaces the task in place instead of moving it to the front.
  EXPECT_EQ(file()["tasks"][1]["title"], "neu");
}

TEST_F(Entities, OtherRecordsGoLastAndKeepTheirCreatedAt) {
  auto e1 = post("/api/events", {{"title", " Arzt "}, {"start", "2025-05-01"}});
  auto e2 = post("/api/events", {{"title", "Zahnarzt"}, {"start", "2025-05-02T10:00:00+02:00"}});
  EXPECT_EQ(e1["title"], "Arzt");
  EXPECT_EQ(file()["events"][1]["id"], e2["id"]);
  // The body has the id but no createdAt; the server keeps the stored one, where a task would lose
  // it.
  auto changed =
      post("/api/events", {{"id", e1["id"]}, {"title", "Arzt"}, {"start", "2025-05-03"}});
  EXPECT_EQ(changed["createdAt"], e1["createdAt"]);
  EXPECT_EQ(file()["events"][0]["start"], "2025-05-03");

  // The column is trimmed and lower-cased, so "Doing " becomes doing, while an unknown name such
  // as later falls back to inbox.
  auto card = post("/api/kanban", {{"title", "Karte"}, {"column", "Doing "}, {"priority", "HIGH"}});
  EXPECT_EQ(card["column"], "doing");
  EXPECT_EQ(card["priority"], "high");
  EXPECT_EQ(post("/api/kanban", {{"title", "K2"}, {"column", "later"}})["column"], "inbox");

  // An id that is not stored yet creates a record under that id rather than failing.
  auto given = post("/api/groceries", {{"id", "grocery_custom"}, {"name", " Milch "}});
  EXPECT_EQ(given["id"], "grocery_custom");
  EXPECT_EQ(given["name"], "Milch");

  auto recipe = post("/api/recipes", {{"title", "Suppe"}});
  EXPECT_TRUE(recipe["ingredients"].is_array());
  EXPECT_TRUE(recipe["steps"].is_array());
}

TEST_F(Entities, MealPlansNormaliseAndBorrowTheRecipeTitle) {
  auto recipe = post("/api/recipes", {{"title", "Linsensuppe"}});
  // The rows cover German meal names in upper, lower and mixed case, dinner for an empty meal, and
  // servings: missing or -3 becomes 2, 4 stays. The last row sends no title and gets Linsensuppe,
  // so the recipe must be stored first.
  struct Case {
    json body;
    const char* meal;
    const char* title;
    int servings;
  } cases[] = {
      {{{"date", "2025-05-01"}, {"meal", "FRÜHSTÜCK"}, {"title", "Müsli"}},
       "breakfast",
       "Müsli",
       2},
      {{{"date", "2025-05-01"}, {"meal", "abendessen"}, {"title", "x"}, {"servings", -3}},
       "dinner",
       "x",
       2},
      {{{"date", "2025-05-01"}, {"meal", ""}, {"title", "y"}, {"servings", 4}}, "dinner", "y", 4},
      {{{"date", "2025-05-01"}, {"meal", "Mittagessen"}, {"recipeId", recipe["id"]}},
       "lunch",
       "Linsensuppe",
       2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body.dump());
    auto stored = post("/api/meal-plans", k.body);
    EXPECT_EQ(stored["meal"], k.meal);
    EXPECT_EQ(stored["title"], k.title);
    EXPECT_EQ(stored["servings"], k.servings);
  }
  // Only a missing title is borrowed. One made of blanks is refused even though the recipe id is
  // valid.
  EXPECT_EQ(postError("/api/meal-plans",
                      {{"date", "2025-05-01"}, {"title", "  "}, {"recipeId", recipe["id"]}}),
            "Gericht oder Rezept fehlt\n");
}

TEST_F(Entities, ActivityEntriesForEventsRecipesAndMeals) {
  post("/api/events", {{"title", "Elternabend"}, {"start", "2025-05-01"}});
  post("/api/recipes", {{"title", "Pfannkuchen"}});
  post("/api/meal-plans", {{"date", "2025-05-01"}, {"title", "Pfannkuchen"}});
  post("/api/tasks", {{"title", "ohne Eintrag"}});
  // The task has no entry of its own; the card rule's run inside its change has one, in the
  // file as soon as the answer is there. The other changes derived nothing (days gone by).
  auto activity = file()["activity"];
  // Newest first: the three posts with entries of their own appear in reverse order, below the run
  // that the last post set off.
  ASSERT_EQ(activity.size(), 4u);
  EXPECT_EQ(activity[0]["kind"], "automation");
  EXPECT_EQ(activity[0]["message"],
            "Home-Automation (task-change): Einkauf 0 · Reminder 0 · Kanban 1");
  EXPECT_EQ(activity[1]["kind"], "meal");
  EXPECT_EQ(activity[1]["message"], "Essensplan aktualisiert: Pfannkuchen");
  EXPECT_EQ(activity[2]["message"], "Rezept gespeichert: Pfannkuchen");
  EXPECT_EQ(activity[3]["kind"], "calendar");
  EXPECT_EQ(activity[3]["message"], "Termin aktualisiert: Elternabend");
}

TEST_F(Entities, DeletesCascadeAndUnknownIdsAreFine) {
  auto task = post("/api/tasks", {{"title", "Steuer"}});
  post("/api/kanban", {{"title", "manuell"}, {"taskId", task["id"]}});
  post("/api/kanban", {{"title", "fremd"}, {"taskId", "task_other"}});
  del("/api/tasks/" + task["id"].get<std::string>());
  EXPECT_TRUE(file()["tasks"].empty());
  // The taskId decides which cards go. A count of 1 also means that no card derived from the task
  // by the automation is left.
  ASSERT_EQ(file()["kanban"].size(), 1u);
  EXPECT_EQ(file()["kanban"][0]["title"], "fremd");

  auto event = post("/api/events", {{"title", "Arzt"}, {"start", "2025-05-01"}});
  std::string eid = event["id"];
  // Two reminders for the same event, differing in title and aiManaged: deleting the event takes
  // only the managed one, so the one entered by hand survives.
  post("/api/reminders", {{"title", "auto"},
                          {"at", "2025-05-01T08:00:00Z"},
                          {"linkedType", "event"},
                          {"linkedId", eid},
                          {"aiManaged", true}});
  post("/api/reminders", {{"title", "von Hand"},
                          {"at", "2025-05-01T08:00:00Z"},
                          {"linkedType", "event"},
                          {"linkedId", eid}});
  del("/api/events/" + eid);
  ASSERT_EQ(file()["reminders"].size(), 1u);
  EXPECT_EQ(file()["reminders"][0]["title"], "von Hand");

  auto recipe = post("/api/recipes", {{"title", "Eintopf"}});
  post("/api/meal-plans", {{"date", "2025-05-01"}, {"recipeId", recipe["id"]}});
  del("/api/recipes/" + recipe["id"].get<std::string>());
  // The meal outlives its recipe: it keeps the title borrowed when it was saved, and the recipeId
  // key is removed altogether instead of pointing nowhere.
  ASSERT_EQ(file()["mealPlans"].size(), 1u);
  EXPECT_EQ(file()["mealPlans"][0]["title"], "Eintopf");
  EXPECT_FALSE(file()["mealPlans"][0].contains("recipeId"));

  // No such records exist; del() still demands status 200 and the usual ok body, so an unknown id
  // is no error.
  del("/api/groceries/grocery_nope");
  del("/api/meal-plans/meal_nope");
  del("/api/reminders/rem_nope");
  del("/api/kanban/card_nope");
}

}  // namespace
}  // namespace orvane
