#include <gtest/gtest.h>

#include "store/store.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::parseJSON;

class GroceryToolsTest : public testing::ToolTest {
 protected:
  static GroceryItem item(std::string id, std::string name, bool checked = false) {
    GroceryItem g;
    g.ID = std::move(id);
    g.Name = std::move(name);
    g.Checked = checked;
    g.Source = "manual";
    g.CreatedAt = "2025-03-01T09:00:00+01:00";
    return g;
  }
  static std::vector<std::string> names(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& g : list) out.push_back(g["name"]);
    return out;
  }
};

TEST_F(GroceryToolsTest, AddAppendsAnItemWithItsDefaults) {
  seed([](State& s) { s.Groceries = {item("grocery_a", "Brot")}; });
  auto r = runJSON("groceries_add", R"({"name":" Milch ","quantity":" 2 ","unit":"l",)"
                                    R"("category":"Kühlregal","checked":true})");
  ASSERT_EQ(r["success"], true) << r;
  const auto& g = r["data"];
  EXPECT_TRUE(g["id"].get<std::string>().starts_with("grocery_tool_")) << g;
  EXPECT_EQ(g["name"], "Milch");
  EXPECT_EQ(g["quantity"], "2");
  EXPECT_EQ(g["unit"], "l");
  EXPECT_EQ(g["category"], "Kühlregal");
  EXPECT_EQ(g["checked"], false);
  EXPECT_EQ(g["source"], "orvane-tool");
  EXPECT_EQ(g["aiManaged"], true);
  EXPECT_EQ(g["createdAt"], Store::Now(clock_));
  EXPECT_EQ(g["updatedAt"], g["createdAt"]);
  EXPECT_EQ(r["mutated"], true);
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"grocery","id":)" + g["id"].dump() + "}"));

  auto stored = onDisk().Groceries;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].ID, g["id"]);
  EXPECT_EQ(json::toValue(stored[1]), g);
}

TEST_F(GroceryToolsTest, AddTakesQuantityOnlyAsTextAndKeepsDoubles) {
  auto number = runJSON("groceries_add", R"({"name":"Eier","quantity":2})");
  ASSERT_EQ(number["success"], true);
  EXPECT_FALSE(number["data"].contains("quantity")) << number;
  auto text = runJSON("groceries_add", R"({"name":"Eier","quantity":"2"})");
  EXPECT_EQ(text["data"]["quantity"], "2");
  EXPECT_NE(number["data"]["id"], text["data"]["id"]);
  EXPECT_EQ(store_->Snapshot().Groceries.size(), 2u);
}

TEST_F(GroceryToolsTest, AddWithoutANameFails) {
  for (const char* args : {"{}", R"({"name":"   "})", R"({"name":7,"quantity":"1"})"}) {
    SCOPED_TRACE(args);
    auto r = runJSON("groceries_add", args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], parseJSON(R"({"code":"INVALID_ARGUMENTS","message":"name fehlt"})"));
  }
  EXPECT_TRUE(onDisk().Groceries.empty());
}

TEST_F(GroceryToolsTest, ListFiltersOnlyByABooleanChecked) {
  seed([](State& s) {
    s.Groceries = {item("g1", "Brot", true), item("g2", "Milch"), item("g3", "Käse", true)};
  });
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{}", {"Brot", "Milch", "Käse"}},
      {R"({"checked":true})", {"Brot", "Käse"}},
      {R"({"checked":false})", {"Milch"}},
      {R"({"checked":"true"})", {"Brot", "Milch", "Käse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runJSON("groceries_list", c.args);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(names(r["data"]), c.want);
    EXPECT_FALSE(r.contains("mutated"));
  }
  seed([](State& s) { s.Groceries.clear(); });
  EXPECT_EQ(runJSON("groceries_list")["data"], json::Value::array());
}

TEST_F(GroceryToolsTest, UpdateTicksOffAndReplacesOnlyGivenTexts) {
  seed([](State& s) {
    s.Groceries = {item("g1", "Brot"), item("g2", "Milch"), item("g3", "Käse")};
    s.Groceries[1].Quantity = "1";
    s.Groceries[1].Unit = "l";
  });
  clock_.Advance(std::chrono::hours(1));
  auto r = runJSON("groceries_update",
                   R"({"id":"g2","checked":true,"quantity":" 3 ","unit":"  ","name":5})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"grocery","id":"g2"})"));
  EXPECT_EQ(r["mutated"], true);

  auto stored = onDisk().Groceries;
  ASSERT_EQ(stored.size(), 3u);
  const GroceryItem& g = stored[1];  // stays in its place
  EXPECT_EQ(g.ID, "g2");
  EXPECT_TRUE(g.Checked);
  EXPECT_EQ(g.Name, "Milch");
  EXPECT_EQ(g.Quantity, "3");
  EXPECT_EQ(g.Unit, "l");
  EXPECT_EQ(g.CreatedAt, "2025-03-01T09:00:00+01:00");
  EXPECT_EQ(g.UpdatedAt, Store::Now(clock_));
  EXPECT_EQ(json::toValue(g), r["data"]);

  // Only a JSON boolean changes the flag.
  runJSON("groceries_update", R"({"id":"g2","checked":"false"})");
  EXPECT_TRUE(store_->Snapshot().Groceries[1].Checked);
  runJSON("groceries_update", R"({"id":"g2","checked":false})");
  EXPECT_FALSE(store_->Snapshot().Groceries[1].Checked);
}

TEST_F(GroceryToolsTest, RemoveDeletesEveryItemWithTheID) {
  seed([](State& s) {
    s.Groceries = {item("g1", "Brot"), item("g2", "Milch"), item("g1", "Brot (alt)")};
  });
  auto r = runJSON("groceries_remove", R"({"id":" g1 "})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"], parseJSON(R"({"deleted":)" + json::encode(item("g1", "Brot")) + "}"));
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"grocery","id":"g1"})"));
  auto stored = onDisk().Groceries;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, "g2");
}

TEST_F(GroceryToolsTest, UnknownItemsAreNotFound) {
  seed([](State& s) { s.Groceries = {item("g1", "Brot")}; });
  for (const char* tool : {"groceries_update", "groceries_remove"}) {
    for (const char* args : {"{}", R"({"id":"g9","checked":true})", R"({"id":"G1"})"}) {
      SCOPED_TRACE(std::string(tool) + " " + args);
      auto r = runJSON(tool, args);
      EXPECT_EQ(r["error"],
                parseJSON(R"({"code":"NOT_FOUND","message":"Einkaufsartikel nicht gefunden"})"));
    }
  }
  auto stored = onDisk().Groceries;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].Checked);
}

TEST_F(GroceryToolsTest, FailedSavesAreReported) {
  seed([](State& s) { s.Groceries = {item("g1", "Brot"), item("g2", "Milch")}; });
  breakSaving();
  const std::pair<const char*, const char*> calls[] = {
      {"groceries_add", R"({"name":"Eier"})"},
      {"groceries_update", R"({"id":"g1","checked":true})"},
      {"groceries_remove", R"({"id":"g2"})"},
  };
  for (auto [tool, args] : calls) {
    SCOPED_TRACE(tool);
    auto r = runJSON(tool, args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"]["code"], "STORE_ERROR");
    EXPECT_FALSE(r["error"]["message"].get<std::string>().empty());
    EXPECT_FALSE(r.contains("mutated"));
  }
}

}  // namespace
}  // namespace orvane
