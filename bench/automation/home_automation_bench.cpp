// One home-automation run over a realistic household (a year of use by a family of four) in a
// real state file: three store updates, each rewriting and syncing the file, with and without
// the debug trace (which records the relevant lists before and after the run, through the
// encodings kept from run to run).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "automation/home_automation.h"
#include "bench/household_fixture.h"
#include "core/timeutil.h"

namespace orvane {
namespace {

struct Household {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<tracing::Logger> log;
  FixedClock clock{std::chrono::time_point_cast<Clock::TimePoint::duration>(
      parseRFC3339("2026-03-10T12:00:00+01:00")->instant)};
  Zone zone = *loadZone("Europe/Berlin");
  AutomationTraceLists trace_lists;  // kept between runs, as the server keeps them

  explicit Household(bool traced) {
    dir = std::filesystem::temp_directory_path() /
          (traced ? "orvane-automation-bench-traced" : "orvane-automation-bench");
    std::filesystem::remove_all(dir);
    store = std::move(*Store::Open((dir / "store.json").string()));
    (void)store->Update([](State& s) {
      s = bench::makeHouseholdFixture();
      return ok();
    });
    if (traced) {
      tracing::Config cfg;
      cfg.Enabled = true;
      cfg.Dir = (dir / "debug").string();
      log = std::move(*tracing::Logger::New(cfg));
    }
  }
  ~Household() { std::filesystem::remove_all(dir); }
  AutomationDeps deps() { return {*store, log.get(), zone, clock, &trace_lists}; }
};

void BM_RunHomeAutomations(benchmark::State& state) {
  Household home(state.range(0) != 0);
  AutomationCounts first = runHomeAutomations(home.deps(), Context::Background(), "startup");
  state.counters["first_run_changes"] =
      static_cast<double>(first.groceries + first.reminders + first.kanban);
  state.counters["state_bytes"] =
      static_cast<double>(std::filesystem::file_size(home.dir / "store.json"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(runHomeAutomations(home.deps(), Context::Background(), "interval"));
  }
}
BENCHMARK(BM_RunHomeAutomations)->ArgName("traced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first run over the fixture, which creates, changes and removes managed records.
void BM_FirstRunHomeAutomations(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Household home(false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(runHomeAutomations(home.deps(), Context::Background(), "startup"));
  }
}
BENCHMARK(BM_FirstRunHomeAutomations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
