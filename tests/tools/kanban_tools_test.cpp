#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "tools/operations.h"

namespace orvane {
namespace {

using testing::parseJSON;

class KanbanToolsTest : public testing::ToolTest {
 protected:
  static KanbanCard card(std::string id, std::string column) {
    KanbanCard c;
    c.ID = std::move(id);
    c.Title = "Karte " + c.ID;
    c.Column = std::move(column);
    c.Priority = "normal";
    c.CreatedAt = "2025-03-01T09:00:00+01:00";
    return c;
  }
  static std::vector<std::string> ids(const json::Value& result) {
    std::vector<std::string> out;
    for (const auto& c : result["data"]) out.push_back(c["id"]);
    return out;
  }
};

TEST(ToolNormalizeColumn, KnowsTheFiveColumnsAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"inbox", "inbox"}, {" Doing ", "doing"}, {"WAITING", "waiting"}, {"next", "next"},
      {"done", "done"},   {"all", ""},          {"someday", ""},        {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(toolNormalizeColumn(in), want) << in;
}

TEST_F(KanbanToolsTest, ListComparesTheColumnExactly) {
  seed([](State& s) {
    s.Kanban = {card("c1", "doing"), card("c2", "inbox"), card("c3", "doing")};
  });
  EXPECT_EQ(ids(runJSON("kanban_list", R"({"column":"doing"})")),
            (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(runJSON("kanban_list", R"({"column":"Doing"})")["data"], json::Value::array());
  EXPECT_EQ(ids(runJSON("kanban_list", R"({"column":"all"})")),
            (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(ids(runJSON("kanban_list")), (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(KanbanToolsTest, CreateMakesAManualCard) {
  auto r =
      runJSON("kanban_create",
              R"({"title":"Garage ausmisten","column":"someday","priority":"High","notes":"Sa"})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["mutated"], true);
  const auto& c = r["data"];
  EXPECT_TRUE(c["id"].get<std::string>().starts_with("kanban_tool_"));
  EXPECT_EQ(c["column"], "inbox");
  EXPECT_EQ(c["priority"], "high");
  EXPECT_EQ(c["source"], "orvane-tool");
  EXPECT_EQ(c["aiManaged"], false);
  EXPECT_FALSE(c.contains("taskId"));
  EXPECT_EQ(r["entity"]["kind"], "kanban");
  EXPECT_EQ(runJSON("kanban_create", R"({"title":"Keller","column":" Waiting"})")["data"]["column"],
            "waiting");
  EXPECT_EQ(onDisk().Kanban.size(), 2u);
  EXPECT_EQ(runJSON("kanban_create", R"({"column":"next"})")["error"]["message"], "title fehlt");
}

TEST_F(KanbanToolsTest, MoveOverridesThePlanner) {
  seed([](State& s) {
    auto planned = card("c1", "inbox");
    planned.AIManaged = true;
    planned.Source = "orvane-kanban";
    planned.TaskID = "t1";
    s.Kanban = {planned};
    Task t;
    t.ID = "t1";
    t.Title = "Zahnarzt anrufen";
    t.Status = "open";
    s.Tasks = {t};
  });
  auto r = runJSON("kanban_move", R"({"id":"c1","column":"Doing"})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"kanban","id":"c1"})"));
  auto s = onDisk();
  ASSERT_EQ(s.Kanban.size(), 1u);
  EXPECT_EQ(s.Kanban[0].Column, "doing");
  EXPECT_FALSE(s.Kanban[0].AIManaged);
  EXPECT_EQ(s.Kanban[0].Source, "manual-override");
  EXPECT_EQ(s.Kanban[0].CreatedAt, "2025-03-01T09:00:00+01:00");
  EXPECT_EQ(s.Tasks[0].Status, "open");
}

TEST_F(KanbanToolsTest, MoveAndDeleteErrors) {
  seed([](State& s) { s.Kanban = {card("c1", "inbox")}; });
  struct Case {
    const char* tool;
    const char* args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"kanban_move", R"({"id":"missing","column":"later"})", "INVALID_ARGUMENTS",
       "column ungültig"},
      {"kanban_move", R"({"id":"c1","column":"all"})", "INVALID_ARGUMENTS", "column ungültig"},
      {"kanban_move", R"({"id":"missing","column":"done"})", "NOT_FOUND",
       "Kanban-Karte nicht gefunden"},
      {"kanban_delete", R"({"id":""})", "NOT_FOUND", "Kanban-Karte nicht gefunden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runJSON(c.tool, c.args);
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  EXPECT_EQ(store_->Snapshot().Kanban[0].Column, "inbox");
}

TEST_F(KanbanToolsTest, DeleteLeavesTheLinkedTask) {
  seed([](State& s) {
    auto linked = card("c1", "next");
    linked.TaskID = "t1";
    s.Kanban = {linked, card("c2", "next")};
    Task t;
    t.ID = "t1";
    t.Title = "Zahnarzt anrufen";
    s.Tasks = {t};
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
