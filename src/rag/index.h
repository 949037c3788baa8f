// The vector index: every chunk of every document with its embedding, held in memory, searched
// by cosine similarity and persisted whole as one compact JSON array ("rag.json").
//
// Embeddings are computed by the caller and handed in. They are kept back to back in one float
// array with their norms computed on insertion, so a search is one linear pass over contiguous
// memory. Vectors of different lengths may coexist (after a change of embedding model); a search
// skips those whose length differs from the query's.
//
// Ownership: one Index per process, created at start-up by New and alive until exit.
// Memory: besides its floats, each chunk keeps its encoded form (about twenty bytes per value,
// five times its floats), the price of saves that cost little more than the disk write.
// Thread-safety: mu_ guards the chunk list and the file. Search, HasDocument, Count and
// Chunks take it shared; ReplaceDocument and DeleteDocument take it exclusively, including the
// file write, so searches wait while a change is saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvane::rag {

// One stored piece of a document, as the index file holds it.
struct Chunk {
  std::string ID;          // "<document id>#<position>"
  std::string DocumentID;  // the Document record it came from
  std::string Name;        // the document's name at indexing time
  std::string Text;
  std::vector<float> Embedding;
};

constexpr auto jsonFields(const Chunk*) {
  using json::field;
  return std::make_tuple(field("id", &Chunk::ID), field("documentId", &Chunk::DocumentID),
                         field("name", &Chunk::Name), field("text", &Chunk::Text),
                         field("embedding", &Chunk::Embedding));
}

// One search result.
struct Hit {
  std::string DocumentID, Name, Text;
  double Score = 0;  // cosine similarity between query and chunk
};

constexpr auto jsonFields(const Hit*) {
  using json::field;
  return std::make_tuple(field("documentId", &Hit::DocumentID), field("name", &Hit::Name),
                         field("text", &Hit::Text), field("score", &Hit::Score));
}

// Hits returned when the caller asks for fewer than one.
inline constexpr int kDefaultSearchLimit = 6;

class Index {
 public:
  // Creates the directory of `path` (0755, with parents) and loads the file. A missing file is
  // written at once as "[]"; an empty file is an empty index. Errors: directory creation, read,
  // malformed JSON or a wrong-typed member, and the first save of a missing file.
  static Result<std::unique_ptr<Index>> New(const std::string& path);

  // Removes every chunk of documentID and appends one chunk per text, texts[i] with
  // vectors[i], then rewrites the file. Errors: "chunk/vector count mismatch" or a vector with
  // a value that is not finite (the index is then unchanged); the save's error (memory then
  // keeps the new chunks).
  Result<void> ReplaceDocument(const std::string& documentID, const std::string& name,
                               const std::vector<std::string>& texts,
                               const std::vector<std::vector<float>>& vectors);

  // Removes every chunk of documentID and rewrites the file, also when none was found.
  Result<void> DeleteDocument(const std::string& documentID);

  bool HasDocument(const std::string& documentID) const;
  size_t Count() const;

  // The k best chunks by cosine similarity to query, best first (k below 1 means
  // kDefaultSearchLimit). Chunks whose embedding is empty or of another length are left out; a
  // zero vector on either side scores 0. Never fails; an empty list when nothing qualifies.
  std::vector<Hit> Search(std::span<const float> query, int k) const;

  // Takes chunks as the whole index in memory, without writing the file: for a restore that
  // has already put the matching file in place. Errors: a vector with a value that is not
  // finite (the index is then unchanged).
  Result<void> Install(std::vector<Chunk> chunks);

  // A copy of all chunks in list order.
  std::vector<Chunk> Chunks() const;

  const std::string& path() const { return path_; }

 private:
  // A chunk without its embedding, which lives in values_[offset, offset + dimension).
  struct Entry {
    std::string id, document_id, name, text;
    size_t offset = 0;
    std::uint32_t dimension = 0;
    double norm = 0;  // Euclidean length of the embedding
    // The chunk as the file holds it, made once when the chunk is added (or, for a loaded
    // chunk, at the first save), so that a save only joins the pieces: encoding the numbers
    // is what a save would otherwise spend its time on.
    std::string encoded;
  };

  explicit Index(std::string path) : path_(std::move(path)) {}
  void appendLocked(std::string id, std::string document_id, std::string name, std::string text,
                    std::span<const float> embedding);
  // Drops the chunks of documentID and compacts the embeddings of the rest.
  void removeLocked(const std::string& documentID);
  // Writes the file; encodes the chunks that have no encoding yet. mu_ held exclusive.
  Result<void> saveLocked();
  std::string encodeEntry(const Entry& e) const;

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::vector<float> values_;   // guarded by mu_
  // entries_.size(), for Count without the lock (which a save holds for its whole write).
  std::atomic<std::size_t> count_{0};
};

// The kernel of Search: Σ query[i]·values[i] over n values, in double precision, with the
// fastest kernel this processor runs (AVX2 and FMA on x86-64, NEON on 64-bit ARM, else plain
// C++).
double dotProduct(const double* query, const float* values, size_t n);
double dotProduct(const float* a, const float* b, size_t n);

// One implementation of dotProduct's sum.
struct DotKernel {
  const char* name;
  double (*dot)(const double* query, const float* values, size_t n);
};
// Every kernel this processor can run, dotProduct's first and the portable one last; tests run
// the same cases through each.
std::span<const DotKernel> dotKernels();

}  // namespace orvane::rag
