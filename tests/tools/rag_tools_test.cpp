/*
 * Runs rag_search against a real index and a scripted embedding function. A search goes from the
 * registry through the logging wrapper to the embedding function, and the resulting vector is
 * compared with the chunks that index() stored. SetUp and rebuild() wire these parts together, and
 * a test that needs another embedding or no index calls rebuild() again before searching. The
 * answers are checked together with requests_, which shows whether the embedding function was
 * reached and with what text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "rag/index.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::parseJSON;
using Vectors = std::vector<std::vector<float>>;

// A real index file in the test directory and an embedding stand-in that maps each known
// question to a fixed vector and records what it was asked.
class RagToolsTest : public testing::ToolTest {
 protected:
  // The base SetUp has to run first: dir_ and the store that rebuild() hands to the registry come
  // from it.
  void SetUp() override {
    ToolTest::SetUp();
    auto index = rag::Index::New((dir_ / "data" / "rag.json").string());
    ASSERT_TRUE(index.has_value()) << index.error().message;
    index_ = std::move(*index);
    rebuild(
        [this](const Context&, const std::vector<std::string>& texts) -> Result<Vectors> {
          Vectors out;
          for (const auto& t : texts) {
            // An unknown text gets a vector at right angles to {1, 0, 0}. An untrimmed question
            // would therefore miss its entry in vectors_ and score 0 against chunks such as {1, 0,
            // 0} and {0.6, 0.8, 0}, which makes the scores themselves a check of the trimming.
            auto it = vectors_.find(t);
            out.push_back(it == vectors_.end() ? std::vector<float>{0, 0, 1} : it->second);
          }
          return out;
        },
        index_.get());
  }
  // The registry was built with a raw pointer to the index, so it goes first. registry_ belongs to
  // the base class and would otherwise outlive index_, which is destroyed with this class's own
  // members.
  void TearDown() override {
    registry_.reset();
    index_.reset();
    ToolTest::TearDown();
  }

  // Rebuilds the registry over the given index and embedding function; every embedding
  // request is logged.
  void rebuild(EmbedFunction embed, rag::Index* index) {
    EmbedFunction logged;
    // A null function stays null. Wrapped in the lambda it would look present, and the registry
    // could not tell that embedding is missing.
    if (embed) {
      logged = [this, embed](const Context& ctx, const std::vector<std::string>& texts) {
        // The lock is held while embed runs, so requests are logged and answered one at a time; an
        // embed that searched again through this registry would deadlock.
        std::lock_guard lock(mu_);
        requests_.push_back({ctx.TraceID(), texts});
        return embed(ctx, texts);
      };
    }
    registry_ = newToolRegistry(ToolDeps{*store_, zone_, clock_, index, logged});
  }
  // Chunk i gets the text "<doc> Teil i" and vectors[i], so a test can tell from a hit's text
  // which vector matched. A failed ASSERT here leaves this helper but not the calling test.
  void index(const std::string& doc, const Vectors& vectors) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < vectors.size(); ++i) texts.push_back(fmt::format("{} Teil {}", doc, i));
    ASSERT_TRUE(index_->ReplaceDocument(doc, doc + ".pdf", texts, vectors).has_value());
  }
  json::Value search(const std::string& args, const Context& ctx = Context::Background()) {
    return json::toValue(registry_->Execute(ctx, "rag_search", parseJSON(args)));
  }

  struct Request {
    std::string traceID;
    std::vector<std::string> texts;
  };
  std::unique_ptr<rag::Index> index_;
  std::map<std::string, std::vector<float>> vectors_ = {{"Müllabfuhr", {1, 0, 0}}};
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The vectors have length 1, so the scores can be read off against {1, 0, 0}: 1 for doc_a's first
// chunk, 0.6 for doc_b's and 0 for doc_a's second. The order thus mixes the documents, and the
// chunk that scores 0 is still a hit.
TEST_F(RagToolsTest, SearchEmbedsTheQueryAndAnswersTheBestChunks) {
  index("doc_a", {{1, 0, 0}, {0, 1, 0}});
  index("doc_b", {{0.6f, 0.8f, 0}});
  auto r = search(R"({"query":"  Müllabfuhr "})", Context::Background().WithTrace("trace-42"));
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_FALSE(r.contains("mutated"));
  EXPECT_FALSE(r.contains("entity"));
  ASSERT_EQ(r["data"].size(), 3u);
  EXPECT_EQ(r["data"][0], parseJSON(R"({"documentId":"doc_a","name":"doc_a.pdf",)"
                                    R"("text":"doc_a Teil 0","score":1})"));
  EXPECT_EQ(r["data"][1]["documentId"], "doc_b");
  EXPECT_NEAR(r["data"][1]["score"].get<double>(), 0.6, 1e-6);
  EXPECT_EQ(r["data"][2]["text"], "doc_a Teil 1");
  EXPECT_EQ(r["data"][2]["score"], 0);

  // One request for the trimmed question, with the caller's context.
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].traceID, "trace-42");
  EXPECT_EQ(requests_[0].texts, (std::vector<std::string>{"Müllabfuhr"}));
}

TEST_F(RagToolsTest, LimitDefaultsToFiveAndIsPassedOnUnclamped) {
  Vectors vectors;
  // Chunk i points along {1, i, 0}, so its angle to the question's {1, 0, 0} grows with i and
  // chunk 0 stays in front whatever the limit. Eight chunks are more than both the default of 5
  // and the index's own 6, so the two can be told apart.
  for (int i = 0; i < 8; ++i) vectors.push_back({1, static_cast<float>(i), 0});
  index("doc", vectors);
  struct Case {
    const char* limit;
    size_t want;
  };
  // The index itself answers 6 hits for a limit below 1.
  const Case cases[] = {{nullptr, 5}, {"2", 2}, {"0", 6}, {"-4", 6}, {"20", 8}, {"1e12", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "absent");
    // The limit is spliced in as raw JSON, so 1e12 arrives as a number, not as text. Doubled
    // braces are fmt's escape for literal ones.
    std::string args = c.limit ? fmt::format(R"({{"query":"Müllabfuhr","limit":{}}})", c.limit)
                               : R"({"query":"Müllabfuhr"})";
    auto r = search(args);
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["data"].size(), c.want);
    EXPECT_EQ(r["data"][0]["text"], "doc Teil 0");  // [1,0,0] is the closest
  }
}

// Finding nothing is a success with an empty array, in contrast to the error given when the index
// itself is missing.
TEST_F(RagToolsTest, AnEmptyIndexFindsNothing) {
  auto r = search(R"({"query":"Müllabfuhr"})");
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"], json::Value::array());
}

TEST_F(RagToolsTest, ChunksOfAnotherDimensionAreLeftOut) {
  index("doc_old", {{1, 0}});
  index("doc_new", {{1, 0, 0}});
  EXPECT_EQ(testing::stringsOf(search(R"({"query":"Müllabfuhr"})")["data"], "text"),
            (std::vector<std::string>{"doc_new Teil 0"}));
}

TEST_F(RagToolsTest, AQuestionIsRequired) {
  for (const char* args : {"{}", R"({"query":" "})", R"({"query":false})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(search(args)["error"],
              parseJSON(R"({"code":"INVALID_ARGUMENTS","message":"query fehlt"})"));
  }
  // The arguments are checked before the embedding function is called, so a refused question costs
  // no request.
  EXPECT_TRUE(requests_.empty());
}

TEST_F(RagToolsTest, EmbeddingFailuresMakeTheSearchUnavailable) {
  index("doc_a", {{1, 0, 0}});
  struct Case {
    const char* name;
    EmbedFunction embed;
    const char* message;
  };
  // The first two cases fail in the embedding function, and its message is passed on word for
  // word. The last two succeed there but yield no usable vector, once without an entry and once
  // with an entry that holds no numbers, and the tool supplies its own message.
  const Case cases[] = {
      {"no embedding model",
       [](const Context&, const std::vector<std::string>&) -> Result<Vectors> {
         return fail("kein lokales Ollama-Embeddingmodell verfügbar");
       },
       "kein lokales Ollama-Embeddingmodell verfügbar"},
      {"server unreachable",
       [](const Context&, const std::vector<std::string>&) -> Result<Vectors> {
         return fail("ollama embeddings nicht erreichbar: connection refused");
       },
       "ollama embeddings nicht erreichbar: connection refused"},
      {"no vector",
       [](const Context&, const std::vector<std::string>&) -> Result<Vectors> { return Vectors{}; },
       "kein Embedding erzeugt"},
      {"empty vector",
       [](const Context&, const std::vector<std::string>&) -> Result<Vectors> {
         return Vectors{{}};
       },
       "kein Embedding erzeugt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index keeps doc_a across the rebuilds, so a failure comes from the embedding and not
    // from a lack of chunks.
    rebuild(c.embed, index_.get());
    auto r = search(R"({"query":"Müllabfuhr"})");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"]["code"], "RAG_UNAVAILABLE");
    EXPECT_EQ(r["error"]["message"], c.message);
    EXPECT_FALSE(r.contains("data"));
  }
}

TEST_F(RagToolsTest, WithoutIndexOrEmbeddingTheSearchIsUnavailable) {
  const auto unavailable =
      parseJSON(R"({"code":"RAG_UNAVAILABLE","message":"Dokumentsuche nicht verfügbar"})");
  rebuild(nullptr, index_.get());
  EXPECT_EQ(search(R"({"query":"Müllabfuhr"})")["error"], unavailable);
  // This embedding function would lead to "kein Embedding erzeugt" if it were called. The general
  // message and the empty log show that the missing index is noticed first.
  rebuild(
      [](const Context&, const std::vector<std::string>&) -> Result<Vectors> { return Vectors{}; },
      nullptr);
  EXPECT_EQ(search(R"({"query":"Müllabfuhr"})")["error"], unavailable);
  EXPECT_TRUE(requests_.empty());
  // The other tools go on without the document search.
  EXPECT_EQ(runJSON("groceries_add", R"({"name":"Milch"})")["success"], true);
}

}  // namespace
}  // namespace orvane
