// Cost of comparing titles the way the tools do when they look for an existing entity: one
// textSimilarity call per candidate.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../household_fixture.h"
#include "text/similarity.h"

namespace orvane {
namespace {

void BM_TextSimilarityTypicalTitles(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Zahnarzt Termin", "Termin beim Zahnarzt"},
      {"Elternabend in der Schule", "Elternabend Grundschule"},
      {"Müll rausbringen", "Restmüll und Papier rausbringen"},
      {"Fußballtraining Jonas", "Training Fußball"},
      {"Tomaten kaufen", "Tomate"},
      {"Steuererklärung 2025 abgeben", "Steuer erledigen"},
      {"Geburtstag Oma Hildegard", "Omas Geburtstag vorbereiten"},
      {"Spaghetti Carbonara", "Spaghetti Bolognese"},
  };
  size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(textSimilarity(a, b));
  }
}
BENCHMARK(BM_TextSimilarityTypicalTitles);

// One lookup against every task and event title of a household, as a search tool does.
void BM_TextSimilarityAgainstHousehold(benchmark::State& state) {
  const State household = bench::makeHouseholdFixture();
  std::vector<std::string> titles;
  for (const auto& t : household.Tasks) titles.push_back(t.Title);
  for (const auto& e : household.Events) titles.push_back(e.Title);
  for (auto _ : state) {
    double best = 0;
    for (const auto& title : titles)
      best = std::max(best, textSimilarity("Zahnarzt Termin", title));
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(titles.size()));
}
BENCHMARK(BM_TextSimilarityAgainstHousehold);

}  // namespace
}  // namespace orvane
