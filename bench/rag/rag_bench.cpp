// Search over a loaded index of 768-dimensional embeddings, compared with one pass that only sums
// the same amount of embedding memory (the floor any exhaustive scan has to pay), and ChunkText
// on a megabyte of text.
//
//   rag_bench --benchmark_min_time=0.2
// The "x_sum_pass" counter of the Search benchmarks is a search's time divided by the sum pass's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "core/files.h"
#include "rag/chunking.h"
#include "rag/index.h"

namespace orvane::rag {
namespace {

namespace fs = std::filesystem;
constexpr size_t kDimension = 768;

struct LoadedIndex {
  std::unique_ptr<Index> index;
  std::vector<float> values;  // the same embeddings back to back, for the sum pass
  fs::path dir;               // holds the index file; removed at exit
  ~LoadedIndex() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Writes an index file of n chunks with random unit-range values and loads it with Index::New,
// as the server does at start-up. Kept for the whole run.
LoadedIndex& loadedIndex(size_t n) {
  static std::map<size_t, LoadedIndex> cache;
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  std::string pattern = (fs::temp_directory_path() / "rag-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path file = dir / "rag.json";
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> value(-9999, 9999);
  std::string out = "[";
  for (size_t c = 0; c < n; ++c) {
    if (c > 0) out += ',';
    fmt::format_to(std::back_inserter(out),
                   R"({{"id":"doc_{0}#0","documentId":"doc_{0}","name":"dokument-{0}.pdf",)"
                   R"("text":"Abschnitt {0} über Heizung, Versicherung und Schule.","embedding":[)",
                   c);
    for (size_t i = 0; i < kDimension; ++i) {
      if (i > 0) out += ',';
      fmt::format_to(std::back_inserter(out), "{}", value(rng) / 10000.0);
    }
    out += "]}";
  }
  out += "]";
  if (!writeFileDurably(file.string(), out)) std::abort();
  auto start = std::chrono::steady_clock::now();
  auto index = Index::New(file.string());
  if (!index) std::abort();
  fmt::print(stderr, "loaded {} chunks ({} MB file) in {:.2f} s\n", n, out.size() / 1000000,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  LoadedIndex& loaded = cache[n];
  loaded.dir = dir;
  loaded.index = std::move(*index);
  loaded.values.reserve(n * kDimension);
  for (const auto& chunk : loaded.index->Chunks()) {
    loaded.values.insert(loaded.values.end(), chunk.Embedding.begin(), chunk.Embedding.end());
  }
  return loaded;
}

// Reads every float once with eight-wide sums in four independent chains: as fast as a scan
// over the memory can go, without the per-chunk work of scoring.
#if defined(__x86_64__)
#define ORVANE_SUM_PASS_TARGETS target_clones("avx2", "default"),
#else
#define ORVANE_SUM_PASS_TARGETS
#endif
__attribute__((ORVANE_SUM_PASS_TARGETS noinline)) float sumPass(const float* v, size_t n) {
  typedef float Float8 __attribute__((vector_size(32)));
  Float8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  size_t i = 0;
  auto add = [](const float* p, Float8& sum) {
    Float8 x;
    std::memcpy(&x, p, sizeof x);
    sum += x;
  };
  for (; i + 32 <= n; i += 32) {
    add(v + i, s0);
    add(v + i + 8, s1);
    add(v + i + 16, s2);
    add(v + i + 24, s3);
  }
  Float8 s = (s0 + s1) + (s2 + s3);
  float total = 0;
  for (int k = 0; k < 8; ++k) total += s[k];
  for (; i < n; ++i) total += v[i];
  return total;
}

double millisecondsOf(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Search(benchmark::State& state) {
  LoadedIndex& loaded = loadedIndex(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> query(kDimension);
  for (auto& q : query) q = normal(rng);

  for (auto _ : state) {
    auto hits = loaded.index->Search(query, 6);
    benchmark::DoNotOptimize(hits.data());
  }
  // The ratio compares medians of alternating runs, so that a change in the machine's load
  // during the run affects both sides alike.
  std::vector<double> searches, sums;
  for (int round = 0; round < 15; ++round) {
    searches.push_back(millisecondsOf([&] {
      auto hits = loaded.index->Search(query, 6);
      benchmark::DoNotOptimize(hits.data());
    }));
    sums.push_back(millisecondsOf(
        [&] { benchmark::DoNotOptimize(sumPass(loaded.values.data(), loaded.values.size())); }));
  }
  state.counters["sum_pass_ms"] = median(sums);
  state.counters["x_sum_pass"] = median(searches) / median(sums);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(loaded.values.size() * sizeof(float)));
}
BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SumPass(benchmark::State& state) {
  LoadedIndex& loaded = loadedIndex(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(sumPass(loaded.values.data(), loaded.values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(loaded.values.size() * sizeof(float)));
}
BENCHMARK(BM_SumPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Re-indexing one document of 20 chunks in a loaded index: the whole file is rewritten.
void BM_ReplaceDocument(benchmark::State& state) {
  LoadedIndex& loaded = loadedIndex(static_cast<size_t>(state.range(0)));
  std::vector<std::string> texts(20, std::string(1200, 'x'));
  std::vector<std::vector<float>> vectors(20, std::vector<float>(kDimension, 0.0123f));
  for (auto _ : state) {
    if (!loaded.index->ReplaceDocument("doc_bench", "neu.pdf", texts, vectors)) {
      state.SkipWithError("save failed");
    }
  }
  (void)loaded.index->DeleteDocument("doc_bench");
}
BENCHMARK(BM_ReplaceDocument)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A save of the whole index (DeleteDocument of an id it does not hold rewrites the file) set
// against a durable write of the same bytes with plain POSIX calls, alternating, in one run.
// The first save after loading is left out: it is the one that encodes the loaded chunks.
// "x_durable_write" is the median save divided by the median durable write.
void BM_IndexSave(benchmark::State& state) {
  LoadedIndex& loaded = loadedIndex(static_cast<size_t>(state.range(0)));
  if (!loaded.index->DeleteDocument("doc_none")) state.SkipWithError("save failed");
  const std::string bytes = readFile(loaded.index->path()).value();
  const std::string copy = (loaded.dir / "copy.json").string();
  auto durableWrite = [&] {
    std::string tmp = copy + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), copy.c_str());
    int dfd = ::open(loaded.dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  };
  std::vector<double> saves, writes;
  for (auto _ : state) {
    saves.push_back(millisecondsOf([&] {
      if (!loaded.index->DeleteDocument("doc_none")) state.SkipWithError("save failed");
    }));
    writes.push_back(millisecondsOf(durableWrite));
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["save_ms"] = median(saves);
  state.counters["durable_write_ms"] = median(writes);
  state.counters["x_durable_write"] = median(saves) / median(writes);
}
BENCHMARK(BM_IndexSave)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();

void BM_ChunkText(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 1000000; ++i) {
    text +=
        fmt::format("Die Wartung der Heizung im Keller ist für den {}. März geplant", i % 28 + 1);
    text += i % 9 == 0 ? ".\n\n" : (i % 4 == 0 ? "! " : ", und ");
  }
  text.resize(1000000);
  size_t chunks = 0;
  for (auto _ : state) {
    auto out = ChunkText(text, kChunkSize, kChunkOverlap);
    chunks = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ChunkText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::rag

BENCHMARK_MAIN();
