/*
 * Checks an index of document chunks that is held in memory, saved as one JSON file and searched
 * by cosine similarity. The fixture gives each test its own temporary directory, where tests
 * replace or delete documents and compare the chunks in memory with the file's text or with a
 * second index opened on it. The dot product is checked kernel by kernel against a plain loop, and
 * the last test searches while another thread replaces a document.
 */
#include "rag/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace orvane::rag {
namespace {

namespace fs = std::filesystem;

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() {
    std::string pattern = (fs::temp_directory_path() / "index-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~IndexTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const fs::path& p, std::string_view data) const {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::unique_ptr<Index> open(const fs::path& p) const {
    auto index = Index::New(p.string());
    EXPECT_TRUE(index) << index.error().message;
    return index ? std::move(*index) : nullptr;
  }
  static std::vector<std::string> ids(const Index& index) {
    std::vector<std::string> out;
    for (const auto& c : index.Chunks()) out.push_back(c.ID);
    return out;
  }

  fs::path dir_;
};

TEST_F(IndexTest, NewCreatesDirectoriesAndAnEmptyFile) {
  fs::path file = dir_ / "a" / "b" / "rag.json";
  auto index = open(file);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Count(), 0u);
  EXPECT_EQ(read(file), "[]");
  // Saving goes through this temporary file, and none may remain once New returns.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(IndexTest, NewAcceptsAnEmptyFileWithoutRewritingIt) {
  fs::path file = dir_ / "rag.json";
  write(file, "");
  auto index = open(file);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Count(), 0u);
  EXPECT_EQ(read(file), "");
}

TEST_F(IndexTest, NewRejectsBrokenFiles) {
  const std::pair<const char*, std::string> cases[] = {
      {"not json", "[{\"id\":"},
      {"wrong type", R"([{"id":"d#0","documentId":"d","embedding":"nein"}])"},
      {"not a list", R"({"id":"d#0"})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    fs::path file = dir_ / "broken.json";
    write(file, content);
    auto index = Index::New(file.string());
    EXPECT_FALSE(index);
    // A rejected file keeps its content; starting over with [] would lose the stored chunks.
    EXPECT_EQ(read(file), content);
  }
}

TEST_F(IndexTest, NewFailsWhenTheDirectoryCannotBeMade) {
  write(dir_ / "plain-file", "x");
  EXPECT_FALSE(Index::New((dir_ / "plain-file" / "rag.json").string()));
}

TEST_F(IndexTest, FileIsCompactWithShortestRoundTripNumbers) {
  fs::path file = dir_ / "rag.json";
  auto index = open(file);
  ASSERT_TRUE(index);
  // A chunk's ID is the document's ID, # and its position from 0. Each float is widened to double
  // and written in the fewest digits that read back the same: 0.1f becomes 0.10000000149011612,
  // while 0.5 and -1 are exact and stay short.
  ASSERT_TRUE(index->ReplaceDocument("doc_1", "Brief <A&B>.txt", {"Erster", "Zweiter"},
                                     {{0.5f, -1.0f, 0.1f}, {1e-7f, 0.0f, 3.0f}}));
  EXPECT_EQ(read(file),
            R"([{"id":"doc_1#0","documentId":"doc_1","name":"Brief \u003cA\u0026B\u003e.txt",)"
            R"("text":"Erster","embedding":[0.5,-1,0.10000000149011612]},)"
            R"({"id":"doc_1#1","documentId":"doc_1","name":"Brief \u003cA\u0026B\u003e.txt",)"
            R"("text":"Zweiter","embedding":[1.0000000116860974e-7,0,3]}])");

  // What was written reads back to the same values.
  auto reopened = open(file);
  ASSERT_TRUE(reopened);
  auto chunks = reopened->Chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].ID, "doc_1#1");
  EXPECT_EQ(chunks[1].Name, "Brief <A&B>.txt");
  EXPECT_EQ(chunks[0].Embedding, (std::vector<float>{0.5f, -1.0f, 0.1f}));
  EXPECT_EQ(chunks[1].Embedding, (std::vector<float>{1e-7f, 0.0f, 3.0f}));
}

TEST_F(IndexTest, ReplaceRemovesAllOldChunksAndMovesTheDocumentToTheEnd) {
  fs::path file = dir_ / "rag.json";
  auto index = open(file);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt", {"a0", "a1", "a2"}, {{1}, {2}, {3}}));
  // b has two values per vector and the others one, so chunks paired with the wrong embeddings
  // after the removal would show.
  ASSERT_TRUE(index->ReplaceDocument("b", "b.txt", {"b0", "b1"}, {{4, 4}, {5, 5}}));
  ASSERT_TRUE(index->ReplaceDocument("c", "c.txt", {"c0"}, {{6}}));
  ASSERT_TRUE(index->ReplaceDocument("a", "a-neu.txt", {"neu"}, {{7}}));
  EXPECT_EQ(ids(*index), (std::vector<std::string>{"b#0", "b#1", "c#0", "a#0"}));
  auto chunks = index->Chunks();
  EXPECT_EQ(chunks[3].Name, "a-neu.txt");
  EXPECT_EQ(chunks[3].Text, "neu");
  // The remaining embeddings moved with their chunks.
  EXPECT_EQ(chunks[1].Embedding, (std::vector<float>{5, 5}));
  EXPECT_EQ(chunks[2].Embedding, (std::vector<float>{6}));
  EXPECT_EQ(chunks[3].Embedding, (std::vector<float>{7}));
  EXPECT_TRUE(index->HasDocument("a"));
  EXPECT_EQ(index->Count(), 4u);
  EXPECT_EQ(ids(*open(file)), ids(*index));
}

// Input is checked before anything is removed, so a refused call leaves both the memory and the
// file as they were. JSON has no number for NaN or infinity, so such a vector could not be saved.
TEST_F(IndexTest, ReplaceRejectsMismatchedOrNonFiniteInputUnchanged) {
  fs::path file = dir_ / "rag.json";
  auto index = open(file);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt", {"a0"}, {{1, 2}}));
  const std::string before = read(file);

  auto mismatch = index->ReplaceDocument("a", "a.txt", {"x", "y"}, {{1, 2}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "chunk/vector count mismatch");

  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(index->ReplaceDocument("a", "a.txt", {"x"}, {{nan, 1}}));
  EXPECT_FALSE(index->ReplaceDocument("a", "a.txt", {"x"}, {{1, -inf}}));

  EXPECT_EQ(ids(*index), (std::vector<std::string>{"a#0"}));
  EXPECT_EQ(index->Chunks()[0].Text, "a0");
  EXPECT_EQ(read(file), before);
}

TEST_F(IndexTest, DeleteRewritesTheFileEvenForAnUnknownId) {
  fs::path file = dir_ / "rag.json";
  auto index = open(file);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt", {"a0"}, {{1}}));
  ASSERT_TRUE(index->ReplaceDocument("b", "b.txt", {"b0", "b1"}, {{2}, {3}}));
  const std::string saved = read(file);
  write(file, "");  // anything but the current state
  // An unknown ID is no error, and the save still writes the whole state: emptied beforehand, the
  // file can only match again if it was rewritten.
  ASSERT_TRUE(index->DeleteDocument("unbekannt"));
  EXPECT_EQ(read(file), saved);

  ASSERT_TRUE(index->DeleteDocument("a"));
  EXPECT_FALSE(index->HasDocument("a"));
  EXPECT_EQ(ids(*index), (std::vector<std::string>{"b#0", "b#1"}));
  EXPECT_EQ(index->Chunks()[1].Embedding, (std::vector<float>{3}));
  EXPECT_EQ(ids(*open(file)), ids(*index));
}

TEST_F(IndexTest, SaveFailureKeepsTheChangeInMemory) {
  fs::path sub = dir_ / "sub";
  // The index comes first, since opening it creates the directory that the blocking one is placed
  // in.
  auto index = open(sub / "rag.json");
  ASSERT_TRUE(index);
  // A directory in place of the temporary file makes the write fail.
  fs::create_directory(sub / "rag.json.tmp");
  // The call reports the failed save but does not undo the change, so memory and file differ
  // afterwards. The old file stays whole because the new content never takes its place.
  EXPECT_FALSE(index->ReplaceDocument("a", "a.txt", {"a0"}, {{1}}));
  EXPECT_TRUE(index->HasDocument("a"));
  EXPECT_EQ(read(sub / "rag.json"), "[]");
}

TEST_F(IndexTest, SearchRanksByCosineAndLimits) {
  auto index = open(dir_ / "rag.json");
  ASSERT_TRUE(index);
  // Scores against the query (1, 0): 1, 0.8, 0.6, 0, -0.6, -1 and a zero vector (0).
  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt",
                                     {"gleich", "nah", "mittel", "quer", "weg", "gegen", "null"},
                                     {{2, 0}, {4, 3}, {3, 4}, {0, 5}, {-3, 4}, {-1, 0}, {0, 0}}));
  ASSERT_TRUE(index->ReplaceDocument("b", "b.txt", {"andere-laenge"}, {{1, 0, 0}}));
  ASSERT_TRUE(index->ReplaceDocument("c", "c.txt", {"leer"}, {{}}));

  auto hits = index->Search(std::vector<float>{1, 0}, 10);
  ASSERT_EQ(hits.size(), 7u);  // other length and empty embedding left out
  EXPECT_EQ(hits[0].Text, "gleich");
  EXPECT_EQ(hits[0].DocumentID, "a");
  EXPECT_EQ(hits[0].Name, "a.txt");
  EXPECT_NEAR(hits[0].Score, 1.0, 1e-12);
  EXPECT_EQ(hits[1].Text, "nah");
  EXPECT_NEAR(hits[1].Score, 0.8, 1e-7);
  EXPECT_EQ(hits[2].Text, "mittel");
  // Places 3 and 4 go to quer and null, which both score 0, so their order is left unchecked. (-3,
  // 4) has length 5, hence -3 / 5 = -0.6 here.
  EXPECT_EQ(hits[5].Text, "weg");
  EXPECT_NEAR(hits[5].Score, -0.6, 1e-7);
  EXPECT_EQ(hits[6].Text, "gegen");
  EXPECT_NEAR(hits[6].Score, -1.0, 1e-12);

  struct LimitCase {
    int k;
    size_t want;
  };
  // A limit of 0 or less means 6; one above the number of matching chunks returns all seven.
  for (auto [k, want] :
       {LimitCase{3, 3}, LimitCase{1, 1}, LimitCase{0, 6}, LimitCase{-4, 6}, LimitCase{100, 7}}) {
    SCOPED_TRACE(k);
    auto limited = index->Search(std::vector<float>{1, 0}, k);
    ASSERT_EQ(limited.size(), want);
    EXPECT_EQ(limited[0].Text, "gleich");
  }

  // (0, 0, 7) is at right angles to (1, 0, 0), yet the chunk is returned: a score of 0 still
  // counts as a hit.
  auto three = index->Search(std::vector<float>{0, 0, 7}, 6);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].Text, "andere-laenge");
  EXPECT_EQ(three[0].Score, 0.0);
  EXPECT_TRUE(index->Search(std::vector<float>{1, 2, 3, 4}, 6).empty());
  EXPECT_TRUE(index->Search(std::vector<float>{}, 6).empty());
}

TEST_F(IndexTest, SearchEdgeQueries) {
  auto index = open(dir_ / "rag.json");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->Search(std::vector<float>{1, 0}, 6).empty());

  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt", {"x", "y", "z"}, {{1, 0}, {0, 1}, {1, 1}}));
  // A zero vector has no length to divide by; the score is 0 instead of the NaN of 0 / 0.
  auto zero = index->Search(std::vector<float>{0, 0}, 6);
  ASSERT_EQ(zero.size(), 3u);
  for (const auto& h : zero) EXPECT_EQ(h.Score, 0.0);

  // A query with NaN must not break the ranking; every chunk still comes back once.
  float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false with every number, and a standard sort that relies on a plain comparison of
  // such scores has undefined behaviour.
  auto broken = index->Search(std::vector<float>{nan, 1}, 6);
  ASSERT_EQ(broken.size(), 3u);
}

TEST_F(IndexTest, SearchUsesEveryDimensionOfLongVectors) {
  // 773 values: the vector loop, its four-wide tail and the scalar tail all contribute.
  auto index = open(dir_ / "rag.json");
  ASSERT_TRUE(index);
  // 773 = 24 * 32 + 4 + 1, so one block of four and a single value are left over.
  const size_t n = 773;
  std::vector<float> query(n), close(n), far(n);
  double dot = 0, qq = 0, ee = 0;
  for (size_t i = 0; i < n; ++i) {
    query[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    close[i] = query[i] + (i % 3 == 0 ? 0.05f : -0.02f);
    far[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
    dot += static_cast<double>(query[i]) * close[i];
    qq += static_cast<double>(query[i]) * query[i];
    ee += static_cast<double>(close[i]) * close[i];
  }
  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt", {"fern", "nah"}, {far, close}));
  auto hits = index->Search(query, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Text, "nah");
  EXPECT_NEAR(hits[0].Score, dot / (std::sqrt(qq) * std::sqrt(ee)), 1e-12);
  EXPECT_NEAR(dotProduct(query.data(), query.data(), n), qq, 1e-12 * qq);
}

TEST(DotProduct, EveryKernelCoversEveryLength) {
  // Lengths around the unrolled steps (32, 16 and 4 values) and their tails.
  std::vector<double> query(140);
  std::vector<float> values(140);
  // The factors are whole numbers from 1 to 7 and from -2 to 2, so no sum exceeds 140 * 14 = 1960
  // in size and none is rounded. The order in which a kernel adds cannot matter, which allows the
  // exact comparison below.
  for (size_t i = 0; i < query.size(); ++i) {
    query[i] = 1.0 + static_cast<double>(i % 7);
    values[i] = static_cast<float>(i % 5) - 2.0f;
  }
  ASSERT_STREQ(dotKernels().back().name, "portable");
  // The vector kernel of the processor is there, and dotProduct uses it.
#if defined(__aarch64__)
  EXPECT_STREQ(dotKernels().front().name, "neon");
#elif defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_STREQ(dotKernels().front().name, "avx2");
  }
#endif
  // Each listed kernel is called, so the list may hold only those this processor can run.
  for (const DotKernel& kernel : dotKernels()) {
    SCOPED_TRACE(kernel.name);
    // Length 0 must give 0. Up to 140, each remainder of 32 occurs at least four times, so each
    // tail length is also tried after full blocks.
    for (size_t n = 0; n <= 140; ++n) {
      SCOPED_TRACE(n);
      double want = 0;
      for (size_t i = 0; i < n; ++i) want += query[i] * values[i];
      EXPECT_EQ(kernel.dot(query.data(), values.data(), n), want);  // small integers: exact
    }
  }
}

TEST(DotProduct, EveryKernelAgreesOnLongRealVectors) {
  // An embedding's length with values of every sign and size, misaligned by one float.
  const size_t n = 1024;
  std::vector<double> query(n);
  // One extra float lets the values start at index 1, four bytes past the start of the storage.
  std::vector<float> storage(n + 1);
  double want = 0, scale = 0;
  for (size_t i = 0; i < n; ++i) {
    query[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0;
    storage[i + 1] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)) / (1 + i % 9));
    want += query[i] * storage[i + 1];
    // Rounding errors grow with the size of the products, not with their sum, in which positive
    // and negative terms cancel. The tolerance is therefore scaled by the sum of absolute values.
    scale += std::abs(query[i] * storage[i + 1]);
  }
  for (const DotKernel& kernel : dotKernels()) {
    SCOPED_TRACE(kernel.name);
    EXPECT_NEAR(kernel.dot(query.data(), storage.data() + 1, n), want, 1e-13 * scale);
  }
  // Equal to the last bit, since dotProduct must run the first listed kernel; another one may add
  // in a different order and round differently.
  EXPECT_EQ(dotProduct(query.data(), storage.data() + 1, n),
            dotKernels().front().dot(query.data(), storage.data() + 1, n));
}

TEST_F(IndexTest, SearchesDuringReplacementsSeeWholeDocuments) {
  auto index = open(dir_ / "rag.json");
  ASSERT_TRUE(index);
  // Builds the eight chunks of one indexing; the text before the dash, such as gen12 in gen12-3,
  // tells which indexing a hit came from.
  auto generation = [](int g) {
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 8; ++i) {
      texts.push_back("gen" + std::to_string(g) + "-" + std::to_string(i));
      vectors.push_back({1.0f, static_cast<float>(i)});
    }
    return std::make_pair(texts, vectors);
  };
  auto [texts, vectors] = generation(0);
  ASSERT_TRUE(index->ReplaceDocument("a", "a.txt", texts, vectors));

  std::atomic<bool> mixed{false};
  std::thread writer([&] {
    for (int g = 1; g <= 30; ++g) {
      auto [t, v] = generation(g);
      EXPECT_TRUE(index->ReplaceDocument("a", "a.txt", t, v));
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        auto hits = index->Search(std::vector<float>{1, 1}, 8);
        // The limit equals the document's size, so a search that saw the old chunks gone and the
        // new ones not yet in would return fewer than eight.
        if (hits.size() != 8) mixed = true;
        for (const auto& h : hits) {
          if (h.Text.substr(0, h.Text.find('-')) != hits[0].Text.substr(0, hits[0].Text.find('-')))
            mixed = true;
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(mixed) << "a search saw chunks of two indexings at once";
  EXPECT_EQ(index->Count(), 8u);
}

}  // namespace
}  // namespace orvane::rag
