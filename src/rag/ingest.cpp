/*
 * Turns documents into searchable chunks and keeps the index in step with the document list in the
 * store. Upload and both re-index paths lead into indexDocument, which does the slow embedding
 * first without a lock and only then writes the index and the store under a shared hold of
 * pair_mu_. Deletion takes the same lock, while search only embeds the query and reads the index.
 * An indexing failure never removes a document from the store: upload reports it beside the stored
 * document, reindex collects it and reindexMissing logs it.
 */
#include "rag/ingest.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/ids.h"
#include "core/log.h"
#include "core/strings.h"
#include "documents/extract.h"
#include "documents/mime.h"
#include "rag/chunking.h"
#include "text/token_budget.h"
#include "trace/trace_functions.h"

namespace orvane::rag {

namespace {

constexpr char kComponent[] = "rag";
// These limits shorten only what goes into the trace; embedding and indexing get the full chunks.
constexpr size_t kChunkPreviews = 8;
constexpr size_t kChunkPreviewChars = 900;
constexpr size_t kBatchTextChars = 1200;
constexpr int kPreviewTokens = 700;

// The first `limit` code points followed by "…" when the text is longer.
std::string cutChars(std::string_view text, size_t limit) {
  // `pos` counts bytes and `count` code points, so the cut falls between characters.
  size_t pos = 0;
  for (size_t count = 0; count < limit; ++count) {
    if (pos >= text.size()) return std::string(text);
    size_t n = 1;
    decodeRune(text, pos, &n);
    pos += n;
  }
  // A text of exactly `limit` code points is complete and gets no ellipsis: with limit 3, "abc"
  // stays as it is and "abcd" becomes "abc…".
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

// Takes the half-open range [from, to); the caller must keep `to` within texts.size().
json::Value cutList(const std::vector<std::string>& texts, size_t from, size_t to, size_t limit) {
  json::Value out = json::Value::array();
  for (size_t i = from; i < to; ++i) out.push_back(cutChars(texts[i], limit));
  return out;
}

}  // namespace

std::string cutStoredText(std::string text) {
  if (text.size() <= kMaxStoredText) return text;
  // text[cut] is the first byte to be dropped; if it is a continuation byte, the cut would split a
  // character. For a three-byte character starting at 999999, cut moves from 1000000 to 999999 and
  // the whole character goes. Three steps are enough, as a UTF-8 sequence has at most three
  // continuation bytes.
  size_t cut = kMaxStoredText;
  // Step back over continuation bytes so that the kept part ends on a whole character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 &&
         kMaxStoredText - cut < 3) {
    --cut;
  }
  text.resize(cut);
  // The mark comes on top of the limit, so the result can be longer than kMaxStoredText.
  text += kCutMark;
  return text;
}

DocumentPipeline::DocumentPipeline(Store& db, Index& index, tracing::Logger* debug,
                                   EmbedFunction embed, ModelNameFn model_name)
    : db_(db),
      index_(index),
      debug_(debug),
      embed_(std::move(embed)),
      model_name_(std::move(model_name)) {}

Result<std::vector<std::vector<float>>> DocumentPipeline::embedTexts(
    const Context& ctx, const std::vector<std::string>& texts) const {
  // Calling an empty std::function would throw; this turns a missing client into an ordinary error
  // for indexing and search alike.
  if (!embed_) return fail("kein Embedding-Client eingerichtet");
  return embed_(ctx, texts);
}

Result<void> DocumentPipeline::indexDocument(const Context& parent, const Document& doc) const {
  const Context ctx = tracing::EnsureTrace(parent, "ragindex").first;
  const auto start = std::chrono::steady_clock::now();
  trace(debug_, ctx, kComponent, "index_input", tracing::Direction::Input,
        json::Value{{"document_id", doc.ID},
                    {"name", doc.Name},
                    {"mime", doc.Mime},
                    {"text_chars", runeCount(doc.Text)},
                    {"text_preview", trimToTokenBudget(doc.Text, kPreviewTokens)}});

  const std::vector<std::string> chunks = ChunkText(doc.Text, kChunkSize, kChunkOverlap);
  // Returns before the index is touched, so chunks from an earlier run stay in place.
  if (chunks.empty()) {
    traceErr(debug_, ctx, kComponent, "chunking",
             json::Value{{"document_id", doc.ID}, {"chunks", 0}}, kNoIndexableText, start);
    return fail(std::string(kNoIndexableText));
  }
  trace(debug_, ctx, kComponent, "chunking", tracing::Direction::Output,
        json::Value{{"chunks", chunks.size()},
                    {"chunk_previews", cutList(chunks, 0, std::min(chunks.size(), kChunkPreviews),
                                               kChunkPreviewChars)}});

  // Asked once per document, so the traces of all its batches show the same name.
  const std::string model = model_name_ ? model_name_() : std::string();
  std::vector<std::vector<float>> vectors;
  vectors.reserve(chunks.size());
  // The last batch may be shorter: 40 chunks go out as 0 to 16, 16 to 32 and 32 to 40. A failed
  // batch ends the whole run, and since vectors are only collected here, no half-embedded document
  // reaches the index.
  for (size_t from = 0; from < chunks.size(); from += kEmbedBatchSize) {
    const size_t to = std::min(from + kEmbedBatchSize, chunks.size());
    const auto batch_start = std::chrono::steady_clock::now();
    trace(debug_, ctx, kComponent, "embed_batch", tracing::Direction::Input,
          json::Value{{"from", from},
                      {"to", to},
                      {"count", to - from},
                      {"model", model},
                      {"texts", cutList(chunks, from, to, kBatchTextChars)}});
    // Copied rather than moved, because ReplaceDocument needs the chunk texts again after the
    // loop.
    std::vector<std::string> batch(chunks.begin() + static_cast<std::ptrdiff_t>(from),
                                   chunks.begin() + static_cast<std::ptrdiff_t>(to));
    auto embedded = embedTexts(ctx, batch);
    if (!embedded) {
      traceErr(debug_, ctx, kComponent, "embed_batch", json::Value{{"from", from}, {"to", to}},
               embedded.error().message, batch_start);
      return std::unexpected(embedded.error());
    }
    const size_t dimension = embedded->empty() ? 0 : embedded->front().size();
    traceTimed(
        debug_, ctx, kComponent, "embed_batch", tracing::Direction::Output,
        json::Value{
            {"from", from}, {"to", to}, {"vectors", embedded->size()}, {"dimension", dimension}},
        batch_start);
    for (auto& v : *embedded) vectors.push_back(std::move(v));
  }

  // Taken only after the last embedding request, so that a slow model can't hold up
  // excludeIndexChanges(). It is held to the end of the function, which keeps a backup from seeing
  // new chunks beside an old chunk count. Being shared, it lets other documents be indexed
  // meanwhile.
  std::shared_lock pair(pair_mu_);
  if (auto replaced = index_.ReplaceDocument(doc.ID, doc.Name, chunks, vectors); !replaced) {
    traceErr(debug_, ctx, kComponent, "persist_index", json::Value{{"document_id", doc.ID}},
             replaced.error().message, start);
    return replaced;
  }

  const std::string indexed_at = Store::Now();
  auto recorded = db_.Update([&](State& s) {
    // Looked up through a const view: only the document that changes is copied.
    const auto& documents = std::as_const(s).Documents;
    auto it = std::find_if(documents.begin(), documents.end(),
                           [&](const Document& d) { return d.ID == doc.ID; });
    // The document may have been deleted while its chunks were being embedded; the update then
    // changes no record and does not bring it back.
    if (it != documents.end()) {
      // The position is carried over as an offset because `it` comes from the const view and can't
      // be used to modify the document.
      Document& stored = s.Documents[static_cast<size_t>(it - documents.begin())];
      stored.ChunkCount = static_cast<std::int64_t>(chunks.size());
      stored.IndexedAt = indexed_at;
    }
    return ok();
  });
  if (!recorded) {
    traceErr(debug_, ctx, kComponent, "index_complete", json::Value{{"document_id", doc.ID}},
             recorded.error().message, start);
    return recorded;
  }
  traceTimed(debug_, ctx, kComponent, "index_complete", tracing::Direction::Output,
             json::Value{{"document_id", doc.ID},
                         {"chunks", chunks.size()},
                         {"vectors", vectors.size()},
                         {"dimension", vectors.empty() ? 0 : vectors.front().size()}},
             start);
  return ok();
}

// Runs extraction, storing and indexing in that order. Failures up to storing end the request with
// an error status; after that the document exists, and a failure is only reported in the body.
Reply DocumentPipeline::upload(const Context& ctx, const std::string& file_name,
                               const std::string& content_type, std::string_view data) const {
  if (data.size() > kMaxUploadBytes) data = data.substr(0, kMaxUploadBytes);
  auto extracted = documents::Extract(ctx, file_name, data);
  // A client that went away during the conversion gets nothing stored in its name.
  if (ctx.Cancelled()) return Reply::error(499, "Upload abgebrochen");
  // Checked after cancellation, so an aborted request answers 499 even if extraction failed as
  // well.
  if (!extracted) return Reply::error(422, extracted.error().message);

  Document doc;
  doc.ID = id("doc");
  doc.Name = file_name;
  doc.Mime = !content_type.empty() ? content_type
                                   : documents::mimeTypeByExtension(fileExtension(file_name));
  doc.Text = cutStoredText(std::move(*extracted));
  doc.CreatedAt = Store::Now();
  // Saved before indexing, so that indexDocument finds the record to update and a document whose
  // indexing fails can be picked up by a later re-index.
  auto stored = db_.Update([&](State& s) {
    s.Documents.insert(s.Documents.begin(), doc);
    return ok();
  });
  if (!stored) return Reply::error(500, stored.error().message);

  auto indexed = indexDocument(ctx.WithTimeout(kUploadIndexTimeout), doc);
  std::string index_error;
  if (!indexed) {
    index_error = indexed.error().message;
    addActivity(db_, "warning",
                "RAG-Indexierung für " + file_name + " fehlgeschlagen: " + index_error);
  } else {
    addActivity(db_, "document", "Dokument indexiert: " + file_name);
    if (start_scout_) start_scout_(traceBackground(ctx), "document-upload");
  }
  // Sends the local copy made before indexing; the chunk count and time that indexDocument records
  // go to the stored document only.
  return Reply::json(json::Value{{"document", json::toValue(doc)},
                                 {"indexed", indexed.has_value()},
                                 {"indexError", index_error}});
}

Reply DocumentPipeline::deleteDocument(const std::string& id) const {
  // Spans both removals, so a backup can't fall between the record's deletion and that of its
  // chunks.
  std::shared_lock pair(pair_mu_);
  auto removed = db_.Update([&](State& s) {
    erase_if(s.Documents, [&](const Document& d) { return d.ID == id; });
    return ok();
  });
  // If the store can't save, the chunks are left alone and the document stays searchable.
  if (!removed) return Reply::error(500, removed.error().message);
  (void)index_.DeleteDocument(id);  // stale chunks go with the next re-index or delete
  return Reply::json(json::Value{{"ok", true}});
}

Reply DocumentPipeline::search(const Context& ctx, const RagSearchRequest& request) const {
  const std::string query(trimSpace(request.Query));
  if (query.empty()) return Reply::error(400, "Query fehlt");
  // The range is checked on the 64-bit value, so a huge number can't wrap in the cast. Values out
  // of range get the default rather than the nearest bound: 25 does not become 20.
  const int limit = request.Limit < 1 || request.Limit > kMaxSearchLimit
                        ? kDefaultSearchLimit
                        : static_cast<int>(request.Limit);
  auto embedded = embedTexts(ctx.WithTimeout(kSearchEmbedTimeout), {query});
  if (!embedded) return Reply::error(502, embedded.error().message);
  // A named empty vector lets the reference below bind to either case without a copy, and covers
  // an embedding answer that holds no vector.
  const std::vector<float> none;
  const std::vector<float>& vector = embedded->empty() ? none : embedded->front();
  return Reply::json(json::Value{{"hits", json::toValue(index_.Search(vector, limit))}});
}

Reply DocumentPipeline::reindex(const Context& parent) const {
  const Context ctx = parent.WithTimeout(kReindexTimeout);
  // Works on the list as it was at the start, so documents uploaded during the run are not
  // visited.
  const State state = *db_.Snapshot();
  std::int64_t indexed = 0;
  json::Value errors = json::Value::array();
  for (const Document& doc : state.Documents) {
    // One failure doesn't stop the rest, and the answer is 200 even if every document failed.
    if (auto done = indexDocument(ctx, doc); done) {
      ++indexed;
    } else {
      errors.push_back(doc.Name + ": " + done.error().message);
    }
  }
  return Reply::json(
      json::Value{{"indexed", indexed}, {"errors", std::move(errors)}, {"chunks", index_.Count()}});
}

void DocumentPipeline::reindexMissing(std::chrono::nanoseconds delay) const {
  if (delay > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(delay);
  const State state = *db_.Snapshot();
  for (const Document& doc : state.Documents) {
    // Asked just before each document rather than once for all, so one that an upload has indexed
    // in the meantime is not embedded again.
    if (index_.HasDocument(doc.ID)) continue;
    // A new background context per document gives each its full time, however long the earlier
    // ones took.
    auto done = indexDocument(Context::Background().WithTimeout(kStartupReindexTimeout), doc);
    if (!done) logf("RAG reindex {}: {}", doc.Name, done.error().message);
  }
}

}  // namespace orvane::rag
