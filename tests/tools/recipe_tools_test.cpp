/*
 * Drives the recipe tools from JSON arguments to the JSON answer and, for creation, on to the
 * saved state. Search tests seed recipes whose words give scores that can be worked out by hand,
 * as shared words divided by the distinct words of query and recipe together. Creation tests
 * compare the answer with what onDisk() returns, so both the reply and the stored record are
 * covered. Seeding replaces s.Recipes, and the order given there is the stored order that later
 * index checks rely on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records.h"
#include "store/store.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::ids;
using testing::parseJSON;
using testing::recipe;

class RecipeToolsTest : public testing::ToolTest {
 protected:
  // A description of n distinct filler words, none of which shares a token with a dish.
  static std::string filler(int n) {
    std::string out;
    // The number makes the words distinct, so n words add n to the count a score is divided by.
    for (int i = 0; i < n; ++i) out += fmt::format("wort{:02} ", i);
    return out;
  }
};

TEST_F(RecipeToolsTest, SearchRanksRecipesByTitleTagsAndDescription) {
  seed([](State& s) {
    // r_suppe shares no word with the query and must be missing from the result. The others match
    // in different places: title, title with description, and tags.
    s.Recipes = {recipe("r_carbonara", "Spaghetti Carbonara"), recipe("r_suppe", "Kartoffelsuppe"),
                 recipe("r_bolo", "Bolognese", "mit Spaghetti und Hackfleisch"),
                 recipe("r_tags", "Ofengericht")};
    s.Recipes[3].Tags = {"spaghetti", "bolognese"};
  });
  auto r = runJSON("recipes_search", R"({"query":" Spaghetti Bolognese "})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_FALSE(r.contains("mutated"));
  EXPECT_FALSE(r.contains("entity"));
  // r_tags {ofengericht, spaghetti, bolognes} scores 2/3, r_bolo 2/4, r_carbonara 1/3.
  EXPECT_EQ(ids(r["data"]), (std::vector<std::string>{"r_tags", "r_bolo", "r_carbonara"}));
  // Comparing the whole object also proves that a hit is a summary without description,
  // ingredients or steps. The score goes through the same encoder as the answer, so a third is not
  // rounded differently.
  EXPECT_EQ(r["data"][2], parseJSON(R"({"id":"r_carbonara","title":"Spaghetti Carbonara",)"
                                    R"("servings":4,"prepMinutes":30,"score":)" +
                                    json::encode(1.0 / 3.0) + "}"));

  // With one query word the order changes: r_carbonara has 1 of 2 words, r_tags 1 of 3 and r_bolo
  // 1 of 4.
  EXPECT_EQ(listIDs("recipes_search", R"({"query":"Spaghetti","limit":1})"),
            (std::vector<std::string>{"r_carbonara"}));
  // A limit below 1 gives an empty list here, where rag_search falls back to 6 hits and the task
  // and reminder lists to one entry.
  for (const char* limit : {"0", "-3"}) {
    auto none =
        runJSON("recipes_search", std::string(R"({"query":"Spaghetti","limit":)") + limit + "}");
    EXPECT_EQ(none["success"], true);
    EXPECT_EQ(none["data"], json::Value::array()) << limit;
  }
}

TEST_F(RecipeToolsTest, SearchKeepsOnlyScoresAboveTheBar) {
  // Two shared tokens out of 24 score 0.083, out of 25 exactly 0.08.
  seed([&](State& s) {
    // The title adds 2 words to the filler, so r_24 scores 2/(2+22) and passes, while r_25 scores
    // 2/(2+23) = 0.08 and is dropped: a score equal to the bar is not enough. "Tomaten" has to
    // match "Tomate" for these numbers to hold.
    s.Recipes = {recipe("r_24", "Tomate Basilikum", filler(22)),
                 recipe("r_25", "Tomate Basilikum", filler(23))};
  });
  auto r = runJSON("recipes_search", R"({"query":"Tomaten Basilikum"})");
  ASSERT_EQ(r["data"].size(), 1u) << r;
  EXPECT_EQ(r["data"][0]["id"], "r_24");
  EXPECT_DOUBLE_EQ(r["data"][0]["score"].get<double>(), 2.0 / 24.0);
}

TEST_F(RecipeToolsTest, SearchNeedsAQuery) {
  seed([](State& s) { s.Recipes = {recipe("r1", "Lasagne")}; });
  // A query of the wrong type, here a list, is treated like a missing one.
  for (const char* args : {"{}", R"({"query":"  "})", R"({"query":["Lasagne"]})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(runJSON("recipes_search", args)["error"],
              parseJSON(R"({"code":"INVALID_ARGUMENTS","message":"query fehlt"})"));
  }
}

TEST_F(RecipeToolsTest, GetReturnsTheWholeRecipe) {
  Recipe lasagne = recipe("r_lasagne", "Lasagne", "Omas Art");
  lasagne.Ingredients = std::vector<Ingredient>{{"Nudelplatten", "250", "g"}, {"Tomaten", "", ""}};
  lasagne.Steps = std::vector<std::string>{"Schichten", "Backen"};
  // The wanted recipe is seeded second, so returning the first one would fail.
  seed([&](State& s) { s.Recipes = {recipe("r_other", "Suppe"), lasagne}; });

  auto r = runJSON("recipes_get", R"({"id":"r_lasagne"})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"], json::toValue(lasagne));
  EXPECT_FALSE(r.contains("mutated"));
  EXPECT_FALSE(r.contains("entity"));

  // A missing id is answered as not found rather than as an invalid argument, and ids are compared
  // with regard to case.
  for (const char* args : {"{}", R"({"id":"r_missing"})", R"({"id":"R_LASAGNE"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(runJSON("recipes_get", args)["error"],
              parseJSON(R"({"code":"NOT_FOUND","message":"Rezept nicht gefunden"})"));
  }
}

TEST_F(RecipeToolsTest, CreateStoresTheRecipeAsGiven) {
  seed([](State& s) { s.Recipes = {recipe("r_other", "Suppe")}; });
  // The odd values show what is adjusted and what is kept. The title is trimmed but the
  // description keeps its spaces; servings of 0 become 2 but 5000 minutes stay. The key "NAME" is
  // read as name, and tags are dropped without an error.
  auto r = runJSON("recipes_create",
                   R"({"title":"  Shakshuka ","description":" scharf ","servings":0,)"
                   R"("prep_minutes":5000,"ingredients":[{"name":"Eier","quantity":"4"},)"
                   R"({"NAME":"Tomaten","unit":"Dose"}],"steps":["Braten","Eier dazu"],)"
                   R"("tags":["frühstück"]})");
  ASSERT_EQ(r["success"], true) << r;
  expectCreated(r, "recipe", "recipe_tool");
  const auto& rec = r["data"];
  EXPECT_EQ(rec["title"], "Shakshuka");
  EXPECT_EQ(rec["description"], " scharf ");
  EXPECT_EQ(rec["servings"], 2);
  EXPECT_EQ(rec["prepMinutes"], 5000);
  EXPECT_EQ(rec["ingredients"], parseJSON(R"([{"name":"Eier","quantity":"4"},)"
                                          R"({"name":"Tomaten","unit":"Dose"}])"));
  EXPECT_EQ(rec["steps"], parseJSON(R"(["Braten","Eier dazu"])"));
  EXPECT_FALSE(rec.contains("tags"));
  EXPECT_EQ(rec["aiManaged"], true);

  auto stored = onDisk().Recipes;
  ASSERT_EQ(stored.size(), 2u);
  // The new recipe goes behind the seeded one, unlike a new task, which is put first.
  EXPECT_EQ(json::toValue(stored[1]), rec);
}

// A list that was not given stays distinct from an empty one: null in the answer and no value in
// the stored record.
TEST_F(RecipeToolsTest, CreateLeavesListsThatWereNotGivenAbsent) {
  auto r = runJSON("recipes_create", R"({"title":"Toast","servings":3})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"]["servings"], 3);
  EXPECT_TRUE(r["data"]["ingredients"].is_null()) << r;
  EXPECT_TRUE(r["data"]["steps"].is_null()) << r;
  auto stored = onDisk().Recipes;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].Ingredients.has_value());
  EXPECT_FALSE(stored[0].Steps.has_value());
}

TEST_F(RecipeToolsTest, CreateRefusesAnyMalformedMember) {
  // The first four have a good title but a wrong type elsewhere, and still get "title fehlt": one
  // bad member refuses the arguments as a whole, even deep inside an ingredient. 2.5 is refused
  // because it is not a whole number.
  const char* cases[] = {
      R"({"title":"Lasagne","ingredients":[{"name":"Nudeln","quantity":true}]})",
      R"({"title":"Lasagne","servings":"vier"})",
      R"({"title":"Lasagne","servings":2.5})",
      R"({"title":"Lasagne","steps":"Backen"})",
      R"({"title":"   ","servings":2})",
      R"({"title":null})",
      R"({})",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(runJSON("recipes_create", args)["error"],
              parseJSON(R"({"code":"INVALID_ARGUMENTS","message":"title fehlt"})"));
  }
  EXPECT_TRUE(onDisk().Recipes.empty());
}

TEST_F(RecipeToolsTest, FailedSaveIsReported) {
  // The arguments are valid, so the error can come only from the save.
  breakSaving();
  expectStoreError(runJSON("recipes_create", R"({"title":"Lasagne"})"));
}

}  // namespace
}  // namespace orvane
