/*
 * Keeps chunk records in entries_ and their floats in values_, tied together by each entry's
 * offset and dimension. Changes go through removeLocked and appendLocked, which keep both arrays
 * in the same order without gaps, and saveLocked then joins the cached JSON of the entries into
 * the file. Search widens the query to double once and scores each chunk of matching length with
 * the dot kernel picked at first use.
 */
#include "rag/index.h"

#include <sys/stat.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/files.h"
#include "rag/index_file.h"

namespace orvane::rag {

namespace {

// True for an empty vector, so a chunk without an embedding is accepted and stored; Search passes
// over it.
bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Summed in double because the square of a float above about 1.8e19 no longer fits in a float.
double euclideanNorm(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum);
}

}  // namespace

namespace {

// Four independent sums, so the loop keeps pace with memory instead of waiting on one chain of
// additions. Products of floats are exact in double precision.
double dotPortable(const double* query, const float* values, size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += query[i] * static_cast<double>(values[i]);
    s1 += query[i + 1] * static_cast<double>(values[i + 1]);
    s2 += query[i + 2] * static_cast<double>(values[i + 2]);
    s3 += query[i + 3] * static_cast<double>(values[i + 3]);
  }
  // The grouping of the sums differs from kernel to kernel, so their results may differ in the
  // last bits. The loop below adds the zero to three values left over.
  double dot = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) dot += query[i] * static_cast<double>(values[i]);
  return dot;
}

// Floats between the values being multiplied and those being prefetched.
[[maybe_unused]] constexpr size_t kPrefetchAhead = 1024;

#if defined(__x86_64__)

// The same with AVX2: four doubles per instruction, one conversion and one fused multiply-add
// per four values, and eight sums in flight to cover the latency of the multiply-add.
__attribute__((target("avx2,fma"))) double dotAvx2(const double* query, const float* values,
                                                   size_t n) {
// Loads are unaligned because a chunk may start at any float of values_, depending on the lengths
// before it.
#define ORVANE_DOT_STEP(sum, at)                       \
  sum = _mm256_fmadd_pd(_mm256_loadu_pd(query + (at)), \
                        _mm256_cvtps_pd(_mm_loadu_ps(values + (at))), sum)
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Asks for the memory a few kilobytes ahead (into the next chunk near the end: the chunks
    // lie back to back) so that the loads below rarely wait. A prefetch never faults.
    const std::uintptr_t ahead =
        reinterpret_cast<std::uintptr_t>(values + i) + kPrefetchAhead * sizeof(float);
    // One round reads 32 floats, which is 128 bytes or two cache lines of 64, hence two
    // prefetches. They aim 1024 floats, or 4096 bytes, ahead.
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
    ORVANE_DOT_STEP(s0, i);
    ORVANE_DOT_STEP(s1, i + 4);
    ORVANE_DOT_STEP(s2, i + 8);
    ORVANE_DOT_STEP(s3, i + 12);
    ORVANE_DOT_STEP(s4, i + 16);
    ORVANE_DOT_STEP(s5, i + 20);
    ORVANE_DOT_STEP(s6, i + 24);
    ORVANE_DOT_STEP(s7, i + 28);
  }
  // For n = 1003 the main loop covers 992 values, this one 8 more and the scalar loop the last 3.
  for (; i + 4 <= n; i += 4) ORVANE_DOT_STEP(s0, i);
#undef ORVANE_DOT_STEP
  __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)),
                              _mm256_add_pd(_mm256_add_pd(s4, s5), _mm256_add_pd(s6, s7)));
  // The aligned store below faults on an address that is not a multiple of 32.
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  double dot = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) dot += query[i] * static_cast<double>(values[i]);
  return dot;
}

#elif defined(__aarch64__)

// The same with NEON, which every 64-bit ARM processor has: two doubles per register, so four
// floats widen into two registers; eight sums in flight cover the multiply-add's latency.
double dotNeon(const double* query, const float* values, size_t n) {
  float64x2_t s0 = vdupq_n_f64(0), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  // Widens four floats at once: the lower two go into lo, the upper two into hi, matching
  // query[at] to query[at + 3].
  auto step = [&](float64x2_t& lo, float64x2_t& hi, size_t at) {
    float32x4_t v = vld1q_f32(values + at);
    lo = vfmaq_f64(lo, vld1q_f64(query + at), vcvt_f64_f32(vget_low_f32(v)));
    hi = vfmaq_f64(hi, vld1q_f64(query + at + 2), vcvt_high_f64_f32(v));
  };
  size_t i = 0;
  // Sixteen floats are 64 bytes, so one prefetch per round is enough here.
  for (; i + 16 <= n; i += 16) {
    // As above: a few kilobytes ahead, through an integer so that no pointer points past the end.
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(values + i) +
                                                     kPrefetchAhead * sizeof(float)));
    step(s0, s1, i);
    step(s2, s3, i + 4);
    step(s4, s5, i + 8);
    step(s6, s7, i + 12);
  }
  for (; i + 4 <= n; i += 4) step(s0, s1, i);
  float64x2_t sum = vaddq_f64(vaddq_f64(vaddq_f64(s0, s1), vaddq_f64(s2, s3)),
                              vaddq_f64(vaddq_f64(s4, s5), vaddq_f64(s6, s7)));
  double dot = vaddvq_f64(sum);
  for (; i < n; ++i) dot += query[i] * static_cast<double>(values[i]);
  return dot;
}

#endif

std::vector<DotKernel> usableKernels() {
  std::vector<DotKernel> kernels;
#if defined(__x86_64__)
  __builtin_cpu_init();
  // Both features are checked because dotAvx2 uses instructions of each; running it without one of
  // them would end in an illegal instruction.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernels.push_back({"avx2", dotAvx2});
  }
#elif defined(__aarch64__)
  kernels.push_back({"neon", dotNeon});
#endif
  // Added unconditionally, so the list has a front() on every processor.
  kernels.push_back({"portable", dotPortable});
  return kernels;
}

}  // namespace

std::span<const DotKernel> dotKernels() {
  // Built once, on first use, and kept until exit, so the returned span stays valid.
  // Initialisation of a function's static is thread-safe.
  static const std::vector<DotKernel> kernels = usableKernels();
  return kernels;
}

double dotProduct(const double* query, const float* values, size_t n) {
  static const auto kernel = dotKernels().front().dot;
  return kernel(query, values, n);
}

double dotProduct(const float* a, const float* b, size_t n) {
  // Allocates a widened copy of a on every call. Search avoids that cost by widening its query
  // once and calling the other overload.
  std::vector<double> wide(a, a + n);
  return dotProduct(wide.data(), b, n);
}

Result<std::unique_ptr<Index>> Index::New(const std::string& path) {
  std::unique_ptr<Index> index(new Index(path));
  if (auto made = makeDirectories(std::filesystem::path(path).parent_path().string()); !made) {
    return std::unexpected(made.error());
  }
  removeLeftoverTemp(path);
  auto content = readFile(path);
  if (!content) {
    // Only a missing file may lead to a fresh save. Doing the same after another read error could
    // overwrite an existing index with "[]".
    if (content.error().code != kErrorFileNotFound) return std::unexpected(content.error());
    if (auto saved = index->saveLocked(); !saved) return std::unexpected(saved.error());
    return index;
  }
  // Empty text is not valid JSON, so it must not reach the decoder. The file stays empty until the
  // next save.
  if (content->empty()) return index;
  auto decoded = decodeIndexFile(*content);
  if (!decoded) return fail("rag index " + path + ": " + decoded.error().message);
  std::vector<Chunk> chunks = std::move(*decoded);
  // Lets go of the file's text before the arrays are filled, so that both need not be in memory at
  // once.
  content->clear();
  content->shrink_to_fit();
  size_t values = 0;
  for (const auto& c : chunks) values += c.Embedding.size();
  index->values_.reserve(values);
  index->entries_.reserve(chunks.size());
  for (auto& c : chunks) {
    // Moved into a local so that each chunk's floats are freed at the end of its round, once they
    // are copied into values_.
    std::vector<float> embedding = std::move(c.Embedding);
    index->appendLocked(std::move(c.ID), std::move(c.DocumentID), std::move(c.Name),
                        std::move(c.Text), embedding);
  }
  return index;
}

// Needs mu_ held exclusively, except in New, where nobody else can reach the index yet. The
// embedding must not point into values_, since the insertion may reallocate it. The entry's
// encoded form stays empty here.
void Index::appendLocked(std::string id, std::string document_id, std::string name,
                         std::string text, std::span<const float> embedding) {
  Entry e;
  e.id = std::move(id);
  e.document_id = std::move(document_id);
  e.name = std::move(name);
  e.text = std::move(text);
  // Taken before the insertion, while the size is still the position of the first new float.
  e.offset = values_.size();
  e.dimension = static_cast<std::uint32_t>(embedding.size());
  e.norm = euclideanNorm(embedding);
  values_.insert(values_.end(), embedding.begin(), embedding.end());
  entries_.push_back(std::move(e));
  count_.store(entries_.size(), std::memory_order_release);
}

// Closes the gaps in one pass, relying on entries_ being in the order of their offsets. With three
// chunks of 3 floats at offsets 0, 3 and 6, removing the middle one moves the last to offset 3.
// Kept entries take their encoded form along, so a later save need not convert their numbers
// again. mu_ must be held exclusively.
void Index::removeLocked(const std::string& documentID) {
  size_t kept = 0;
  size_t write_offset = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.document_id == documentID) continue;
    if (e.offset != write_offset) {
      // memmove, not memcpy: source and target overlap when the chunk is longer than the gap
      // before it.
      std::memmove(values_.data() + write_offset, values_.data() + e.offset,
                   e.dimension * sizeof(float));
      e.offset = write_offset;
    }
    write_offset += e.dimension;
    // The test avoids moving an entry onto itself, which could leave its strings in an unspecified
    // state.
    if (kept != i) entries_[kept] = std::move(e);
    ++kept;
  }
  entries_.resize(kept);
  values_.resize(write_offset);
  count_.store(entries_.size(), std::memory_order_release);
}

Result<void> Index::ReplaceDocument(const std::string& documentID, const std::string& name,
                                    const std::vector<std::string>& texts,
                                    const std::vector<std::vector<float>>& vectors) {
  // All checks come before the lock and the removal, so a refused call leaves the old chunks in
  // place.
  if (texts.size() != vectors.size()) return fail("chunk/vector count mismatch");
  // JSON has no form for NaN or infinity: such a vector could never be saved, and every later
  // save of the index would fail with it.
  for (const auto& v : vectors) {
    if (!allFinite(v)) return fail("embedding contains a value that is not a finite number");
  }
  std::unique_lock lock(mu_);
  removeLocked(documentID);
  for (size_t i = 0; i < texts.size(); ++i) {
    appendLocked(documentID + "#" + std::to_string(i), documentID, name, texts[i], vectors[i]);
    // Must follow appendLocked, because encodeEntry reads the floats from values_ at the new
    // entry's offset.
    entries_.back().encoded = encodeEntry(entries_.back());
  }
  return saveLocked();
}

Result<void> Index::DeleteDocument(const std::string& documentID) {
  std::unique_lock lock(mu_);
  removeLocked(documentID);
  return saveLocked();
}

Result<void> Index::Install(std::vector<Chunk> chunks) {
  size_t values = 0;
  for (const auto& c : chunks) {
    // Every vector is checked before anything is cleared, since the old contents could not be
    // brought back afterwards.
    if (!allFinite(c.Embedding))
      return fail("embedding contains a value that is not a finite number");
    values += c.Embedding.size();
  }
  std::unique_lock lock(mu_);
  entries_.clear();
  values_.clear();
  values_.reserve(values);
  entries_.reserve(chunks.size());
  for (auto& c : chunks) {
    std::vector<float> embedding = std::move(c.Embedding);
    appendLocked(std::move(c.ID), std::move(c.DocumentID), std::move(c.Name), std::move(c.Text),
                 embedding);
  }
  // Needed for an empty list: clear() does not touch count_, and appendLocked, which updates it,
  // then never runs.
  count_.store(entries_.size(), std::memory_order_release);
  return ok();
}

bool Index::HasDocument(const std::string& documentID) const {
  std::shared_lock lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.document_id == documentID; });
}

// Does not wait for a running save, so it may also see a count from the middle of a replacement,
// after the old chunks are gone and before all new ones are in.
size_t Index::Count() const { return count_.load(std::memory_order_acquire); }

std::vector<Hit> Index::Search(std::span<const float> query, int k) const {
  if (k < 1) k = kDefaultSearchLimit;
  const double query_norm = euclideanNorm(query);
  // Done before the lock is taken, so a waiting writer is not held up by it.
  const std::vector<double> wide_query(query.begin(), query.end());
  struct Scored {
    double score;
    size_t entry;
  };
  std::vector<Scored> scored;
  std::shared_lock lock(mu_);
  scored.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // An empty query matches no chunk and gives an empty list.
    if (e.dimension == 0 || e.dimension != query.size()) continue;
    double score = 0;
    // Guards against 0 / 0. For query (3, 4) and chunk (4, 3) the score is 24 / (5 * 5) = 0.96.
    if (query_norm != 0 && e.norm != 0) {
      score = dotProduct(wide_query.data(), values_.data() + e.offset, e.dimension) /
              (query_norm * e.norm);
    }
    // A query holding NaN would give NaN scores, which have no order; they rank last.
    if (std::isnan(score)) score = -INFINITY;
    scored.push_back({score, i});
  }
  size_t keep = std::min(scored.size(), static_cast<size_t>(k));
  // Orders only the first keep places, which is cheaper than a full sort when k is small. Chunks
  // with equal scores come in no fixed order.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                    scored.end(),
                    [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<Hit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Entry& e = entries_[scored[i].entry];
    // Strings are copied for the kept hits only, and while the lock is held, because a writer may
    // move or drop the entries once it is released.
    hits.push_back(Hit{e.document_id, e.name, e.text, scored[i].score});
  }
  return hits;
}

std::vector<Chunk> Index::Chunks() const {
  std::shared_lock lock(mu_);
  std::vector<Chunk> chunks;
  chunks.reserve(entries_.size());
  for (const Entry& e : entries_) {
    const float* v = values_.data() + e.offset;
    chunks.push_back(
        Chunk{e.id, e.document_id, e.name, e.text, std::vector<float>(v, v + e.dimension)});
  }
  return chunks;
}

std::string Index::encodeEntry(const Entry& e) const {
  // Written by hand rather than through json::Writer: the layout is fixed, and most of the file
  // is numbers, which then cost one conversion each and nothing else.
  std::string out;
  // An estimate that spares regrowth, not a limit: 768 values reserve 15360 bytes, plus the text
  // and 128 for the keys and other strings.
  out.reserve(e.dimension * 20 + e.text.size() + 128);
  out += R"({"id":)";
  json::appendString(out, e.id);
  out += R"(,"documentId":)";
  json::appendString(out, e.document_id);
  out += R"(,"name":)";
  json::appendString(out, e.name);
  out += R"(,"text":)";
  json::appendString(out, e.text);
  out += R"(,"embedding":[)";
  // Each float as its 64-bit value in the shortest form that reads back to it.
  for (size_t i = 0; i < e.dimension; ++i) {
    if (i > 0) out += ',';
    json::appendFloat(out, static_cast<double>(values_[e.offset + i]));
  }
  out += "]}";
  return out;
}

// Cached encodings stay valid because an entry's strings and floats do not change after it is
// added; only its offset moves, and that is not written. After New or Install the first save has
// to encode every chunk.
Result<void> Index::saveLocked() {
  std::vector<std::string_view> pieces;
  // Three chunks give seven pieces: two brackets, three chunks and two commas.
  pieces.reserve(entries_.size() * 2 + 1);
  pieces.push_back("[");
  for (size_t c = 0; c < entries_.size(); ++c) {
    Entry& e = entries_[c];
    if (e.encoded.empty()) e.encoded = encodeEntry(e);
    if (c > 0) pieces.push_back(",");
    // A view, not a copy: it holds until the write below ends, as entries_ is not resized in
    // between.
    pieces.push_back(e.encoded);
  }
  pieces.push_back("]");
  return writeFileDurably(path_, pieces);
}

}  // namespace orvane::rag
