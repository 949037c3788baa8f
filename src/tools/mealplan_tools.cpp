#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/strings.h"
#include "store/field_rules.h"
#include "store/store.h"
#include "text/similarity.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

namespace {

constexpr std::string_view kMealPlanNotFound = "Essensplan-Eintrag nicht gefunden";
// A dish without a recipe id is linked to the most similar stored recipe only from this score
// on, so that one shared word is not enough: "Salat" stays apart from "Nudeln mit Salat" (0.33).
constexpr double kRecipeLink = 0.34;
// A recipe lends its title to the entry only when the dish still resembles it; a wrong id from
// the model then keeps the user's words.
constexpr double kRecipeTitle = 0.2;

// The meal-plan day of a resolved time: its date in the household zone.
std::string planDate(const ResolvedTime& t, Zone zone) { return formatDate(zonedDate(t.at, zone)); }

// The recipe id for a planned dish: the given one, else the id of the recipe whose title is
// most like the dish (the first of equal scores), when it is similar enough.
std::string linkRecipe(const CowList<Recipe>& recipes, const std::string& title,
                       std::string recipeID) {
  if (!recipeID.empty()) return recipeID;
  double best = 0;
  const Recipe* match = nullptr;
  for (const auto& recipe : recipes) {
    double score = textSimilarity(title, recipe.Title);
    if (score > best) {
      best = score;
      match = &recipe;
    }
  }
  return match != nullptr && best >= kRecipeLink ? match->ID : "";
}

}  // namespace

toolResult mealplanList(const ToolDeps& deps, const Context&, const std::string& requestID,
                        const json::Value& args) {
  constexpr std::string_view kName = "mealplan_list";
  std::int64_t limit = getInt(args, "limit", 20);
  TemporalArg when = getTemporal(args, "when");
  if (when.error) return failTool(kName, requestID, kCodeInvalidArguments, when.error->message);
  std::optional<std::string> day;
  if (when.present) {
    auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
    if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
    day = planDate(*resolved, deps.timezone);
  }
  std::optional<std::string> meal;
  if (auto v = getString(args, "meal"); !v.empty()) meal = normalizeMeal(v);

  std::vector<MealPlan> out;
  for (const auto& entry : deps.db.Snapshot()->MealPlans) {
    if (day && entry.Date != *day) continue;
    if (meal && normalizeMeal(entry.Meal) != *meal) continue;
    out.push_back(entry);
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  std::stable_sort(out.begin(), out.end(), [](const MealPlan& a, const MealPlan& b) {
    if (a.Date != b.Date) return a.Date < b.Date;
    return a.Meal < b.Meal;
  });
  return okTool(kName, requestID, recordData(out));
}

toolResult mealplanCreate(const ToolDeps& deps, const Context&, const std::string& requestID,
                          const json::Value& args) {
  constexpr std::string_view kName = "mealplan_create";
  std::string title = getString(args, "title");
  std::string mealText = getString(args, "meal");
  TemporalArg when = getTemporal(args, "when");
  if (title.empty() || mealText.empty() || !when.present || when.error) {
    return failTool(kName, requestID, kCodeInvalidArguments, "title, when und meal erforderlich");
  }
  auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
  if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);

  const State snapshot = *deps.db.Snapshot();
  auto entry = newToolRecord<MealPlan>("meal_tool", deps.clock);
  entry.Date = planDate(*resolved, deps.timezone);  // the meal decides the time of day
  entry.Meal = normalizeMeal(mealText);
  entry.RecipeID = linkRecipe(snapshot.Recipes, title, getString(args, "recipe_id"));
  entry.Title = title;
  // An id that no recipe has is still stored; the dish then keeps the title it was given.
  if (!entry.RecipeID.empty()) {
    for (const auto& recipe : snapshot.Recipes) {
      if (recipe.ID == entry.RecipeID && textSimilarity(title, recipe.Title) >= kRecipeTitle) {
        entry.Title = recipe.Title;
        break;
      }
    }
  }
  entry.Servings = getInt(args, "servings", 2);
  if (entry.Servings < 1) entry.Servings = 2;
  entry.Notes = getString(args, "notes");

  // One entry per day and meal: planning into a taken slot replaces what was there.
  auto slot = std::find_if(
      snapshot.MealPlans.begin(), snapshot.MealPlans.end(), [&](const MealPlan& stored) {
        return stored.Date == entry.Date && normalizeMeal(stored.Meal) == entry.Meal;
      });
  bool replaces = slot != snapshot.MealPlans.end();
  if (replaces) {
    entry.ID = slot->ID;
    entry.CreatedAt = slot->CreatedAt;
  }

  toolResult r =
      saveChange(deps, kName, requestID, recordData(entry), "meal_plan", entry.ID, [&](State& s) {
        if (replaces) {
          upsertMealPlan(s, entry);
        } else {
          s.MealPlans.push_back(entry);
        }
      });
  if (replaces && r.Success) r.Warnings.push_back("SLOT_UPDATED");
  return r;
}

toolResult mealplanUpdate(const ToolDeps& deps, const Context&, const std::string& requestID,
                          const json::Value& args) {
  constexpr std::string_view kName = "mealplan_update";
  std::string entryID = getString(args, "id");
  auto found = findByID(deps.db.Snapshot()->MealPlans, entryID);
  if (!found) return failTool(kName, requestID, kCodeNotFound, kMealPlanNotFound);

  MealPlan entry = *found;
  if (auto v = getString(args, "title"); !v.empty()) entry.Title = v;
  // A new recipe id is taken as given; the title stays the one the user knows.
  if (auto v = getString(args, "recipe_id"); !v.empty()) entry.RecipeID = v;
  if (auto v = getString(args, "notes"); !v.empty()) entry.Notes = v;
  if (auto v = getString(args, "meal"); !v.empty()) entry.Meal = normalizeMeal(v);
  if (auto v = getInt(args, "servings", 0); v > 0) entry.Servings = v;

  // A malformed "when" is resolved with the members that did decode, so a "when" that is not
  // an object ends in the resolver's complaint about the kind.
  TemporalArg when = getTemporal(args, "when");
  if (when.present) {
    auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
    if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
    entry.Date = planDate(*resolved, deps.timezone);
  }
  entry.UpdatedAt = Store::Now(deps.clock);

  // No slot check: a moved entry may share its day and meal with another one.
  return saveChange(deps, kName, requestID, recordData(entry), "meal_plan", entryID,
                    [&](State& s) { upsertMealPlan(s, entry); });
}

toolResult mealplanDelete(const ToolDeps& deps, const Context&, const std::string& requestID,
                          const json::Value& args) {
  // Groceries derived from the entry are left to the automation run that follows the call.
  return deleteByID(deps, "mealplan_delete", requestID, getString(args, "id"), &State::MealPlans,
                    "meal_plan", kMealPlanNotFound);
}

}  // namespace orvane
