/*
 * Tests the meal plan tools: creating, listing, updating and deleting entries, with dates resolved
 * from the fixture's clock. Two ideas run through the cases. A slot is a date plus a meal,
 * compared after meal words such as "Abendessen" are mapped to "dinner", and creating into a taken
 * slot overwrites it while updating does not look. A dish may also be linked to a stored recipe by
 * the similarity of their titles. Answers are compared with the saved state, and the expected
 * dates count from Wednesday 2025-03-26.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records.h"
#include "store/store.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::ids;
using testing::kSeededAt;
using testing::mealPlan;
using testing::parseJSON;
using testing::recipe;

// The fixture's today is Wednesday 2025-03-26.
using MealPlanToolsTest = testing::ToolTest;

// An offset of 1 gives the 27th. Servings are not sent and become 2, and the recipeId member is
// left out because no stored recipe matches.
TEST_F(MealPlanToolsTest, CreatePlansADayAndMeal) {
  auto r = runJSON("mealplan_create",
                   R"({"title":" Pfannkuchen ","meal":"Frühstück","notes":" mit Apfel ",)"
                   R"("when":{"kind":"relative","offset_days":1,"time":"19:30"}})");
  ASSERT_EQ(r["success"], true) << r;
  expectCreated(r, "meal_plan", "meal_tool");
  const auto& m = r["data"];
  EXPECT_EQ(m["date"], "2025-03-27");  // the time of day plays no part
  EXPECT_EQ(m["meal"], "breakfast");
  EXPECT_EQ(m["title"], "Pfannkuchen");
  EXPECT_FALSE(m.contains("recipeId"));
  EXPECT_EQ(m["servings"], 2);
  EXPECT_EQ(m["notes"], "mit Apfel");
  EXPECT_EQ(m["aiManaged"], true);
  EXPECT_FALSE(r.contains("warnings"));
  auto stored = onDisk().MealPlans;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json::toValue(stored[0]), m);

  // Meal words the plan does not know plan a dinner; servings below 1 become 2.
  auto other = runJSON("mealplan_create", R"({"title":"Brotzeit","meal":"Vesper","servings":-3,)"
                                          R"("when":{"kind":"absolute","date":"2025-04-02"}})");
  EXPECT_EQ(other["data"]["meal"], "dinner");
  EXPECT_EQ(other["data"]["servings"], 2);
  EXPECT_EQ(other["data"]["date"], "2025-04-02");
}

// The seeded "Abendessen" on the 27th and a "dinner" on Thursday are the same slot, so the mapping
// applies to stored text too. The new dish goes into the old entry, which keeps its id and
// creation time, and the warning tells the caller that something was replaced.
TEST_F(MealPlanToolsTest, CreateReplacesTheEntryInTheSameSlot) {
  seed([](State& s) {
    s.MealPlans = {mealPlan("meal_lunch", "2025-03-27", "lunch", "Suppe"),
                   mealPlan("meal_old", "2025-03-27", "Abendessen", "Brot")};
  });
  auto first = runJSON("mealplan_create", R"({"title":"Pizza","meal":"dinner",)"
                                          R"("when":{"kind":"weekday","weekday":"Donnerstag"}})");
  ASSERT_EQ(first["success"], true) << first;
  EXPECT_EQ(first["warnings"], parseJSON(R"(["SLOT_UPDATED"])"));
  EXPECT_EQ(first["data"]["id"], "meal_old");
  EXPECT_EQ(first["data"]["createdAt"], kSeededAt);
  EXPECT_EQ(first["entity"]["id"], "meal_old");

  // The second call names the same day and meal in other words, with an offset and in German, and
  // must hit the entry that the first call rewrote. The clock moves so that UpdatedAt shows the
  // later write.
  clock_.Advance(std::chrono::minutes(5));
  auto second =
      runJSON("mealplan_create", R"({"title":"Lasagne","meal":"Abendessen",)"
                                 R"("servings":4,"when":{"kind":"relative","offset_days":1}})");
  EXPECT_EQ(second["warnings"], parseJSON(R"(["SLOT_UPDATED"])"));
  EXPECT_EQ(second["data"]["id"], "meal_old");

  // Still two entries, in their old places: replacing does not append, and the lunch of the same
  // day is untouched.
  auto stored = onDisk().MealPlans;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Title, "Suppe");
  const MealPlan& dinner = stored[1];
  EXPECT_EQ(dinner.ID, "meal_old");
  EXPECT_EQ(dinner.Meal, "dinner");
  EXPECT_EQ(dinner.Title, "Lasagne");
  EXPECT_EQ(dinner.Servings, 4);
  EXPECT_EQ(dinner.Source, "orvane-tool");
  EXPECT_EQ(dinner.CreatedAt, kSeededAt);
  EXPECT_EQ(dinner.UpdatedAt, Store::Now(clock_));

  // Another meal of the same day is a slot of its own.
  auto snack = runJSON("mealplan_create", R"({"title":"Obst","meal":"snack",)"
                                          R"("when":{"kind":"relative","offset_days":1}})");
  EXPECT_FALSE(snack.contains("warnings"));
  EXPECT_EQ(store_->Snapshot()->MealPlans.size(), 3u);
}

// Separates two kinds of failure. A "when" that is missing or does not decode, such as the offset
// "eins", counts as not given and yields the common message. One that decodes but names no
// possible day, such as an offset of -1 or 30 February, yields INVALID_TIME with its own text.
TEST_F(MealPlanToolsTest, CreateNeedsTitleWhenAndMeal) {
  // Inserted through the {} of the format strings below, where the doubled braces stand for single
  // ones in the JSON.
  const char* kTomorrow = R"("when":{"kind":"relative","offset_days":1})";
  const char* kMissing = "title, when und meal erforderlich";
  expectErrors(
      "mealplan_create",
      {
          {fmt::format(R"({{"title":"Pizza",{}}})", kTomorrow), "INVALID_ARGUMENTS", kMissing},
          {fmt::format(R"({{"title":"Pizza","meal":"  ",{}}})", kTomorrow), "INVALID_ARGUMENTS",
           kMissing},
          {fmt::format(R"({{"title":" ","meal":"dinner",{}}})", kTomorrow), "INVALID_ARGUMENTS",
           kMissing},
          {R"({"title":"Pizza","meal":"dinner"})", "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"Pizza","meal":"dinner","when":null})", "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"Pizza","meal":"dinner","when":"morgen"})", "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"Pizza","meal":"dinner","when":{"kind":"relative","offset_days":"eins"}})",
           "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"Pizza","meal":"dinner","when":{"kind":"relative","offset_days":-1}})",
           "INVALID_TIME", "offset_days darf nicht negativ sein"},
          {R"({"title":"Pizza","meal":"dinner","when":{"kind":"absolute","date":"2025-02-30"}})",
           "INVALID_TIME", "date muss YYYY-MM-DD sein"},
      });
  // One look at the end is enough, because any row that had slipped through would have left an
  // entry.
  EXPECT_TRUE(onDisk().MealPlans.empty());
}

// The score is the share of words two titles have in common among all their distinct words,
// ignoring case. Without a given id, 1/2 is enough for a link and 1/3 is not, and the linked
// recipe's title replaces the one sent.
TEST_F(MealPlanToolsTest, CreateLinksTheDishToAStoredRecipe) {
  seed([](State& s) {
    s.Recipes = {recipe("r_lasagne", "Lasagne"),
                 recipe("r_carbonara", "Spaghetti Carbonara"),
                 recipe("r_nudeln", "Nudeln mit Salat"),
                 recipe("r_margherita", "Pizza Margherita"),
                 recipe("r_funghi", "Pizza Funghi"),
                 recipe("r_bolo5", "Lasagne alla Bolognese mit Käse"),
                 recipe("r_bolo6", "Lasagne alla Bolognese mit viel Käse")};
  });
  struct Case {
    const char* title;
    const char* recipeID;  // the argument; "" for none
    const char* wantRecipeID;
    const char* wantTitle;
  };
  const Case cases[] = {
      {"lasagne", "", "r_lasagne", "Lasagne"},                  // equal titles score 1
      {"Carbonara", "", "r_carbonara", "Spaghetti Carbonara"},  // 1/2
      {"Salat", "", "", "Salat"},                               // 1/3 is too little
      {"Pizza", "", "r_margherita", "Pizza Margherita"},        // the first of equal scores
      {"Gulasch", "", "", "Gulasch"},
      // A given id is taken as it is; its recipe lends the title from a similarity of 0.2 on.
      {"Gulasch", "r_missing", "r_missing", "Gulasch"},
      {"Gulasch", "r_lasagne", "r_lasagne", "Gulasch"},
      {"Lasagne", "r_bolo5", "r_bolo5", "Lasagne alla Bolognese mit Käse"},  // 1/5
      {"Lasagne", "r_bolo6", "r_bolo6", "Lasagne"},                          // 1/6
  };
  int day = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + c.recipeID);
    // Each case plans a dinner on a day of its own. On a shared day the later cases would
    // overwrite the earlier entry and carry the SLOT_UPDATED warning, which the check below
    // forbids.
    json::Value args = {{"title", c.title},
                        {"meal", "dinner"},
                        {"when", {{"kind", "relative"}, {"offset_days", ++day}}}};
    // Sets the argument only when there is one, so the other cases run with the member absent and
    // not with an empty text.
    if (*c.recipeID) args["recipe_id"] = c.recipeID;
    auto r = json::toValue(registry_->Execute(Context::Background(), "mealplan_create", args));
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_FALSE(r.contains("warnings"));
    // Reads an absent recipeId as "", which lets the table use one notation for cases without a
    // link.
    EXPECT_EQ(r["data"].value("recipeId", ""), c.wantRecipeID);
    EXPECT_EQ(r["data"]["title"], c.wantTitle);
  }
}

// The meal filter compares mapped words, so "lunch" also finds the entry stored as "Mittag".
// Sorting uses the stored text instead, where a capital letter comes before the small ones.
TEST_F(MealPlanToolsTest, ListFiltersByDayAndMealAndSorts) {
  seed([](State& s) {
    s.MealPlans = {mealPlan("m1", "2025-03-28", "dinner", "Fisch"),
                   mealPlan("m2", "2025-03-27", "snack", "Obst"),
                   mealPlan("m3", "2025-03-27", "lunch", "Suppe"),
                   mealPlan("m4", "2025-03-27", "Mittag", "Reste"),
                   mealPlan("m5", "2025-03-27", "breakfast", "Müsli"),
                   mealPlan("m6", "2025-03-27", "dinner", "Pizza")};
  });
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // By date, then by the meal text as stored: "Mittag" sorts before "breakfast".
      {"{}", {"m4", "m5", "m6", "m3", "m2", "m1"}},
      {R"({"meal":"lunch"})", {"m4", "m3"}},
      {R"({"meal":" Mittagessen "})", {"m4", "m3"}},
      {R"({"meal":"  "})", {"m4", "m5", "m6", "m3", "m2", "m1"}},
      {R"({"when":{"kind":"relative","offset_days":1}})", {"m4", "m5", "m6", "m3", "m2"}},
      {R"({"when":{"kind":"weekday","weekday":"friday","time":"23:59"},"meal":"Abendessen"})",
       {"m1"}},
      {R"({"when":{"kind":"absolute","date":"2025-04-01"}})", {}},
      // The limit counts in stored order, before sorting.
      {R"({"limit":3})", {"m3", "m2", "m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runJSON("mealplan_list", c.args);
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(ids(r["data"]), c.want);
    EXPECT_TRUE(r["data"].is_array());
  }
}

// Dates run against the stored order: m00 is on 25 April and m24 on 1 April. The default limit
// keeps m00 to m19, and sorting puts m19, on 6 April, first. The five earliest days are therefore
// the ones left out, which shows that the cut comes before the sort.
TEST_F(MealPlanToolsTest, ListShowsTwentyEntriesByDefault) {
  seed([](State& s) {
    for (int i = 0; i < 25; ++i) {
      // Two digits keep the text order of dates equal to their calendar order.
      s.MealPlans.push_back(mealPlan(fmt::format("m{:02}", i), fmt::format("2025-04-{:02}", 25 - i),
                                     "dinner", "Essen"));
    }
  });
  auto all = runJSON("mealplan_list");
  ASSERT_EQ(all["data"].size(), 20u);
  EXPECT_EQ(all["data"][0]["id"], "m19");
  EXPECT_EQ(all["data"][19]["id"], "m00");
  // A limit above the number of entries returns them all.
  EXPECT_EQ(runJSON("mealplan_list", R"({"limit":50})")["data"].size(), 25u);
}

// Listing refuses a "when" that does not decode as INVALID_ARGUMENTS, whereas updating passes it
// on and reports INVALID_TIME. A well-formed object with an unknown kind is INVALID_TIME here as
// well.
TEST_F(MealPlanToolsTest, ListRefusesABadWhen) {
  EXPECT_EQ(runJSON("mealplan_list", R"({"when":"morgen"})")["error"]["code"], "INVALID_ARGUMENTS");
  EXPECT_EQ(runJSON("mealplan_list", R"({"when":{"kind":"tomorrow"}})")["error"],
            parseJSON(R"({"code":"INVALID_TIME",)"
                      R"("message":"kind muss absolute, relative oder weekday sein"})"));
}

// The blank title is ignored and the notes are trimmed. Servings of 0 are not stored as such: the
// entry ends with 2. Date and meal are not in the call and keep their values.
TEST_F(MealPlanToolsTest, UpdateChangesOnlyWhatIsGiven) {
  seed([](State& s) {
    s.MealPlans = {mealPlan("m_breakfast", "2025-03-27", "breakfast", "Müsli"),
                   mealPlan("m_dinner", "2025-03-28", "dinner", "Fisch")};
    s.MealPlans[0].RecipeID = "r_muesli";
  });
  // Without this step UpdatedAt would equal the seeded creation time and the check on it would
  // prove nothing.
  clock_.Advance(std::chrono::hours(2));
  auto r = runJSON("mealplan_update",
                   R"({"id":"m_breakfast","notes":" ohne Zucker ","title":" ","servings":0})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"meal_plan","id":"m_breakfast"})"));
  MealPlan m = onDisk().MealPlans[0];
  EXPECT_EQ(m.Meal, "breakfast");
  EXPECT_EQ(m.Title, "Müsli");
  EXPECT_EQ(m.Notes, "ohne Zucker");
  EXPECT_EQ(m.Servings, 2);
  EXPECT_EQ(m.Date, "2025-03-27");
  EXPECT_EQ(m.CreatedAt, kSeededAt);
  EXPECT_EQ(m.UpdatedAt, Store::Now(clock_));
  EXPECT_EQ(json::toValue(m), r["data"]);

  // A move onto a taken slot is not checked: both entries then share day and meal.
  auto moved = runJSON("mealplan_update",
                       R"({"id":"m_breakfast","meal":"Abendessen","servings":5,)"
                       R"("recipe_id":"r_fisch","when":{"kind":"weekday","weekday":"Freitag"}})");
  ASSERT_EQ(moved["success"], true) << moved;
  EXPECT_FALSE(moved.contains("warnings"));
  auto stored = onDisk().MealPlans;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Date, "2025-03-28");
  EXPECT_EQ(stored[0].Meal, "dinner");
  EXPECT_EQ(stored[0].Servings, 5);
  EXPECT_EQ(stored[0].RecipeID, "r_fisch");
  EXPECT_EQ(stored[0].Title, "Müsli");  // a new recipe id does not rename the dish
  // The entry that was there first survives under its own id and in its place.
  EXPECT_EQ(stored[1].ID, "m_dinner");
}

// The id is looked up first, so a missing one is answered with NOT_FOUND, like an unknown one.
TEST_F(MealPlanToolsTest, UpdateErrors) {
  seed([](State& s) { s.MealPlans = {mealPlan("m1", "2025-03-27", "lunch", "Suppe")}; });
  expectErrors(
      "mealplan_update",
      {
          {R"({"title":"Eintopf"})", "NOT_FOUND", "Essensplan-Eintrag nicht gefunden"},
          {R"({"id":"m2","title":"Eintopf"})", "NOT_FOUND", "Essensplan-Eintrag nicht gefunden"},
          // A "when" that does not decode is resolved with what did decode.
          {R"({"id":"m1","title":"Eintopf","when":"morgen"})", "INVALID_TIME",
           "kind muss absolute, relative oder weekday sein"},
          {R"({"id":"m1","when":{"kind":"weekday","weekday":"Mo"}})", "INVALID_TIME",
           "weekday ungültig"},
      });
  // Members that did decode still count: a wrong-typed time beside a good day moves the entry.
  auto partly = runJSON("mealplan_update",
                        R"({"id":"m1","when":{"kind":"relative","offset_days":3,"time":true}})");
  EXPECT_EQ(partly["success"], true) << partly;
  // Three days after the 26th is the 29th; the boolean time is dropped without an error.
  EXPECT_EQ(onDisk().MealPlans[0].Date, "2025-03-29");
  EXPECT_EQ(onDisk().MealPlans[0].Title, "Suppe");
}

// The grocery's source names the deleted entry, yet the item stays: this tool does not clear what
// was derived from a plan.
TEST_F(MealPlanToolsTest, DeleteRemovesTheEntryAndNothingElse) {
  seed([](State& s) {
    s.MealPlans = {mealPlan("m1", "2025-03-27", "lunch", "Suppe"),
                   mealPlan("m2", "2025-03-28", "dinner", "Fisch")};
    GroceryItem g;
    g.ID = "g1";
    g.Name = "Fisch";
    g.Source = "mealplan:auto:m2";
    g.AIManaged = true;
    s.Groceries = {g};
  });
  auto r = runJSON("mealplan_delete", R"({"id":"m2"})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"],
            parseJSON(R"({"deleted":)" +
                      json::encode(mealPlan("m2", "2025-03-28", "dinner", "Fisch")) + "}"));
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"meal_plan","id":"m2"})"));
  State s = onDisk();
  ASSERT_EQ(s.MealPlans.size(), 1u);
  EXPECT_EQ(s.MealPlans[0].ID, "m1");
  EXPECT_EQ(s.Groceries.size(), 1u);

  // Deleting again finds nothing, which confirms the removal and shows that a repeated call is an
  // error, not a silent success.
  EXPECT_EQ(runJSON("mealplan_delete", R"({"id":"m2"})")["error"],
            parseJSON(R"({"code":"NOT_FOUND","message":"Essensplan-Eintrag nicht gefunden"})"));
}

// Creating appears twice because it has two ways to write. The snack is a new entry, and its
// "when" has no offset, which is accepted. The lunch with offset 1 falls on the 27th and
// overwrites m1.
TEST_F(MealPlanToolsTest, FailedSavesAreReported) {
  seed([](State& s) {
    s.MealPlans = {mealPlan("m1", "2025-03-27", "lunch", "Suppe"),
                   mealPlan("m2", "2025-03-28", "dinner", "Fisch")};
  });
  breakSaving();
  const std::pair<const char*, const char*> calls[] = {
      {"mealplan_create", R"({"title":"Pizza","meal":"snack","when":{"kind":"relative"}})"},
      {"mealplan_create",  // into a taken slot
       R"({"title":"Pizza","meal":"lunch","when":{"kind":"relative","offset_days":1}})"},
      {"mealplan_update", R"({"id":"m1","notes":"scharf"})"},
      {"mealplan_delete", R"({"id":"m2"})"},
  };
  for (auto [tool, args] : calls) {
    SCOPED_TRACE(args);
    auto r = runJSON(tool, args);
    expectStoreError(r);
    // The slot was not updated if the save failed, so the answer must not carry the warning that
    // says it was.
    EXPECT_FALSE(r.contains("warnings"));
  }
}

}  // namespace
}  // namespace orvane
