/*
 * Tests the kanban tools and the column reader they are built around. Cards are seeded, moved,
 * created or deleted through full calls, and the saved state is read back, including the tasks
 * that cards link to. An unknown column has a different outcome in each tool: listing finds
 * nothing, creating uses the inbox and moving refuses. Changes to a card must leave its linked
 * task alone.
 */
#include <gtest/gtest.h>

#include "records.h"
#include "tool_fixture.h"
#include "tools/operations.h"

namespace orvane {
namespace {

using testing::card;
using testing::kSeededAt;
using testing::parseJSON;
using testing::task;

using KanbanToolsTest = testing::ToolTest;

// Trims and lowers the case, and returns "" for anything that is not a column. "all" gives "" as
// well, since a card cannot be stored there.
TEST(ToolNormalizeColumn, KnowsTheFiveColumnsAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"inbox", "inbox"}, {" Doing ", "doing"}, {"WAITING", "waiting"}, {"next", "next"},
      {"done", "done"},   {"all", ""},          {"someday", ""},        {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(toolNormalizeColumn(in), want) << in;
}

TEST_F(KanbanToolsTest, ListReadsTheColumnAsTheCatalogueNamesIt) {
  seed([](State& s) {
    s.Kanban = {card("c1", "doing"), card("c2", "inbox"), card("c3", "doing")};
  });
  EXPECT_EQ(listIDs("kanban_list", R"({"column":"doing"})"),
            (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(listIDs("kanban_list", R"({"column":"Doing"})"),
            (std::vector<std::string>{"c1", "c3"}));
  // The German label reads as "doing". An unknown word below gives an empty list, while no column
  // at all lists the whole board, so a misspelt filter does not pass for no filter.
  EXPECT_EQ(listIDs("kanban_list", R"({"column":"In Arbeit"})"),
            (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(runJSON("kanban_list", R"({"column":"irgendwann"})")["data"], json::Value::array());
  EXPECT_EQ(listIDs("kanban_list", R"({"column":"all"})"),
            (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(listIDs("kanban_list"), (std::vector<std::string>{"c1", "c2", "c3"}));
}

// "someday" is no column and puts the card into the inbox without an error. The card is not
// aiManaged, unlike items added by the grocery tool, and without a linked task the taskId member
// is left out.
TEST_F(KanbanToolsTest, CreateMakesAManualCard) {
  auto r =
      runJSON("kanban_create",
              R"({"title":"Garage ausmisten","column":"someday","priority":"High","notes":"Sa"})");
  ASSERT_EQ(r["success"], true) << r;
  expectCreated(r, "kanban", "kanban_tool");
  const auto& c = r["data"];
  EXPECT_EQ(c["column"], "inbox");
  EXPECT_EQ(c["priority"], "high");
  EXPECT_EQ(c["aiManaged"], false);
  EXPECT_FALSE(c.contains("taskId"));
  EXPECT_EQ(runJSON("kanban_create", R"({"title":"Keller","column":" Waiting"})")["data"]["column"],
            "waiting");
  EXPECT_EQ(onDisk().Kanban.size(), 2u);
  EXPECT_EQ(runJSON("kanban_create", R"({"column":"next"})")["error"]["message"], "title fehlt");
}

// A move by hand takes the card away from the planner: the flag is cleared and the source becomes
// "manual-override". Moving to "doing" does not touch the linked task, which stays open.
TEST_F(KanbanToolsTest, MoveOverridesThePlanner) {
  seed([](State& s) {
    auto planned = card("c1", "inbox");
    planned.AIManaged = true;
    planned.Source = "orvane-kanban";
    planned.TaskID = "t1";
    s.Kanban = {planned};
    s.Tasks = {task("t1", "Zahnarzt anrufen")};
  });
  auto r = runJSON("kanban_move", R"({"id":"c1","column":"Doing"})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"kanban","id":"c1"})"));
  auto s = onDisk();
  ASSERT_EQ(s.Kanban.size(), 1u);
  EXPECT_EQ(s.Kanban[0].Column, "doing");
  EXPECT_FALSE(s.Kanban[0].AIManaged);
  EXPECT_EQ(s.Kanban[0].Source, "manual-override");
  EXPECT_EQ(s.Kanban[0].CreatedAt, kSeededAt);
  EXPECT_EQ(s.Tasks[0].Status, "open");
}

// The column is checked before the card is looked up. The first row has both wrong and reports the
// column; the third has a valid column and only then reports the missing card.
TEST_F(KanbanToolsTest, MoveAndDeleteErrors) {
  seed([](State& s) { s.Kanban = {card("c1", "inbox")}; });
  expectErrors(
      "kanban_move",
      {
          {R"({"id":"missing","column":"later"})", "INVALID_ARGUMENTS", "column ungültig"},
          {R"({"id":"c1","column":"all"})", "INVALID_ARGUMENTS", "column ungültig"},
          {R"({"id":"missing","column":"done"})", "NOT_FOUND", "Kanban-Karte nicht gefunden"},
      });
  expectErrors("kanban_delete", {{R"({"id":""})", "NOT_FOUND", "Kanban-Karte nicht gefunden"}});
  EXPECT_EQ(store_->Snapshot()->Kanban[0].Column, "inbox");
}

// The link runs from card to task and deletion does not follow it. The answer still holds the
// taskId, so a caller can tell which task remains.
TEST_F(KanbanToolsTest, DeleteLeavesTheLinkedTask) {
  seed([](State& s) {
    auto linked = card("c1", "next");
    linked.TaskID = "t1";
    s.Kanban = {linked, card("c2", "next")};
    s.Tasks = {task("t1", "Zahnarzt anrufen")};
  });
  auto r = runJSON("kanban_delete", R"({"id":"c1"})");
  EXPECT_EQ(r["data"]["deleted"]["taskId"], "t1");
  EXPECT_EQ(r["mutated"], true);
  auto s = onDisk();
  ASSERT_EQ(s.Kanban.size(), 1u);
  EXPECT_EQ(s.Kanban[0].ID, "c2");
  EXPECT_EQ(s.Tasks.size(), 1u);
}

}  // namespace
}  // namespace orvane
