#include <algorithm>
#include <cstdint>

#include "core/strings.h"
#include "text/similarity.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

namespace {

// Scores of a short dish name against title, tags and description stay low even for the right
// recipe, so the bar only keeps out recipes that share nothing with the query.
constexpr double kSearchMatch = 0.08;

struct scored {
  Recipe R;
  double S = 0;
};

// One "recipes_search" hit: enough for the model to pick a recipe and pass its id on.
struct RecipeHit {
  std::string ID, Title;
  std::int64_t Servings = 0;
  std::int64_t PrepMinutes = 0;
  double Score = 0;
};

constexpr auto jsonFields(const RecipeHit*) {
  using R = RecipeHit;
  return std::make_tuple(json::field("id", &R::ID), json::field("title", &R::Title),
                         json::field("servings", &R::Servings),
                         json::field("prepMinutes", &R::PrepMinutes),
                         json::field("score", &R::Score));
}

struct RecipeCreateArgs {
  std::string Title;
  std::string Description;
  std::int64_t Servings = 0;
  std::int64_t PrepMinutes = 0;
  std::optional<std::vector<Ingredient>> Ingredients;
  std::optional<std::vector<std::string>> Steps;
};

constexpr auto jsonFields(const RecipeCreateArgs*) {
  using R = RecipeCreateArgs;
  return std::make_tuple(
      json::field("title", &R::Title), json::field("description", &R::Description),
      json::field("servings", &R::Servings), json::field("prep_minutes", &R::PrepMinutes),
      json::field("ingredients", &R::Ingredients), json::field("steps", &R::Steps));
}

std::string searchText(const Recipe& recipe) {
  std::string text = recipe.Title + " ";
  for (size_t i = 0; i < recipe.Tags.size(); ++i) {
    if (i > 0) text += " ";
    text += recipe.Tags[i];
  }
  return text + " " + recipe.Description;
}

}  // namespace

toolResult recipesSearch(const ToolDeps& deps, const Context&, const std::string& requestID,
                         const json::Value& args) {
  constexpr std::string_view kName = "recipes_search";
  std::string query = getString(args, "query");
  if (query.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "query fehlt");
  std::int64_t limit = getInt(args, "limit", 10);

  std::vector<scored> kept;
  for (auto& recipe : deps.db.Snapshot()->Recipes) {
    double score = textSimilarity(query, searchText(recipe));
    if (score > kSearchMatch) kept.push_back({std::move(recipe), score});
  }
  // Stable, so that recipes of equal score keep their stored order from call to call.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const scored& a, const scored& b) { return a.S > b.S; });

  std::vector<RecipeHit> hits;
  for (const auto& k : kept) {
    if (static_cast<std::int64_t>(hits.size()) >= limit) break;
    hits.push_back({k.R.ID, k.R.Title, k.R.Servings, k.R.PrepMinutes, k.S});
  }
  return okTool(kName, requestID, recordData(hits));
}

toolResult recipesGet(const ToolDeps& deps, const Context&, const std::string& requestID,
                      const json::Value& args) {
  constexpr std::string_view kName = "recipes_get";
  auto found = findByID(deps.db.Snapshot()->Recipes, getString(args, "id"));
  if (!found) return failTool(kName, requestID, kCodeNotFound, "Rezept nicht gefunden");
  return okTool(kName, requestID, recordData(*found));
}

toolResult recipesCreate(const ToolDeps& deps, const Context&, const std::string& requestID,
                         const json::Value& args) {
  constexpr std::string_view kName = "recipes_create";
  RecipeCreateArgs in;
  auto decoded = decodeArgs(args, in);
  std::string title(trimSpace(in.Title));
  // A member of the wrong type anywhere (an ingredient quantity given as a number, say) leaves
  // the recipe incomplete; it is refused as a whole rather than stored with holes.
  if (!decoded || title.empty()) {
    return failTool(kName, requestID, kCodeInvalidArguments, "title fehlt");
  }

  auto recipe = newToolRecord<Recipe>("recipe_tool", deps.clock);
  recipe.Title = title;
  recipe.Description = in.Description;
  recipe.Servings = in.Servings < 1 ? 2 : in.Servings;
  recipe.PrepMinutes = in.PrepMinutes;
  recipe.Ingredients = std::move(in.Ingredients);
  recipe.Steps = std::move(in.Steps);

  return saveChange(deps, kName, requestID, recordData(recipe), "recipe", recipe.ID,
                    [&](State& s) { s.Recipes.push_back(recipe); });
}

}  // namespace orvane
