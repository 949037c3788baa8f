/*
 * Drives the document pipeline end to end against a real store, index and trace logger in a
 * temporary directory, while a fake answers the embedding requests. A text passes from upload
 * through extraction and cutting into the store, then through chunking and batched embedding into
 * the index. The tests look at both ends of that path: the reply, the store snapshot, the index,
 * the recorded embedding calls, the trace events and the callback after an indexed upload. The
 * fixture is built anew for each test, so call counts and record positions start from nothing.
 */
#include "rag/ingest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "store/field_rules.h"
#include "support/repeat.h"
#include "trace/logger.h"

namespace orvane::rag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::repeat;

// 18,999 characters without a sentence boundary: 17 windows of 1300 with 180 overlap.
const std::string kSeventeenChunks = repeat("Heizung ", 2375);

// A stand-in for the LLM client's Embed: records every call and answers with a small vector
// derived from the text, or with a scripted error from a given call on.
class FakeEmbedder {
 public:
  // One embedding request as the pipeline made it. The deadline is an absolute time, so two calls
  // can be compared to see whether they share one; it is empty when the context carries none.
  struct Call {
    std::vector<std::string> texts;
    std::optional<Context::TimePoint> deadline;
    std::string trace_id;
  };

  // The returned function captures this, so the fake has to stay alive and in place for as long as
  // the pipeline may call it.
  EmbedFunction fn() {
    return
        [this](const Context& ctx,
               const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
          // Held for the whole call, so recording the request and deciding whether it fails form
          // one step even when requests overlap.
          std::lock_guard lock(mu_);
          calls_.push_back({texts, ctx.Deadline(), ctx.TraceID()});
          // The request is recorded before this check, so it counts itself: after failFrom(2) the
          // first call sees size 1 and succeeds, the second sees size 2 and fails. Failed requests
          // therefore also appear in calls().
          if (fail_from_call_ && calls_.size() >= *fail_from_call_) return fail(error_);
          std::vector<std::vector<float>> out;
          for (const auto& t : texts) out.push_back(vectorFor(t));
          return out;
        };
  }

  // Maps a text to three numbers by case-sensitive keyword: "Heizung warten." gives {1, 0, 0.25}
  // and "Auto waschen" gives {0, 1, 0.25}. Texts with the same keywords get equal vectors, which
  // makes the search ranking predictable, and the constant third part keeps a text with neither
  // word from becoming a zero vector.
  static std::vector<float> vectorFor(std::string_view text) {
    return {text.find("Heizung") != std::string_view::npos ? 1.0f : 0.0f,
            text.find("Auto") != std::string_view::npos ? 1.0f : 0.0f, 0.25f};
  }

  // The call number counts from 1 over the whole life of the fake, not from the moment of this
  // call. Later requests keep failing too, because the threshold is not cleared after the first
  // error.
  void failFrom(size_t call, std::string error) {
    fail_from_call_ = call;
    error_ = std::move(error);
  }
  // Returns a copy, so a test can keep indexing into it while further requests are recorded.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<size_t> fail_from_call_;
  std::string error_;
};

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to
    // be a writable string of its own.
    std::string pattern = (fs::temp_directory_path() / "pipeline-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    store_ = std::move(*Store::Open((dir_ / "store.json").string()));
    index_ = std::move(*Index::New((dir_ / "rag.json").string()));
    tracing::Config cfg;
    cfg.Enabled = true;
    cfg.Dir = (dir_ / "debug").string();
    logger_ = std::move(*tracing::Logger::New(cfg));
    pipeline_ = std::make_unique<DocumentPipeline>(*store_, *index_, logger_.get(), embedder_.fn(),
                                                   [] { return std::string("nomic-embed-text"); });
    // Takes the place of the scout: it only notes the context and the reason, so a test can check
    // whether, why and under which trace it was started.
    pipeline_->setAfterIndexedUpload([this](const Context& ctx, const std::string& reason) {
      scout_runs_.push_back({ctx, reason});
    });
  }
  ~PipelineTest() override {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The trace events of one component, parsed.
  std::vector<json::Value> events(std::string_view component) const {
    std::vector<json::Value> out;
    // Lines that do not parse are skipped and the rest keep the logger's order, which the tests
    // rely on when they pick events by position.
    for (const auto& line : logger_->Events(0)) {
      auto v = json::parse(line);
      if (v && (*v)["component"] == component) out.push_back(*v);
    }
    return out;
  }

  fs::path dir_;
  FakeEmbedder embedder_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Index> index_;
  std::unique_ptr<tracing::Logger> logger_;
  // The pipeline is handed the store, the index, a raw logger pointer and a function bound to
  // embedder_. Declaring it after them means it is destroyed before them; keep that order when
  // adding members.
  std::unique_ptr<DocumentPipeline> pipeline_;
  std::vector<std::pair<Context, std::string>> scout_runs_;
};

TEST_F(PipelineTest, UploadStoresIndexesInBatchesAndStartsTheScout) {
  // A fixed trace id lets the test follow one request into the embedding call and on into the
  // scout.
  const Context request = Context::Background().WithTrace("http_1_abc");
  const auto before = std::chrono::steady_clock::now();
  Reply reply = pipeline_->upload(request, "heizung.txt", "", kSeventeenChunks);
  ASSERT_TRUE(reply.ok()) << reply.message;

  // Two embedding requests of 16 and 1 texts, in chunk order, within the upload deadline.
  auto calls = embedder_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].texts.size(), 16u);
  EXPECT_EQ(calls[1].texts.size(), 1u);
  auto chunks = index_->Chunks();
  ASSERT_EQ(chunks.size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    // Chunk i is expected at place i of the first request for 0 to 15, and chunk 16 is the only
    // text of the second. A swapped or lost batch would pair vectors with the wrong text.
    EXPECT_EQ(chunks[i].Text, i < 16 ? calls[0].texts[i] : calls[1].texts[0]);
  }
  ASSERT_TRUE(calls[0].deadline);
  // The deadline is set after before was taken, so it cannot lie under before + 150s. The extra
  // second above is slack for the time until the pipeline sets it.
  EXPECT_LE(*calls[0].deadline, before + 150s + 1s);
  EXPECT_GT(*calls[0].deadline, before + 149s);
  EXPECT_EQ(calls[0].trace_id, "http_1_abc");

  // The answer shows the record as first stored; the store has the indexing result.
  const json::Value& doc = reply.body["document"];
  EXPECT_TRUE(doc["id"].get<std::string>().starts_with("doc_"));
  EXPECT_EQ(doc["name"], "heizung.txt");
  EXPECT_EQ(doc["mime"], "text/plain; charset=utf-8");
  EXPECT_EQ(doc["chunkCount"], 0);
  EXPECT_FALSE(doc.contains("indexedAt"));
  EXPECT_EQ(reply.body["indexed"], true);
  EXPECT_EQ(reply.body["indexError"], "");
  const State state = *store_->Snapshot();
  ASSERT_EQ(state.Documents.size(), 1u);
  EXPECT_EQ(state.Documents[0].ID, doc["id"]);
  EXPECT_EQ(state.Documents[0].ChunkCount, 17);
  EXPECT_TRUE(validRFC3339(state.Documents[0].IndexedAt));
  // Chunk ids are the document id, "#" and a position counted from zero, so the last of 17 ends in
  // "#16".
  EXPECT_EQ(chunks[16].ID, state.Documents[0].ID + "#16");
  ASSERT_FALSE(state.Activity.empty());
  EXPECT_EQ(state.Activity[0].Kind, "document");
  EXPECT_EQ(state.Activity[0].Message, "Dokument indexiert: heizung.txt");

  ASSERT_EQ(scout_runs_.size(), 1u);
  EXPECT_EQ(scout_runs_[0].second, "document-upload");
  EXPECT_EQ(scout_runs_[0].first.TraceID(), "http_1_abc");
  // The scout keeps the trace id of the request but not the upload deadline, so time already spent
  // on indexing does not shorten its run.
  EXPECT_FALSE(scout_runs_[0].first.Deadline());
}

TEST_F(PipelineTest, IndexingTracesEveryStage) {
  Reply reply =
      pipeline_->upload(Context::Background(), "heizung.txt", "text/plain", kSeventeenChunks);
  ASSERT_TRUE(reply.ok());
  auto rag = events("rag");
  // Each event is folded into "stage/direction/level", so one comparison checks the order and the
  // absence of extra events. A missing field becomes an empty part instead of an exception. The
  // embed_batch pair comes twice because 17 chunks make two batches.
  std::vector<std::string> stages;
  for (const auto& e : rag)
    stages.push_back(e["stage"].get<std::string>() + "/" + e.value("direction", "") + "/" +
                     e.value("level", ""));
  EXPECT_EQ(stages, (std::vector<std::string>{"index_input/input/info", "chunking/output/info",
                                              "embed_batch/input/info", "embed_batch/output/info",
                                              "embed_batch/input/info", "embed_batch/output/info",
                                              "index_complete/output/info"}));
  ASSERT_EQ(rag.size(), 7u);
  // Without a trace id the indexing starts its own.
  const std::string trace_id = rag[0]["trace_id"];
  EXPECT_TRUE(trace_id.starts_with("ragindex_")) << trace_id;
  for (const auto& e : rag) EXPECT_EQ(e["trace_id"], trace_id);

  const json::Value& input = rag[0]["data"];
  // The constant has 8 * 2375 = 19,000 characters; the trailing space is trimmed before the text
  // is traced, which leaves 18,999.
  EXPECT_EQ(input["text_chars"], 18999);
  EXPECT_EQ(input["mime"], "text/plain");
  EXPECT_TRUE(input["text_preview"].get<std::string>().ends_with("\n[… Kontext gekürzt …]"));
  const json::Value& chunking = rag[1]["data"];
  EXPECT_EQ(chunking["chunks"], 17);
  // The trace stays small for long documents: 8 of the 17 chunks are previewed, each cut to 900
  // characters plus an ellipsis.
  ASSERT_EQ(chunking["chunk_previews"].size(), 8u);
  EXPECT_EQ(chunking["chunk_previews"][0], kSeventeenChunks.substr(0, 900) + "…");
  const json::Value& last_batch = rag[4]["data"];
  // The range is half open: from 16 up to but not including 17 is the one chunk of the second
  // batch.
  EXPECT_EQ(last_batch["from"], 16);
  EXPECT_EQ(last_batch["to"], 17);
  EXPECT_EQ(last_batch["count"], 1);
  EXPECT_EQ(last_batch["model"], "nomic-embed-text");
  // Windows advance by 1300 - 180 = 1120 characters, so the last starts at 16 * 1120 = 17,920 and
  // holds the remaining 18,999 - 17,920 = 1,079. That is under the 1,200 characters at which batch
  // texts are cut, so it appears whole, unlike the first one below.
  EXPECT_EQ(last_batch["texts"][0], kSeventeenChunks.substr(16 * 1120, 1079));
  const json::Value& first_batch = rag[2]["data"];
  EXPECT_EQ(first_batch["count"], 16);
  ASSERT_EQ(first_batch["texts"].size(), 16u);
  EXPECT_EQ(first_batch["texts"][0], kSeventeenChunks.substr(0, 1200) + "…");
  EXPECT_EQ(rag[5]["data"]["vectors"], 1);
  EXPECT_EQ(rag[5]["data"]["dimension"], 3);
  // This is the input event, written before the request has run, so there is no duration to report
  // yet.
  EXPECT_FALSE(rag[2].contains("duration_ms"));
  const json::Value& done = rag[6]["data"];
  EXPECT_EQ(done["chunks"], 17);
  EXPECT_EQ(done["vectors"], 17);
  EXPECT_EQ(done["dimension"], 3);
}

TEST_F(PipelineTest, BlankTextIsStoredButNotIndexed) {
  Reply reply = pipeline_->upload(Context::Background(), "leer.md", "", " \n\n\t ");
  // Storing and indexing are judged apart: the upload succeeds once the document is stored, and a
  // failed indexing shows only in indexed and indexError.
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.body["indexed"], false);
  EXPECT_EQ(reply.body["indexError"], "Dokument enthält keinen indexierbaren Text");
  EXPECT_TRUE(embedder_.calls().empty());
  EXPECT_TRUE(scout_runs_.empty());
  const State state = *store_->Snapshot();
  ASSERT_EQ(state.Documents.size(), 1u);
  // The text is trimmed before it is stored, so whitespace alone becomes an empty string, yet the
  // record itself is kept.
  EXPECT_EQ(state.Documents[0].Text, "");
  EXPECT_EQ(state.Documents[0].ChunkCount, 0);
  EXPECT_EQ(state.Activity[0].Kind, "warning");
  EXPECT_EQ(state.Activity[0].Message,
            "RAG-Indexierung für leer.md fehlgeschlagen: Dokument enthält keinen indexierbaren "
            "Text");
  auto rag = events("rag");
  // Just the input event and the failed chunking: without chunks the run ends before any
  // embed_batch or index_complete event.
  ASSERT_EQ(rag.size(), 2u);
  EXPECT_EQ(rag[1]["stage"], "chunking");
  EXPECT_EQ(rag[1]["level"], "error");
}

TEST_F(PipelineTest, EmbeddingFailureKeepsTheDocumentAndLeavesTheIndexAlone) {
  // The second batch fails: what the first returned must not reach the index.
  embedder_.failFrom(2, "ollama nicht erreichbar: connection refused");
  Reply reply = pipeline_->upload(Context::Background(), "heizung.txt", "", kSeventeenChunks);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.body["indexed"], false);
  EXPECT_EQ(reply.body["indexError"], "ollama nicht erreichbar: connection refused");
  EXPECT_EQ(index_->Count(), 0u);
  EXPECT_TRUE(scout_runs_.empty());
  const State state = *store_->Snapshot();
  ASSERT_EQ(state.Documents.size(), 1u);
  EXPECT_EQ(state.Documents[0].ChunkCount, 0);
  EXPECT_EQ(state.Documents[0].IndexedAt, "");
  // The text is stored in full, less its trailing space, although indexing failed, so a later
  // re-index has what it needs.
  EXPECT_EQ(state.Documents[0].Text, kSeventeenChunks.substr(0, kSeventeenChunks.size() - 1));
  EXPECT_EQ(state.Activity[0].Message,
            "RAG-Indexierung für heizung.txt fehlgeschlagen: ollama nicht erreichbar: "
            "connection refused");
  auto rag = events("rag");
  ASSERT_FALSE(rag.empty());
  EXPECT_EQ(rag.back()["stage"], "embed_batch");
  EXPECT_EQ(rag.back()["level"], "error");
  EXPECT_EQ(rag.back()["direction"], "output");
  // The failed event names the batch by its first chunk: 16 is where the second request begins.
  EXPECT_EQ(rag.back()["data"]["from"], 16);
  EXPECT_EQ(rag.back()["error"], "ollama nicht erreichbar: connection refused");
}

// Extraction comes before the store is touched, so an unsupported type leaves neither a record nor
// an activity entry behind.
TEST_F(PipelineTest, UploadRejectsWhatCannotBeExtracted) {
  Reply reply = pipeline_->upload(Context::Background(), "folien.pptx", "", "PK...");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.message, "Dateityp \".pptx\" wird noch nicht direkt unterstützt");
  const State state = *store_->Snapshot();
  EXPECT_TRUE(state.Documents.empty());
  EXPECT_TRUE(state.Activity.empty());
}

TEST_F(PipelineTest, UploadTakesTheMediaTypeFromThePartOrTheExtension) {
  // A type sent with the part wins over the extension, even an unusual one. Without it the
  // extension decides, regardless of case, as "b.TXT" shows.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a.txt", "text/x-custom", "text/x-custom"},
      {"b.TXT", "", "text/plain; charset=utf-8"},
      {"c.json", "", "application/json"},
      {"d.html", "", "text/html; charset=utf-8"},
  };
  for (const auto& [name, part_type, want] : cases) {
    SCOPED_TRACE(name);
    Reply reply = pipeline_->upload(Context::Background(), name, part_type, "Auto waschen");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.body["document"]["mime"], want);
  }
  // Newest first.
  const State state = *store_->Snapshot();
  ASSERT_EQ(state.Documents.size(), 4u);
  EXPECT_EQ(state.Documents[0].Name, "d.html");
  EXPECT_EQ(state.Documents[3].Name, "a.txt");
}

TEST_F(PipelineTest, InvalidUtf8SurvivesStoreTraceAndAnswer) {
  // Each invalid byte is replaced by one U+FFFD, so two bad bytes give two marks. Raw bytes would
  // not be valid in the JSON that the store, the trace and the answer use.
  Reply reply = pipeline_->upload(Context::Background(), "alt.txt", "", "Heizung \xff\xfe alt.");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.body["indexed"], true);
  EXPECT_EQ(reply.body["document"]["text"], "Heizung \uFFFD\uFFFD alt.");
  // One short chunk makes one batch: input, chunking, the embed_batch pair and completion. A
  // missing event would mean that the text broke the trace on its way.
  EXPECT_EQ(events("rag").size(), 5u);
  EXPECT_EQ(index_->Chunks()[0].Text, "Heizung \uFFFD\uFFFD alt.");
}

TEST(CutStoredText, KeepsAMillionBytesAndMarksTheCut) {
  const std::string million(kMaxStoredText, 'a');
  EXPECT_EQ(cutStoredText(million), million);
  // The marker is added after the cut and does not count towards the limit, so a shortened text
  // ends up slightly longer than kMaxStoredText.
  EXPECT_EQ(cutStoredText(million + "b"), million + "\n[gekürzt]");
  // A two-byte "ü" straddling the limit is dropped whole rather than split.
  const std::string straddling = std::string(kMaxStoredText - 1, 'a') + "ü";
  EXPECT_EQ(cutStoredText(straddling), std::string(kMaxStoredText - 1, 'a') + "\n[gekürzt]");
}

TEST_F(PipelineTest, UploadCutsLongTextBeforeStoring) {
  Reply reply = pipeline_->upload(Context::Background(), "lang.txt", "",
                                  std::string(kMaxStoredText, 'x') + "yz");
  ASSERT_TRUE(reply.ok());
  const std::string text = reply.body["document"]["text"];
  EXPECT_EQ(text, std::string(kMaxStoredText, 'x') + "\n[gekürzt]");
  EXPECT_EQ(store_->Snapshot()->Documents[0].Text, text);
}

TEST_F(PipelineTest, DeleteRemovesRecordAndChunks) {
  Reply up = pipeline_->upload(Context::Background(), "auto.txt", "", "Auto zum TÜV bringen.");
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE(pipeline_->upload(Context::Background(), "heizung.txt", "", "Heizung warten.").ok());
  const std::string id = up.body["document"]["id"];
  ASSERT_TRUE(index_->HasDocument(id));

  Reply reply = pipeline_->deleteDocument(id);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.body, (json::Value{{"ok", true}}));
  EXPECT_FALSE(index_->HasDocument(id));
  // The other document's single chunk must survive, so deletion goes by document id.
  EXPECT_EQ(index_->Count(), 1u);
  const State state = *store_->Snapshot();
  ASSERT_EQ(state.Documents.size(), 1u);
  EXPECT_EQ(state.Documents[0].Name, "heizung.txt");

  // Deleting an id that does not exist succeeds as well, so a repeated delete is harmless.
  Reply unknown = pipeline_->deleteDocument("doc_unbekannt");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.body["ok"], true);
}

TEST_F(PipelineTest, SearchEmbedsTheTrimmedQueryAndLimitsHits) {
  Reply empty = pipeline_->search(Context::Background(), {"Heizung", 6});
  ASSERT_TRUE(empty.ok());
  // With nothing indexed, hits must still be an array and not null, so a client can loop over it
  // without a special case.
  ASSERT_TRUE(empty.body["hits"].is_array());
  EXPECT_TRUE(empty.body["hits"].empty());

  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 25; ++i) {
    // Only entry 7 gets {1, 0, 0.25}, the same vector as the query; the other 24 get {0, 1, 0.25}.
    // It must therefore rank first although it sits in the middle of the input.
    texts.push_back(i == 7 ? "Heizung entlüften" : "Auto Nummer " + std::to_string(i));
    vectors.push_back(FakeEmbedder::vectorFor(texts.back()));
  }
  // Fills the index directly, so the recorded embedding calls come from searches alone. The 25
  // chunks exceed the largest accepted limit, so the hit count shows the limit at work and not a
  // lack of chunks.
  ASSERT_TRUE(index_->ReplaceDocument("doc_1", "haus.txt", texts, vectors));

  struct LimitCase {
    std::int64_t limit;
    size_t want;
  };
  // Limits from 1 to 20 are taken as given. Anything outside falls back to 6 and is not clamped to
  // the nearest bound: 21 gives 6 hits, not 20.
  for (auto [limit, want] : {LimitCase{0, 6}, LimitCase{-1, 6}, LimitCase{21, 6}, LimitCase{20, 20},
                             LimitCase{1, 1}, LimitCase{3, 3}}) {
    SCOPED_TRACE(limit);
    Reply reply = pipeline_->search(Context::Background(), {"  Heizung  ", limit});
    ASSERT_TRUE(reply.ok()) << reply.message;
    ASSERT_EQ(reply.body["hits"].size(), want);
    const json::Value& best = reply.body["hits"][0];
    EXPECT_EQ(best["text"], "Heizung entlüften");
    EXPECT_EQ(best["documentId"], "doc_1");
    EXPECT_EQ(best["name"], "haus.txt");
    EXPECT_GT(best["score"].get<double>(), 0.9);
  }
  auto calls = embedder_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().texts, (std::vector<std::string>{"Heizung"}));
  ASSERT_TRUE(calls.back().deadline);
  // The current time is read after the search, so this is an upper bound only: the query got at
  // most 60 seconds.
  EXPECT_LE(*calls.back().deadline, std::chrono::steady_clock::now() + 60s);
}

TEST_F(PipelineTest, SearchErrors) {
  // A blank query is the caller's mistake and is refused with 400 before any embedding request. A
  // failing embedder below is reported as 502 with its message unchanged.
  Reply blank = pipeline_->search(Context::Background(), {" \t ", 6});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.message, "Query fehlt");
  EXPECT_TRUE(embedder_.calls().empty());

  embedder_.failFrom(1, "kein Embedding-Modell verfügbar");
  Reply failed = pipeline_->search(Context::Background(), {"Heizung", 6});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.message, "kein Embedding-Modell verfügbar");
}

TEST_F(PipelineTest, ReindexCountsSuccessesAndListsFailures) {
  Reply none = pipeline_->reindex(Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.body,
            (json::Value{{"indexed", 0}, {"errors", json::Value::array()}, {"chunks", 0}}));

  ASSERT_TRUE(pipeline_->upload(Context::Background(), "auto.txt", "", "Auto waschen.").ok());
  ASSERT_TRUE(pipeline_->upload(Context::Background(), "leer.txt", "", "   ").ok());
  ASSERT_TRUE(pipeline_->upload(Context::Background(), "heizung.txt", "", kSeventeenChunks).ok());
  // The uploads made requests, activity entries and scout runs of their own, so the checks below
  // compare with these starting values.
  const size_t calls_before = embedder_.calls().size();
  const std::size_t scout_runs_before = scout_runs_.size();
  const std::size_t activity_before = store_->Snapshot()->Activity.size();

  Reply reply = pipeline_->reindex(Context::Background());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.body["indexed"], 2);
  // The document without text is listed with its name and does not stop the run; the one behind it
  // is still indexed.
  EXPECT_EQ(reply.body["errors"],
            (json::Value::array({"leer.txt: Dokument enthält keinen indexierbaren Text"})));
  // 17 chunks from "heizung.txt" and 1 from "auto.txt".
  EXPECT_EQ(reply.body["chunks"], 18);
  EXPECT_EQ(embedder_.calls().size(), calls_before + 3);  // 2 batches + 1, newest first
  EXPECT_EQ(embedder_.calls()[calls_before].texts.size(), 16u);
  // One deadline for the whole run.
  auto calls = embedder_.calls();
  // Deadlines are absolute, so equality between the first and the last request shows that they
  // share one instead of each document getting a fresh allowance.
  EXPECT_EQ(calls[calls_before].deadline, calls.back().deadline);
  // Unlike an upload, a re-index neither starts the scout nor adds to the activity list.
  EXPECT_EQ(scout_runs_.size(), scout_runs_before);
  EXPECT_EQ(store_->Snapshot()->Activity.size(), activity_before);
}

TEST_F(PipelineTest, StoreFailuresAreReported) {
  ASSERT_TRUE(pipeline_->upload(Context::Background(), "auto.txt", "", "Auto waschen.").ok());
  // A directory where the store writes its temporary file makes every save fail.
  fs::create_directory(dir_ / "store.json.tmp");

  Reply upload = pipeline_->upload(Context::Background(), "neu.txt", "", "Heizung warten.");
  EXPECT_EQ(upload.status, 500);
  EXPECT_NE(upload.message.find("store.json.tmp"), std::string::npos) << upload.message;
  // The one recorded call belongs to the first upload, made while saving still worked.
  EXPECT_TRUE(embedder_.calls().size() == 1u) << "nothing is indexed after a failed store";

  // Deletion saves even when the id is unknown, so here it fails, while the same request succeeds
  // with a working store.
  Reply removed = pipeline_->deleteDocument("doc_x");
  EXPECT_EQ(removed.status, 500);

  Reply reindexed = pipeline_->reindex(Context::Background());
  // The run as a whole still answers ok; the failed save is reported for the document it hit.
  ASSERT_TRUE(reindexed.ok());
  EXPECT_EQ(reindexed.body["indexed"], 0);
  // The failed save undid the new document, so only "auto.txt" is left to re-index.
  ASSERT_EQ(reindexed.body["errors"].size(), 1u);
  const std::string error = reindexed.body["errors"][0];
  EXPECT_TRUE(error.starts_with("auto.txt: ")) << error;
  EXPECT_NE(error.find("store.json.tmp"), std::string::npos) << error;
  auto rag = events("rag");
  // Embedding worked and only recording the result failed, so the error sits on the last stage and
  // not on embed_batch.
  EXPECT_EQ(rag.back()["stage"], "index_complete");
  EXPECT_EQ(rag.back()["level"], "error");
}

TEST_F(PipelineTest, ReindexMissingIndexesOnlyDocumentsWithoutChunks) {
  ASSERT_TRUE(pipeline_->upload(Context::Background(), "auto.txt", "", "Auto waschen.").ok());
  // Adds a record behind the pipeline's back, with text but no chunks. push_back puts it after
  // "auto.txt", whereas an upload puts its record in front, hence Documents[1] below.
  ASSERT_TRUE(store_->Update([](State& s) {
    Document doc;
    doc.ID = "doc_alt";
    doc.Name = "alt.txt";
    doc.Text = "Heizung im Keller.";
    s.Documents.push_back(doc);
    return ok();
  }));
  const size_t calls_before = embedder_.calls().size();

  pipeline_->reindexMissing(0s);
  auto calls = embedder_.calls();
  // Exactly one new request: "auto.txt" already has chunks and is skipped.
  ASSERT_EQ(calls.size(), calls_before + 1);
  EXPECT_EQ(calls.back().texts, (std::vector<std::string>{"Heizung im Keller."}));
  ASSERT_TRUE(calls.back().deadline);
  EXPECT_LE(*calls.back().deadline, std::chrono::steady_clock::now() + 120s);
  EXPECT_TRUE(index_->HasDocument("doc_alt"));
  EXPECT_EQ(store_->Snapshot()->Documents[1].ChunkCount, 1);

  // Nothing is missing now: a second run asks for nothing.
  pipeline_->reindexMissing(0s);
  EXPECT_EQ(embedder_.calls().size(), calls_before + 1);
}

}  // namespace
}  // namespace orvane::rag
