// The document pipeline: upload (extract, store, index), delete, search, re-index, and the
// start-up indexing of documents without chunks. Every path into the index goes through
// indexDocument: chunk the text, embed the chunks in batches, replace the document's chunks in
// the index, record the chunk count on the stored document.
//
// The HTTP handlers only wire these functions: each answer is a Reply (a JSON body or a status
// with a plain-text message), never an HTTP type.
//
// Ownership: DocumentPipeline holds references to the store, the index and the trace logger
// (all owned by the application and outliving it), and copies of the callbacks.
// Thread-safety: every method may run on many threads at once; the store and the index each
// lock only their own step, never both together and never during an embedding request. The
// callbacks are called on the caller's thread and must themselves be thread-safe. Set the
// hook with setAfterIndexedUpload before the pipeline is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/embedding.h"
#include "core/error.h"
#include "core/json.h"
#include "core/reply.h"
#include "rag/index.h"
#include "store/records.h"
#include "store/store.h"
#include "trace/logger.h"

namespace orvane::rag {

// The name of the embedding model in use, for the trace (the LLM client's status).
using ModelNameFn = std::function<std::string()>;
// Starts a task-scout run in the background with the given context and reason. Must return
// at once: the upload's answer waits for it.
using ScoutStarter = std::function<void(const Context& background, const std::string& reason)>;

inline constexpr size_t kMaxUploadBytes = 41943040;  // 40 MiB
inline constexpr size_t kMaxStoredText = 1000000;
inline constexpr std::string_view kCutMark = "\n[gekürzt]";
inline constexpr size_t kEmbedBatchSize = 16;
inline constexpr std::chrono::seconds kUploadIndexTimeout{150};
inline constexpr std::chrono::seconds kSearchEmbedTimeout{60};
inline constexpr std::chrono::seconds kReindexTimeout{300};
inline constexpr std::chrono::seconds kStartupReindexDelay{2};
inline constexpr std::chrono::seconds kStartupReindexTimeout{120};
inline constexpr int kMaxSearchLimit = 20;
inline constexpr std::string_view kNoIndexableText = "Dokument enthält keinen indexierbaren Text";

// The body of a search request.
struct RagSearchRequest {
  std::string Query;
  std::int64_t Limit = 0;
};

constexpr auto jsonFields(const RagSearchRequest*) {
  using json::field;
  return std::make_tuple(field("query", &RagSearchRequest::Query),
                         field("limit", &RagSearchRequest::Limit));
}

class DocumentPipeline {
 public:
  // debug may be null (no trace); model_name may be empty.
  DocumentPipeline(Store& db, Index& index, tracing::Logger* debug, EmbedFunction embed,
                   ModelNameFn model_name);

  // Called after an upload whose indexing succeeded, with a background context carrying the
  // request's trace id and the reason "document-upload". Unset: nothing is started.
  void setAfterIndexedUpload(ScoutStarter start_scout) { start_scout_ = std::move(start_scout); }

  // Chunks, embeds and indexes one document and records its chunk count and indexing time in
  // the store. Errors (the index and the store then stay as they were, except for a failed
  // save): kNoIndexableText, the embedding error, the index's and the store's file errors.
  // Uses ctx's trace id, or a fresh "ragindex" one.
  Result<void> indexDocument(const Context& ctx, const Document& doc) const;

  // An uploaded file, after the multipart parse (bytes beyond kMaxUploadBytes are ignored;
  // content_type is the part's header, empty if none). Stores the document first in the list,
  // then indexes it within kUploadIndexTimeout. Answers 200 {"document", "indexed",
  // "indexError"} also when indexing failed; 422 when extraction failed; 500 on a store error.
  Reply upload(const Context& ctx, const std::string& file_name, const std::string& content_type,
               std::string_view data) const;

  // Removes the document record and its chunks. 200 {"ok": true}, also for an unknown id;
  // 500 on a store error. An index error is ignored.
  Reply deleteDocument(const std::string& id) const;

  // 200 {"hits": [...]}; 400 "Query fehlt" for a blank query; 502 when embedding the query
  // (within kSearchEmbedTimeout) fails. A limit outside 1..20 means 6.
  Reply search(const Context& ctx, const RagSearchRequest& request) const;

  // Re-indexes every stored document, newest first, within one kReindexTimeout deadline.
  // 200 {"indexed": count, "errors": ["<name>: <error>", ...], "chunks": count}.
  Reply reindex(const Context& ctx) const;

  // Keeps every change of the index and of the chunk counts it records out until the lock
  // goes: the index file and the state file then form a consistent pair (a backup reads both,
  // a restore replaces both). Changes that are under way finish first.
  std::unique_lock<std::shared_mutex> excludeIndexChanges() const {
    return std::unique_lock(pair_mu_);
  }

  // Waits `delay`, then indexes every stored document that has no chunk in the index, each
  // within kStartupReindexTimeout; failures are logged. Blocks: run it on its own thread.
  void reindexMissing(std::chrono::nanoseconds delay = kStartupReindexDelay) const;

 private:
  Result<std::vector<std::vector<float>>> embedTexts(const Context& ctx,
                                                     const std::vector<std::string>& texts) const;

  Store& db_;
  Index& index_;
  tracing::Logger* const debug_;
  const EmbedFunction embed_;
  const ModelNameFn model_name_;
  ScoutStarter start_scout_;
  // Shared by every change that writes the index together with the store (chunks and their
  // recorded count, a deletion); exclusive while a backup reads or a restore replaces the two.
  mutable std::shared_mutex pair_mu_;
};

// The first kMaxStoredText bytes of text followed by kCutMark when it is longer; the cut moves
// back to the start of a UTF-8 sequence so that no character is split.
std::string cutStoredText(std::string text);

}  // namespace orvane::rag
