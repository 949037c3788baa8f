// The store on the realistic household fixture: encoding the state, Snapshot, and Update with
// its durable save, each set against a baseline in the same run:
// - Update against the durable replace alone (write, fsync, rename, directory fsync of the same
//   bytes with plain POSIX calls): the store's own overhead on top of the disk;
// - Snapshot against one encode of the state;
// - the encode of a save (kept encodings of the unchanged records) against a fresh one, on the
//   fixture and on the fixture grown by a burst of new tasks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/household_fixture.h"
#include "store/state_encoder.h"
#include "store/store.h"

namespace orvane {
namespace {

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

const State& fixture() {
  static const State state = bench::makeHouseholdFixture();
  return state;
}

void BM_EncodeState(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out = encodeState(fixture());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["state_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond);

// The fixture after a burst of new tasks, each with its card (what the write-path load leaves
// after a few seconds): arg 0 the number of new tasks.
State grownFixture(int new_tasks) {
  State state = fixture();
  std::vector<Task> fresh;
  for (int i = 0; i < new_tasks; ++i) {
    Task t;
    t.ID = "task_20261221_" + std::to_string(100000 + i);
    t.Title = "Last " + std::to_string(i) + " 123456789";
    t.Status = "open";
    t.Priority = "normal";
    t.CreatedAt = t.UpdatedAt = "2026-12-21T17:00:00+00:00";
    KanbanCard c;
    c.ID = "card_ai_20261221_" + std::to_string(100000 + i);
    c.Title = t.Title;
    c.Column = "next";
    c.Priority = "normal";
    c.TaskID = t.ID;
    c.Source = "task-sync";
    c.AIManaged = true;
    c.Confidence = 0.9;
    c.CreatedAt = c.UpdatedAt = t.CreatedAt;
    state.Kanban.push_back(std::move(c));
    fresh.push_back(std::move(t));
  }
  state.Tasks.insert(state.Tasks.begin(), fresh.rbegin(), fresh.rend());  // newest first
  return state;
}

// One fresh encode of the state and the encode of a save (kept encodings of every record but
// the one task that changed), on the fixture and on the grown fixture.
void BM_EncodeGrownState(benchmark::State& st) {
  State state = grownFixture(static_cast<int>(st.range(0)));
  std::string out;
  for (auto _ : st) {
    out = encodeState(state);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(out.size()) * st.iterations());
  st.counters["state_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeGrownState)->ArgName("new_tasks")->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_EncodeStateKept(benchmark::State& st) {
  State state = grownFixture(static_cast<int>(st.range(0)));
  StateEncoder encoder;
  std::string out;
  encoder.encode(state, out);
  int n = 0;
  for (auto _ : st) {
    state.Tasks[state.Tasks.size() / 2].Notes = std::to_string(++n);
    encoder.encode(state, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(out.size()) * st.iterations());
  st.counters["reused"] = static_cast<double>(encoder.reused());
}
BENCHMARK(BM_EncodeStateKept)
    ->ArgName("new_tasks")
    ->Arg(0)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond);

// Snapshot on the fixture with arg 0 more documents of 200 KB text each (a household that keeps
// its manuals and letters).
void BM_Snapshot(benchmark::State& st) {
  std::string dir = tempDir();
  auto store = *Store::Open(dir + "/store.json");
  const auto documents = static_cast<int>(st.range(0));
  (void)store->Update([&](State& s) {
    s = fixture();
    for (int i = 0; i < documents; ++i) {
      Document d;
      d.ID = "doc_big_" + std::to_string(i);
      d.Name = "Handbuch " + std::to_string(i) + ".pdf";
      d.Mime = "application/pdf";
      d.Text = std::string(200 * 1024, static_cast<char>('a' + i % 26));
      d.ChunkCount = 200;
      d.CreatedAt = "2026-03-01T10:00:00+01:00";
      s.Documents.push_back(std::move(d));
    }
    return ok();
  });
  for (auto _ : st) {
    auto snapshot = store->Snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Snapshot)->ArgName("big_documents")->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);

// The durable replace with plain POSIX calls, of the bytes the store would write.
void BM_DurableReplaceBaseline(benchmark::State& st) {
  std::string dir = tempDir();
  std::string path = dir + "/store.json";
  std::string tmp = path + ".tmp";
  std::string bytes = encodeState(fixture());
  for (auto _ : st) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DurableReplaceBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateWithSave(benchmark::State& st) {
  std::string dir = tempDir();
  auto store = *Store::Open(dir + "/store.json");
  (void)store->Update([](State& s) {
    s = fixture();
    return ok();
  });
  int n = 0;
  for (auto _ : st) {
    auto saved = store->Update([&](State& s) {
      s.Groceries[0].Quantity = std::to_string(++n);
      return ok();
    });
    if (!saved) st.SkipWithError(saved.error().message.c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateWithSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
