// Cost of agent tool calls on a household's real state file. Creating a calendar event takes a
// snapshot, searches every stored event for a duplicate, appends and saves the whole file
// durably; the duplicate case stops after the search and writes nothing. Planning a meal scores
// the dish against every recipe title, checks the slot and saves; the recipe search scores every
// recipe and writes nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../household_fixture.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/timeutil.h"
#include "store/store.h"
#include "tools/registry.h"

namespace orvane {
namespace {

// Owns a temporary directory, a store filled with the fixture, and a tool registry built on that
// store. Each benchmark makes its own, so events added by one never enlarge the state another
// measures. Any setup failure it checks aborts, since timings on an empty household would mean
// nothing.
class HouseholdStore {
 public:
  HouseholdStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real directory name only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto store = Store::Open((dir_ / "state.json").string());
    if (!store) std::abort();
    store_ = std::move(*store);
    State fixture = bench::makeHouseholdFixture();
    if (!store_->Update([&](State& s) {
          s = fixture;
          return ok();
        }))
      std::abort();
    registry_ = newToolRegistry(ToolDeps{*store_, *loadZone("Europe/Berlin"), Clock::System()});
  }
  // Members are destroyed only after this body has run, so the explicit resets are what end the
  // registry, then the store it was built on, before their directory is deleted. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~HouseholdStore() {
    registry_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const toolRegistry& registry() const { return *registry_; }
  size_t fileBytes() const { return std::filesystem::file_size(dir_ / "state.json"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<toolRegistry> registry_;
};

// The parse result is dereferenced unchecked, so text must be valid JSON.
json::Value args(const std::string& text) { return *json::parse(text); }

void BM_CalendarCreateNewEvent(benchmark::State& state) {
  HouseholdStore household;
  auto ctx = Context::Background();
  int i = 0;
  for (auto _ : state) {
    ++i;
    // The number in the title makes each event new. For i = 75 the call asks for "Besprechung 75"
    // in 75 days at 11:15 (6 + 75 % 14 = 11, 75 % 60 = 15); hours stay within 6 to 19.
    auto call =
        args(fmt::format(R"({{"title":"Besprechung {}","duration_minutes":45,)"
                         R"("when":{{"kind":"relative","offset_days":{},"time":"{:02}:{:02}"}}}})",
                         i, i % 3650, 6 + i % 14, i % 60));
    auto r = household.registry().Execute(ctx, "calendar_create", call);
    if (!r.Mutated) state.SkipWithError("event was not created");
  }
  // Read after the loop, so it includes the events just added; the file grows with the iteration
  // count.
  state.counters["file_kB"] = static_cast<double>(household.fileBytes()) / 1024.0;
}
BENCHMARK(BM_CalendarCreateNewEvent)->Unit(benchmark::kMillisecond);

void BM_CalendarCreateDuplicate(benchmark::State& state) {
  HouseholdStore household;
  auto ctx = Context::Background();
  auto call = args(R"({"title":"Zahnarzt Kontrolle","when":{"kind":"absolute",)"
                   R"("date":"2026-06-15","time":"10:00"}})");
  // Untimed first call: it puts the event in place, so that even the first timed call meets a
  // duplicate.
  household.registry().Execute(ctx, "calendar_create", call);
  for (auto _ : state) {
    auto r = household.registry().Execute(ctx, "calendar_create", call);
    if (r.Warnings.empty()) state.SkipWithError("duplicate was not found");
  }
}
BENCHMARK(BM_CalendarCreateDuplicate)->Unit(benchmark::kMicrosecond);

void BM_MealplanCreateIntoTakenSlot(benchmark::State& state) {
  HouseholdStore household;
  auto ctx = Context::Background();
  auto call = args(R"({"title":"Kartoffelauflauf","meal":"Mittagessen",)"
                   R"("when":{"kind":"absolute","date":"2026-01-01"}})");
  // Nothing is planned beforehand, so the fixture itself must fill this lunch slot; a call without
  // a warning marks the run as failed.
  for (auto _ : state) {
    auto r = household.registry().Execute(ctx, "mealplan_create", call);
    if (r.Warnings.empty()) state.SkipWithError("slot was not found");
  }
}
BENCHMARK(BM_MealplanCreateIntoTakenSlot)->Unit(benchmark::kMillisecond);

void BM_RecipesSearch(benchmark::State& state) {
  HouseholdStore household;
  auto ctx = Context::Background();
  auto call = args(R"({"query":"Kartoffelauflauf für die Familie"})");
  for (auto _ : state) {
    auto r = household.registry().Execute(ctx, "recipes_search", call);
    // Only success is checked, not whether any recipe matched.
    if (!r.Success) state.SkipWithError("search failed");
  }
}
BENCHMARK(BM_RecipesSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane
