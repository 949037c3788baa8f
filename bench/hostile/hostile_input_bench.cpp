// The bounded-work fixes against the inputs that probing found: a PDF of 100,000 pages, a
// request body of 160,000 keys, and speech of 240 KB of text. Each runs beside the unbounded
// form it replaced, so one run shows both; peak memory is the process's (and its children's)
// high-water mark, so run one benchmark per process for clean memory figures:
//   hostile_input_bench --benchmark_filter=Pdf/Unbounded
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "core/json.h"
#include "documents/extract.h"
#include "store/records.h"
#include "support/pdf.h"
#include "voice/pipeline.h"

namespace orvane {
namespace {

void reportPeakMemory(benchmark::State& state) {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  state.counters["peak_rss_mb"] = static_cast<double>(self.ru_maxrss) / 1024.0;
  state.counters["child_peak_rss_mb"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}

const std::string& bigPdf() {
  // 100,000 pages that all show the same sixty lines (one shared content stream).
  static const std::string pdf = [] {
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i) {
      lines.push_back("Zeile " + std::to_string(i) +
                      ": Rechnung der Stadtwerke, Abschlag und Verbrauch im Vergleich zum Vorjahr");
    }
    return testing::makePdfPages(100000, lines, 10);
  }();
  return pdf;
}

void extractPdf(benchmark::State& state, size_t max_output) {
  const std::string& pdf = bigPdf();
  size_t chars = 0;
  for (auto _ : state) {
    // Ten minutes instead of the upload's two, so that the unbounded run is seen to its end.
    auto text = documents::externalExtract(
        "dick.pdf", pdf, "pdftotext",
        [](const std::string& path) {
          return std::vector<std::string>{"-layout", path, "-"};
        },
        std::chrono::minutes(10), max_output);
    if (!text)
      state.SetLabel(text.error().message.substr(0, 40));
    else
      chars = text->size();
  }
  state.counters["pdf_mb"] = static_cast<double>(pdf.size()) / 1e6;
  state.counters["text_mb"] = static_cast<double>(chars) / 1e6;
  reportPeakMemory(state);
}

void BM_Pdf_Bounded(benchmark::State& state) { extractPdf(state, documents::kMaxExternalOutput); }
void BM_Pdf_Unbounded(benchmark::State& state) {
  extractPdf(state, std::numeric_limits<size_t>::max());
}
BENCHMARK(BM_Pdf_Bounded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Pdf_Unbounded)->Unit(benchmark::kMillisecond)->Iterations(1);

const std::string& manyKeys() {
  // About 1.8 MB: a task with 160,000 members it does not have.
  static const std::string body = [] {
    std::string b = R"({"title":"Schlüsselbund")";
    for (int i = 0; i < 160000; ++i) b += ",\"k" + std::to_string(i) + "\":0";
    return b + "}";
  }();
  return body;
}

void BM_ManyKeys_Decode(benchmark::State& state) {
  for (auto _ : state) {
    Task task;
    auto decoded = json::decodeFirst(manyKeys(), task);
    if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    benchmark::DoNotOptimize(task);
  }
  state.counters["body_mb"] = static_cast<double>(manyKeys().size()) / 1e6;
}
// The library's own builder, which the decoder used before: every member is inserted through a
// linear search of the members before it.
void BM_ManyKeys_LibraryBuilder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Value::parse(manyKeys()));
}
BENCHMARK(BM_ManyKeys_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyKeys_LibraryBuilder)->Unit(benchmark::kMillisecond)->Iterations(1);

// Speech through the piper stand-in (espeak-ng) when the build has it; the endpoint refuses
// more than voice::kMaxSpeakChars before it gets here, so the 240 KB run shows what the WAV
// limit alone still costs.
void speak(benchmark::State& state, size_t chars) {
  voice::Pipeline p{
      "ffmpeg", "", "", "de", VOICE_STUBS "/piper", VOICE_STUBS "/models/piper-voice.txt"};
  std::string text;
  while (text.size() < chars)
    text += "Heute ist Altpapier dran, morgen kommt der Schornsteinfeger. ";
  text.resize(chars);
  size_t bytes = 0;
  std::string error;
  for (auto _ : state) {
    auto wav = p.Speak(Context::Background().WithTimeout(std::chrono::minutes(10)), text);
    bytes = wav ? wav->size() : 0;
    if (!wav) error = wav.error().message;
  }
  state.counters["wav_mb"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(error.substr(0, 60));
  reportPeakMemory(state);
}
void BM_Speak_AtTheTextLimit(benchmark::State& state) { speak(state, 8000); }
void BM_Speak_240KB(benchmark::State& state) { speak(state, 240000); }
BENCHMARK(BM_Speak_AtTheTextLimit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Speak_240KB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
