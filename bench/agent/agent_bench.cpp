// What the tool agent itself costs per tool call on a household's real state file, with the
// fake LLM server answering at once over loopback HTTP.
//
// One command is one runToolAgent: the model answers with `calls` calendar_create calls (dates
// two years ahead, so that no reminder follows and each call is exactly one durable save), then
// with text. The time spent waiting for the fake (every exchange as the client measures it) is
// taken off the command's time; the rest, divided by the number of calls, is the agent's
// overhead per call: conversation building and encoding, tool execution with its snapshot and
// save, the home rules run after each change, the commit reply. It is reported as a ratio to
// one Snapshot plus one durable save of the same state, measured in the same run
// ("ratio_to_snapshot_save"). The second argument switches the debug trace on (as in
// production) or off.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/tool_agent.h"
#include "automation/home_automation.h"
#include "bench/household_fixture.h"
#include "core/clock.h"
#include "fake-ollama/fake_ollama.h"
#include "store/store.h"

namespace orvane {
namespace {

using Steady = std::chrono::steady_clock;

class Household {
 public:
  explicit Household(bool tracing) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    db_ = std::move(*Store::Open((dir_ / "state.json").string()));
    State fixture = bench::makeHouseholdFixture();
    if (!db_->Update([&](State& s) {
          s = fixture;
          return ok();
        }))
      std::abort();
    zone_ = *loadZone("Europe/Berlin");
    if (tracing) {
      tracing::Config cfg;
      cfg.Enabled = true;
      cfg.Dir = (dir_ / "debug").string();
      log_ = std::move(*tracing::Logger::New(cfg));
    }
    // As the server does: each tool call's change runs the home rules inside itself.
    db_->SetDerivation(homeRulesHook(AutomationDeps{*db_, log_.get(), zone_, Clock::System()}));
    registry_ = newToolRegistry(ToolDeps{*db_, zone_, Clock::System()});
    fake_ = std::move(*fake::FakeOllama::Start(fake::FakeOptions{.models = {"qwen3:8b"}}));
    client_ = llm::Client::New(fake_->url(), "qwen3:8b", "auto");
    client_->SetTraceHook([this](const Context&, std::string_view stage, std::string_view,
                                 const std::optional<json::Value>&, std::string_view,
                                 std::chrono::nanoseconds elapsed) {
      if (stage == "tools.response") inFake_ += elapsed.count();
    });
    client_->ResolveModels(Context::Background());
  }

  ~Household() {
    fake_->Stop();
    registry_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  AgentDeps deps() {
    return AgentDeps{*db_,  registry_.get(), *client_, log_.get(),
                     zone_, Clock::System(), memory_,  AgentSettings{{16384, 700, 0}, 6, 3200}};
  }

  void script(int calls, int round) {
    json::Value list = json::Value::array();
    for (int i = 0; i < calls; ++i) {
      int n = (round + 1) * calls + i;
      list.push_back({{"name", "calendar_create"},
                      {"arguments",
                       {{"title", fmt::format("Besprechung {}", n)},
                        {"when",
                         {{"kind", "absolute"},
                          {"date", fmt::format("2028-{:02}-{:02}", 1 + n % 12, 1 + n % 28)},
                          {"time", fmt::format("{:02}:{:02}", 7 + n % 12, n % 60)}}}}}});
    }
    fake_->Queue(fake::Endpoint::Chat, fake::Answer::ToolCalls(list));
    fake_->Queue(fake::Endpoint::Chat, fake::Answer::Text("Erledigt."));
  }

  // One Snapshot and one durable save of the whole state (an update that changes nothing).
  std::int64_t snapshotAndSave() {
    auto t0 = Steady::now();
    const State copy = *db_->Snapshot();
    benchmark::DoNotOptimize(copy.Events.size());
    if (!db_->Update([](State&) { return ok(); })) std::abort();
    return (Steady::now() - t0).count();
  }

  std::int64_t takeFakeTime() { return inFake_.exchange(0); }
  std::size_t fileBytes() const { return std::filesystem::file_size(dir_ / "state.json"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Store> db_;
  Zone zone_ = nullptr;
  std::unique_ptr<tracing::Logger> log_;
  std::unique_ptr<toolRegistry> registry_;
  std::unique_ptr<fake::FakeOllama> fake_;
  std::unique_ptr<llm::Client> client_;
  AgentMemory memory_{Clock::System()};
  std::atomic<std::int64_t> inFake_{0};
};

void BM_AgentOverheadPerToolCall(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  Household household(state.range(1) != 0);
  AgentDeps deps = household.deps();
  // The first run of the home rules on the fixture makes its one-off changes; keep it out.
  household.script(calls, -1);
  if (runToolAgent(deps, Context::Background(), "Trag die Besprechungen ein").error) {
    state.SkipWithError("warm-up command failed");
    return;
  }
  std::int64_t overhead = 0, baseline = 0, fake = 0, rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    household.script(calls, static_cast<int>(rounds));
    household.takeFakeTime();
    state.ResumeTiming();

    auto t0 = Steady::now();
    agentRun run = runToolAgent(deps, Context::Background(), "Trag die Besprechungen ein");
    std::int64_t elapsed = (Steady::now() - t0).count();

    state.PauseTiming();
    if (run.error || run.outcome.Automations.size() != static_cast<std::size_t>(calls)) {
      state.SkipWithError("the scripted calls were not all committed");
      break;
    }
    std::int64_t inFake = household.takeFakeTime();
    fake += inFake;
    overhead += elapsed - inFake;
    baseline += household.snapshotAndSave();
    ++rounds;
    state.ResumeTiming();
  }
  if (rounds == 0) return;
  double perCall = static_cast<double>(overhead) / static_cast<double>(rounds * calls);
  double base = static_cast<double>(baseline) / static_cast<double>(rounds);
  state.counters["overhead_per_call_ms"] = perCall / 1e6;
  state.counters["snapshot_save_ms"] = base / 1e6;
  state.counters["in_fake_per_command_ms"] = static_cast<double>(fake) / rounds / 1e6;
  state.counters["ratio_to_snapshot_save"] = perCall / base;
  state.counters["file_kB"] = static_cast<double>(household.fileBytes()) / 1024.0;
}
BENCHMARK(BM_AgentOverheadPerToolCall)
    ->ArgNames({"calls", "trace"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

}  // namespace
}  // namespace orvane
