// The reminder scheduler over a year of household data (the fixture's 150 reminders and 450
// more spread over the coming year) in a real state file:
// - the pass a change to the reminder list causes (read the list, nothing due, the next time);
// - one change end to end: a reminder saved through the store, the publish listener waking
//   the scheduler's thread, its pass done;
// - the process's CPU time while the scheduler waits for a reminder hours away, per hour.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "bench/household_fixture.h"
#include "reminders/scheduler.h"
#include "store/store.h"

namespace orvane {
namespace {

struct Household {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;

  Household() {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("orvane-reminders-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    store = std::move(*Store::Open((dir / "store.json").string()));
    const auto now = std::chrono::system_clock::now();
    (void)store->Update([&](State& s) {
      s = bench::makeHouseholdFixture();
      // The fixture's reminders have fired already; the new ones lie between 2 hours and a
      // year ahead.
      for (auto& r : s.Reminders) r.NotifiedAt = "2026-01-05T09:00:00+01:00";
      for (int i = 0; i < 450; ++i) {
        Reminder r;
        r.ID = fmt::format("rem_bench{:04}", i);
        r.Title = fmt::format("Erinnerung {}", i);
        r.At = formatRFC3339Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            now + std::chrono::hours(2) + std::chrono::hours(19) * i));
        r.CreatedAt = "2026-01-05T09:00:00+01:00";
        s.Reminders.push_back(std::move(r));
      }
      return ok();
    });
  }
  ~Household() { std::filesystem::remove_all(dir); }
};

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_SchedulerPass(benchmark::State& state) {
  Household home;
  ReminderScheduler scheduler(*home.store, Clock::System(), nullptr, nullptr);
  state.counters["reminders"] = static_cast<double>(home.store->Snapshot()->Reminders.size());
  for (auto _ : state) benchmark::DoNotOptimize(scheduler.RunOnce());
}
BENCHMARK(BM_SchedulerPass)->Unit(benchmark::kMicrosecond);

void BM_ReminderListChange(benchmark::State& state) {
  Household home;
  ReminderScheduler scheduler(*home.store, Clock::System(), nullptr, nullptr);
  home.store->AddPublishListener([&](const StateChange&) { scheduler.Wake(); });
  scheduler.Start();
  int n = 0;
  for (auto _ : state) {
    const auto before = scheduler.passes();
    (void)home.store->Update([&](State& s) {
      s.Reminders.back().Notes = fmt::format("Notiz {}", ++n);
      return ok();
    });
    while (scheduler.passes() == before) std::this_thread::yield();
  }
  scheduler.Stop();
}
BENCHMARK(BM_ReminderListChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits two seconds with the scheduler idle; the CPU the process spent meanwhile, scaled to an
// hour, and the passes it made (one: the first look at start).
void BM_IdleSchedulerCpuPerHour(benchmark::State& state) {
  Household home;
  ReminderScheduler scheduler(*home.store, Clock::System(), nullptr, nullptr);
  scheduler.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first pass is done
  const auto passes = scheduler.passes();
  double cpu = 0;
  const double idle_seconds = 2.0;
  for (auto _ : state) {
    const double start = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    cpu = processCpuSeconds() - start;
  }
  state.counters["cpu_ms_per_hour"] = cpu / idle_seconds * 3600.0 * 1000.0;
  state.counters["idle_passes"] = static_cast<double>(scheduler.passes() - passes);
  scheduler.Stop();
}
BENCHMARK(BM_IdleSchedulerCpuPerHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace orvane
