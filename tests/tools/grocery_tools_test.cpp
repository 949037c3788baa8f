/*
 * Tests the four grocery tools through complete calls, checking both the answer and what was
 * stored. A typical case seeds items, runs a tool and then reads onDisk, or store_ where the saved
 * form is not the point. The tools are lenient with values, so many cases pin which input is
 * converted, which is ignored and which is refused. Items keep their stored order, and the tests
 * rely on it when they index the list.
 */
#include <gtest/gtest.h>

#include "records.h"
#include "store/store.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::groceryItem;
using testing::kSeededAt;
using testing::parseJSON;
using testing::stringsOf;

using GroceryToolsTest = testing::ToolTest;

// Texts are trimmed, but the "checked" in the call has no effect: a new item starts unticked. It
// is appended, so the seeded bread stays at index 0 and the new item is at index 1.
TEST_F(GroceryToolsTest, AddAppendsAnItemWithItsDefaults) {
  seed([](State& s) { s.Groceries = {groceryItem("grocery_a", "Brot")}; });
  auto r = runJSON("groceries_add", R"({"name":" Milch ","quantity":" 2 ","unit":"l",)"
                                    R"("category":"Kühlregal","checked":true})");
  ASSERT_EQ(r["success"], true) << r;
  expectCreated(r, "grocery", "grocery_tool");
  const auto& g = r["data"];
  EXPECT_EQ(g["name"], "Milch");
  EXPECT_EQ(g["quantity"], "2");
  EXPECT_EQ(g["unit"], "l");
  EXPECT_EQ(g["category"], "Kühlregal");
  EXPECT_EQ(g["checked"], false);
  EXPECT_EQ(g["aiManaged"], true);

  auto stored = onDisk().Groceries;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].ID, g["id"]);
  // The answer must equal the saved item member for member, so a client can show it without
  // listing again.
  EXPECT_EQ(json::toValue(stored[1]), g);
}

// A number is stored as its shortest text, 2 as "2" and 1.5 as "1.5". Adding eggs twice gives two
// items with ids of their own, not one with a summed quantity.
TEST_F(GroceryToolsTest, AddReadsAQuantityNumberAsTextAndKeepsDoubles) {
  auto number = runJSON("groceries_add", R"({"name":"Eier","quantity":2})");
  ASSERT_EQ(number["success"], true);
  EXPECT_EQ(number["data"]["quantity"], "2") << number;
  auto text = runJSON("groceries_add", R"({"name":"Eier","quantity":"2"})");
  EXPECT_EQ(text["data"]["quantity"], "2");
  EXPECT_NE(number["data"]["id"], text["data"]["id"]);
  auto fraction = runJSON("groceries_add", R"({"name":"Mehl","quantity":1.5,"unit":"kg"})");
  EXPECT_EQ(fraction["data"]["quantity"], "1.5");
  EXPECT_EQ(store_->Snapshot()->Groceries.size(), 3u);
}

// Blank text and a boolean both count as no name. Numbers are turned into text elsewhere in these
// tools, but true is not.
TEST_F(GroceryToolsTest, AddWithoutANameFails) {
  for (const char* args : {"{}", R"({"name":"   "})", R"({"name":true,"quantity":"1"})"}) {
    SCOPED_TRACE(args);
    auto r = runJSON("groceries_add", args);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], parseJSON(R"({"code":"INVALID_ARGUMENTS","message":"name fehlt"})"));
  }
  EXPECT_TRUE(onDisk().Groceries.empty());
}

TEST_F(GroceryToolsTest, ListFiltersOnlyByABooleanChecked) {
  seed([](State& s) {
    s.Groceries = {groceryItem("g1", "Brot", true), groceryItem("g2", "Milch"),
                   groceryItem("g3", "Käse", true)};
  });
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  // The text "true" filters like the boolean. A word such as "ja" is neither, so the filter is
  // dropped and the full list comes back instead of an error or an empty one.
  const Case cases[] = {
      {"{}", {"Brot", "Milch", "Käse"}},
      {R"({"checked":true})", {"Brot", "Käse"}},
      {R"({"checked":false})", {"Milch"}},
      {R"({"checked":"true"})", {"Brot", "Käse"}},
      {R"({"checked":"ja"})", {"Brot", "Milch", "Käse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runJSON("groceries_list", c.args);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(stringsOf(r["data"], "name"), c.want);
    EXPECT_FALSE(r.contains("mutated"));
  }
  // With nothing stored the answer is an empty array, not null.
  seed([](State& s) { s.Groceries.clear(); });
  EXPECT_EQ(runJSON("groceries_list")["data"], json::Value::array());
}

// Blank or wrong-typed texts leave the old value: the unit stays "l" and the name "Milch", while "
// 3 " is trimmed and stored. This means an update cannot clear a text by sending blanks.
TEST_F(GroceryToolsTest, UpdateTicksOffAndReplacesOnlyGivenTexts) {
  seed([](State& s) {
    s.Groceries = {groceryItem("g1", "Brot"), groceryItem("g2", "Milch"),
                   groceryItem("g3", "Käse")};
    s.Groceries[1].Quantity = "1";
    s.Groceries[1].Unit = "l";
  });
  // Moves the clock off the seeding time, so a new UpdatedAt can be told from the untouched
  // CreatedAt.
  clock_.Advance(std::chrono::hours(1));
  auto r = runJSON("groceries_update",
                   R"({"id":"g2","checked":true,"quantity":" 3 ","unit":"  ","name":false})");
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
  EXPECT_EQ(g.CreatedAt, kSeededAt);
  EXPECT_EQ(g.UpdatedAt, Store::Now(clock_));
  EXPECT_EQ(json::toValue(g), r["data"]);

  // A boolean or its exact text changes the flag; other words do not.
  runJSON("groceries_update", R"({"id":"g2","checked":"ja"})");
  EXPECT_TRUE(store_->Snapshot()->Groceries[1].Checked);
  runJSON("groceries_update", R"({"id":"g2","checked":"false"})");
  EXPECT_FALSE(store_->Snapshot()->Groceries[1].Checked);
  // Blanks and capitals around the word do not matter.
  runJSON("groceries_update", R"({"id":"g2","checked":" TRUE "})");
  EXPECT_TRUE(store_->Snapshot()->Groceries[1].Checked);
}

// Removal does not stop at the first match: both items with id g1 go. The answer reports one of
// them, the first in stored order, which is "Brot" and not "Brot (alt)".
TEST_F(GroceryToolsTest, RemoveDeletesEveryItemWithTheID) {
  seed([](State& s) {
    s.Groceries = {groceryItem("g1", "Brot"), groceryItem("g2", "Milch"),
                   groceryItem("g1", "Brot (alt)")};
  });
  auto r = runJSON("groceries_remove", R"({"id":" g1 "})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"], parseJSON(R"({"deleted":)" + json::encode(groceryItem("g1", "Brot")) + "}"));
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"grocery","id":"g1"})"));
  auto stored = onDisk().Groceries;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, "g2");
}

// A missing id is answered like an unknown one, with NOT_FOUND and not INVALID_ARGUMENTS. Ids are
// case-sensitive, so "G1" does not find g1.
TEST_F(GroceryToolsTest, UnknownItemsAreNotFound) {
  seed([](State& s) { s.Groceries = {groceryItem("g1", "Brot")}; });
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
  seed([](State& s) { s.Groceries = {groceryItem("g1", "Brot"), groceryItem("g2", "Milch")}; });
  // Comes after seeding, so the items exist and each call gets past its own checks and fails at
  // the save.
  breakSaving();
  const std::pair<const char*, const char*> calls[] = {
      {"groceries_add", R"({"name":"Eier"})"},
      {"groceries_update", R"({"id":"g1","checked":true})"},
      {"groceries_remove", R"({"id":"g2"})"},
  };
  for (auto [tool, args] : calls) {
    SCOPED_TRACE(tool);
    expectStoreError(runJSON(tool, args));
  }
}

}  // namespace
}  // namespace orvane
