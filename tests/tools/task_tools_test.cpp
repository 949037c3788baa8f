/*
 * Covers the task tools from creation to deletion, including the kanban cards that hang on a task.
 * Calls go in as JSON, and the results are checked in the answer, in the store's snapshot or in
 * the saved state. Words for status and priority are normalised on the way in, and the tests fix
 * what happens to words that are not known. Several tests run a series of calls on the same task,
 * so the order of the calls matters: later expectations build on what earlier ones left.
 */
#include <gtest/gtest.h>

#include "records.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::kSeededAt;
using testing::parseJSON;
using testing::task;

using TaskToolsTest = testing::ToolTest;

TEST_F(TaskToolsTest, CreatePutsTheTaskFirstWithItsDefaults) {
  seed([](State& s) { s.Tasks = {task("task_a", "Steuer machen"), task("task_b", "Rasen")}; });
  // Neither bad value refuses the call: the unknown priority "urgent" becomes normal, and a
  // confidence given as text is dropped.
  auto r = runJSON("tasks_create",
                   R"({"title":"Fenster putzen","priority":"urgent","confidence":"0.9"})");
  ASSERT_EQ(r["success"], true) << r;
  expectCreated(r, "task", "task_tool");
  const auto& t = r["data"];
  EXPECT_EQ(t["status"], "open");
  EXPECT_EQ(t["priority"], "normal");
  EXPECT_FALSE(t.contains("confidence"));
  EXPECT_FALSE(t.contains("due"));
  EXPECT_EQ(t["aiManaged"], true);

  std::vector<std::string> order;
  for (const auto& stored : onDisk().Tasks) order.push_back(stored.ID);
  // The new id is generated, so it is taken from the answer. Creation puts the task before the
  // seeded ones, and tasks_list keeps that stored order without sorting.
  EXPECT_EQ(order, (std::vector<std::string>{t["id"], "task_a", "task_b"}));
  EXPECT_EQ(listIDs("tasks_list"), order);
}

TEST_F(TaskToolsTest, CreateTakesTheScoutsMembersAndADueTime) {
  auto r =
      runJSON("tasks_create", R"({"title":"Versicherung kündigen","source":"ai-scout:chat",)"
                              R"("confidence":0.85,"fingerprint":"abc123","priority":" HIGH ",)"
                              R"("due":{"kind":"relative","offset_days":2}})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"]["source"], "ai-scout:chat");
  EXPECT_EQ(r["data"]["confidence"], 0.85);
  EXPECT_EQ(r["data"]["fingerprint"], "abc123");
  EXPECT_EQ(r["data"]["priority"], "high");
  // Two days after Wednesday 26 March is the 28th, still before the change to summer time, hence
  // +01:00. Without a time the task is due at midnight; the next call adds one.
  EXPECT_EQ(r["data"]["due"], "2025-03-28T00:00:00+01:00");

  auto timed =
      runJSON("tasks_create", R"({"title":"Paket abholen",)"
                              R"("due":{"kind":"relative","offset_days":1,"time":"17:45"}})");
  EXPECT_EQ(timed["data"]["due"], "2025-03-27T17:45:00+01:00");
}

TEST_F(TaskToolsTest, CreateFindsOpenDoublesByNormalisedTitle) {
  // The seeded title has two inner spaces and a capital letter, the request has outer spaces and
  // none. They match only if case and both kinds of spacing are evened out.
  seed([](State& s) {
    s.Tasks = {task("task_done", "Müll rausbringen", "done"),
               task("task_open", "Keller  aufräumen")};
  });
  // A double is a success with a warning: the answer carries the existing task, and "mutated" is
  // absent because nothing was written.
  auto dup = runJSON("tasks_create", R"({"title":"  keller aufräumen "})");
  EXPECT_EQ(dup["success"], true);
  EXPECT_EQ(dup["warnings"], parseJSON(R"(["ALREADY_EXISTS"])"));
  EXPECT_FALSE(dup.contains("mutated"));
  EXPECT_EQ(dup["data"]["id"], "task_open");
  EXPECT_EQ(dup["entity"]["id"], "task_open");

  // The only task with a similar title is done, and a done task does not stand in the way of a new
  // one. The two seeded tasks and this one make three; the double before it added none.
  auto again = runJSON("tasks_create", R"({"title":"MÜLL rausbringen"})");
  EXPECT_EQ(again["mutated"], true);
  EXPECT_EQ(store_->Snapshot()->Tasks.size(), 3u);
}

TEST_F(TaskToolsTest, CreateErrors) {
  // A "due" that is no object is an invalid argument here, while tasks_update passes it on to the
  // resolver. The abbreviation "Fr" is readable as an argument but not accepted as a weekday, so
  // it fails one step later.
  expectErrors("tasks_create",
               {
                   {R"({"title":" "})", "INVALID_ARGUMENTS", "title fehlt"},
                   {R"({"title":false})", "INVALID_ARGUMENTS", "title fehlt"},
                   {R"({"title":"Putzen","due":"morgen"})", "INVALID_ARGUMENTS", ""},
                   {R"({"title":"Putzen","due":{"kind":"weekday","weekday":"Fr"}})", "INVALID_TIME",
                    "weekday ungültig"},
               });
  EXPECT_TRUE(store_->Snapshot()->Tasks.empty());
}

TEST_F(TaskToolsTest, FailedSaveIsReported) {
  breakSaving();
  expectStoreError(runJSON("tasks_create", R"({"title":"Fenster putzen"})"));
}

TEST_F(TaskToolsTest, ListFiltersByStatusAndQuery) {
  seed([](State& s) {
    s.Tasks = {task("t1", "Zahnarzt anrufen"), task("t2", "Steuererklärung", "done"),
               task("t3", "Geschenk kaufen")};
    // t3 has the word only in its notes, so it is found for "zahnarzt" only if the query looks
    // there too.
    s.Tasks[2].Notes = "für den Zahnarzt";
  });
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  // The status is matched regardless of case and also by its German word; an unknown one filters
  // nothing instead of giving an empty list. A limit of 0 counts as 1.
  const Case cases[] = {
      {R"({})", {"t1", "t2", "t3"}},
      {R"({"status":"open"})", {"t1", "t3"}},
      {R"({"status":"done"})", {"t2"}},
      {R"({"status":"Open"})", {"t1", "t3"}},
      {R"({"status":"erledigt"})", {"t2"}},
      {R"({"status":"irgendwie"})", {"t1", "t2", "t3"}},
      {R"({"status":"all","limit":2})", {"t1", "t2"}},
      {R"({"limit":0})", {"t1"}},
      {R"({"query":"zahnarzt"})", {"t1", "t3"}},
      {R"({"query":"Urlaub"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(listIDs("tasks_list", c.args), c.want);
  }
}

TEST_F(TaskToolsTest, UpdateTakesOnlyKnownValues) {
  seed([](State& s) { s.Tasks = {task("t1", "Zahnarzt anrufen")}; });
  // The German words for the values count as the values; unknown words leave the task as it is.
  auto r = runJSON("tasks_update", R"({"id":"t1","status":"erledigt","priority":"hoch"})");
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["mutated"], true);
  EXPECT_EQ(r["data"]["status"], "done");
  EXPECT_EQ(r["data"]["priority"], "high");
  // The two unknown words act differently: the status keeps its stored value, done, while the
  // priority falls from high back to normal.
  r = runJSON("tasks_update", R"({"id":"t1","status":"vielleicht","priority":"sehr"})");
  EXPECT_EQ(r["data"]["status"], "done");
  EXPECT_EQ(r["data"]["priority"], "normal");
  // This also sets the task back to open, so the "done" in the next call is a real change.
  EXPECT_EQ(runJSON("tasks_update", R"({"id":"t1","status":"OFFEN"})")["data"]["status"], "open");

  // Several members change in one call, and the status is trimmed before it is matched. 10 April
  // lies in summer time, hence +02:00.
  r = runJSON("tasks_update", R"({"id":"t1","status":" done ","title":"Zahnarzt Termin machen",)"
                              R"("priority":"low","due":{"kind":"absolute","date":"2025-04-10"}})");
  EXPECT_EQ(r["data"]["status"], "done");
  EXPECT_EQ(r["data"]["title"], "Zahnarzt Termin machen");
  EXPECT_EQ(r["data"]["priority"], "low");
  EXPECT_EQ(r["data"]["due"], "2025-04-10T00:00:00+02:00");
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"task","id":"t1"})"));
  auto stored = onDisk().Tasks;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "done");
  // The creation time is still the seeded one after the whole series of updates.
  EXPECT_EQ(stored[0].CreatedAt, kSeededAt);
}

TEST_F(TaskToolsTest, UpdateErrors) {
  seed([](State& s) { s.Tasks = {task("t1", "Zahnarzt anrufen")}; });
  expectErrors("tasks_update",
               {
                   {R"({})", "NOT_FOUND", "Aufgabe nicht gefunden"},
                   {R"({"id":""})", "NOT_FOUND", "Aufgabe nicht gefunden"},
                   {R"({"id":"t2","title":"x"})", "NOT_FOUND", "Aufgabe nicht gefunden"},
                   // A "due" that is no object reaches the resolver without a kind.
                   {R"({"id":"t1","due":"morgen"})", "INVALID_TIME",
                    "kind muss absolute, relative oder weekday sein"},
               });
  // The task was found before its "due" failed to resolve, so this shows that the refused update
  // left it untouched.
  EXPECT_EQ(store_->Snapshot()->Tasks[0].Due, "");
}

TEST_F(TaskToolsTest, DeleteTakesTheTasksCardsAlong) {
  seed([](State& s) {
    s.Tasks = {task("t1", "Zahnarzt anrufen"), task("t2", "Rasen mähen")};
    // The three cards stand for the cases a deletion has to tell apart: linked to the deleted
    // task, linked to another one, and linked to none, with TaskID left empty.
    KanbanCard linked, other, manual;
    linked.ID = "card_1";
    linked.TaskID = "t1";
    other.ID = "card_2";
    other.TaskID = "t2";
    manual.ID = "card_3";
    s.Kanban = {linked, other, manual};
  });
  auto r = runJSON("tasks_delete", R"({"id":"t1"})");
  EXPECT_EQ(r["data"]["deleted"]["title"], "Zahnarzt anrufen");
  EXPECT_EQ(r["mutated"], true);
  auto s = onDisk();
  ASSERT_EQ(s.Tasks.size(), 1u);
  EXPECT_EQ(s.Tasks[0].ID, "t2");
  std::vector<std::string> cards;
  for (const auto& c : s.Kanban) cards.push_back(c.ID);
  // Only card_1 goes, and the remaining cards keep their order.
  EXPECT_EQ(cards, (std::vector<std::string>{"card_2", "card_3"}));
  // Deleting again finds nothing, so a repeated call is an error and not a silent success.
  EXPECT_EQ(runJSON("tasks_delete", R"({"id":"t1"})")["error"]["code"], "NOT_FOUND");
}

}  // namespace
}  // namespace orvane
