/*
 * Checks how a client turns the server's model list and two requested names into one chat model
 * and one embedding model. Tests that need a server start a fake one first, because the client
 * takes its URL, and then read the status that ResolveModels returns or the client stores. An
 * answer queued on the server replaces its own list for one request, which is how odd, broken and
 * oversized lists reach the client.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.h"
#include "llm/client.h"

namespace orvane::llm {
namespace {

using fake::Answer;
using fake::Endpoint;
using testing::startFake;

// An empty want_chat or want_embed means that no such model is found. want_fallback is true only
// when another model replaces a missing named one: "mistral" with just bge-m3 installed finds no
// substitute, so it stays false.
struct SelectionCase {
  const char* name;
  std::vector<std::string> installed;  // in the server's order
  const char* requested_chat;
  const char* requested_embed;
  const char* want_chat;
  const char* want_embed;
  bool want_fallback;
};

// The choice follows sorted order, not the server's: of qwen3:8b and qwen3:14b the second wins,
// because '1' sorts before '8'. Embedding models are kept out of the chat choice, so
// nomic-embed-text and bge-m3 alone leave the chat model empty.
TEST(ModelSelection, ResolvesFromTheInstalledList) {
  const SelectionCase cases[] = {
      {"blank request is auto",
       {"qwen3:8b", "nomic-embed-text"},
       "   ",
       "",
       "qwen3:8b",
       "nomic-embed-text",
       false},
      {"AUTO in capitals", {"llama3", "bge-m3"}, "AUTO", "Auto", "llama3", "bge-m3", false},
      {"exact match ignores case, keeps listed form",
       {"qwen3:8b"},
       "Qwen3:8B",
       "auto",
       "qwen3:8b",
       "",
       false},
      {"requested :latest matches bare name",
       {"llama3"},
       "llama3:latest",
       "auto",
       "llama3",
       "",
       false},
      {"bare request matches :latest",
       {"llama3:latest"},
       " llama3 ",
       "auto",
       "llama3:latest",
       "",
       false},
      {"missing named model falls back", {"qwen3:8b"}, "mistral", "auto", "qwen3:8b", "", true},
      {"sorted order decides within a preference",
       {"qwen3:8b", "qwen3:14b"},
       "auto",
       "auto",
       "qwen3:14b",
       "",
       false},
      {"only embedding models: no chat model",
       {"nomic-embed-text", "bge-m3"},
       "auto",
       "auto",
       "",
       "nomic-embed-text",
       false},
      {"embedding preference beats list order",
       {"all-minilm", "nomic-embed-text:latest"},
       "auto",
       "auto",
       "",
       "nomic-embed-text:latest",
       false},
      {"granite chat vs granite embedding",
       {"granite-embedding:30m", "granite3.1-dense"},
       "auto",
       "auto",
       "granite3.1-dense",
       "granite-embedding:30m",
       false},
      {"chat preference by substring",
       {"phi4-mini", "llama3.1:8b"},
       "auto",
       "auto",
       "llama3.1:8b",
       "",
       false},
      {"phi matches phi4-mini", {"phi4-mini", "zeta"}, "auto", "auto", "phi4-mini", "", false},
      {"no preference: first non-embedding",
       {"zeta-chat", "alpha-chat", "my-embed-model"},
       "auto",
       "auto",
       "alpha-chat",
       "my-embed-model",
       false},
      {"missing named embedding model falls back",
       {"llama3", "bge-m3"},
       "llama3",
       "mxbai-embed-large",
       "llama3",
       "bge-m3",
       true},
      {"named model missing and nothing to fall back on",
       {"bge-m3"},
       "mistral",
       "auto",
       "",
       "bge-m3",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startFake(c.installed);
    auto client = Client::New(server->url(), c.requested_chat, c.requested_embed);
    Status st = client->ResolveModels(Context::Background());
    EXPECT_TRUE(st.Reachable);
    EXPECT_EQ(st.Model, c.want_chat);
    EXPECT_EQ(st.EmbeddingModel, c.want_embed);
    // The wanted names are C strings; without std::string the comparison would be between
    // pointers, not characters.
    EXPECT_EQ(st.ChatReady, std::string(c.want_chat) != "");
    EXPECT_EQ(st.EmbeddingReady, std::string(c.want_embed) != "");
    EXPECT_EQ(st.Fallback, c.want_fallback);
    EXPECT_EQ(st.LastError, "");
    Status stored = client->Status();
    EXPECT_EQ(json::encode(stored), json::encode(st));
  }
}

// Five entries shrink to three: the first has an empty name and uses its model field, the second
// is trimmed and its name outweighs "x", the third repeats it, and the last is blank in both
// fields. Qwen3:8b differs in case and is kept; sorting by byte puts its capital Q first.
TEST(ModelSelection, InstalledListIsTrimmedDeduplicatedAndSorted) {
  auto server = startFake({});
  server->Queue(Endpoint::Tags, Answer::Json({{"models",
                                               {{{"name", ""}, {"model", "llama3:8b"}},
                                                {{"name", " qwen3:8b "}, {"model", "x"}},
                                                {{"name", "qwen3:8b"}},
                                                {{"name", "Qwen3:8b"}},
                                                {{"name", "  "}, {"model", " "}}}}}));
  auto client = Client::New(server->url(), "auto", "auto");
  Status st = client->ResolveModels(Context::Background());
  EXPECT_EQ(st.Installed, (std::vector<std::string>{"Qwen3:8b", "llama3:8b", "qwen3:8b"}));
  EXPECT_EQ(st.Model, "Qwen3:8b");
}

// No resolution is run, so the status shows the requested names as the models and nothing as
// ready. The blank chat request already reads "auto", and the JSON text has no member for an
// installed list or an error.
TEST(ModelSelection, StatusBeforeResolutionAndItsJsonForm) {
  auto client = Client::New("http://127.0.0.1:1///", "  ", "nomic-embed-text");
  EXPECT_EQ(client->BaseURL(), "http://127.0.0.1:1");
  EXPECT_EQ(json::encode(client->Status()),
            R"({"reachable":false,"chatReady":false,"embeddingReady":false,"model":"auto",)"
            R"("embeddingModel":"nomic-embed-text","requestedModel":"auto",)"
            R"("requestedEmbeddingModel":"nomic-embed-text","fallback":false})");
}

TEST(ModelSelection, FailedResolutionKeepsModelsAndRecordsTheError) {
  auto server = startFake({"qwen3:8b", "bge-m3"});
  auto client = Client::New(server->url(), "auto", "auto");
  ASSERT_TRUE(client->ResolveModels(Context::Background()).ChatReady);

  struct FailureCase {
    const char* name;
    Answer answer;
    std::string want_error;
  };
  // The table is built after the server because one expected message contains the server's URL.
  FailureCase cases[] = {
      {"HTTP error with trimmed body", Answer::Raw(500, "  interner Fehler \n"),
       "ollama tags HTTP 500: interner Fehler"},
      {"invalid list", Answer::Raw(200, R"({"models":"none"})"), "ollama tags ungültig: "},
      {"cut off list", Answer::Raw(200, R"({"models":[)"), "ollama tags ungültig: "},
      {"dropped connection", Answer::Dropped(),
       "ollama nicht erreichbar: Get \"" + server->url() + "/api/tags\": "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Queue(Endpoint::Tags, c.answer);
    Status st = client->ResolveModels(Context::Background());
    EXPECT_FALSE(st.Reachable);
    EXPECT_FALSE(st.ChatReady);
    EXPECT_FALSE(st.EmbeddingReady);
    // Only the beginning is compared. A message shorter than that makes substr return less, so the
    // check fails without an exception.
    EXPECT_EQ(st.LastError.substr(0, c.want_error.size()), c.want_error) << st.LastError;
    EXPECT_EQ(st.Model, "qwen3:8b");
    EXPECT_EQ(st.EmbeddingModel, "bge-m3");
    EXPECT_EQ(st.Installed, (std::vector<std::string>{"bge-m3", "qwen3:8b"}));
    // The chosen model stays in use for requests.
    EXPECT_TRUE(client->Chat(Context::Background(), "", "Hallo", llm::ChatMode::Text).has_value());
  }

  // Each failure used up its queued answer, so the server lists its own two models again and the
  // error is cleared.
  Status recovered = client->ResolveModels(Context::Background());
  EXPECT_TRUE(recovered.Reachable);
  EXPECT_EQ(recovered.LastError, "");
}

TEST(ModelSelection, ModelListIsReadThroughItsByteLimit) {
  auto server = startFake({});
  // Valid JSON when read whole, but longer than the 8 MiB the client reads.
  std::string body = R"({"models":[)" + std::string(9u << 20, ' ') + R"({"name":"llama3"}]})";
  // The blanks begin after 11 bytes, so a read of 8 MiB ends among them, before the llama3 entry
  // and the closing brackets. What is left is incomplete JSON, reported as an invalid list and not
  // as an empty one.
  server->Queue(Endpoint::Tags, Answer::Raw(200, body));
  auto client = Client::New(server->url(), "auto", "auto");
  Status st = client->ResolveModels(Context::Background());
  EXPECT_FALSE(st.Reachable);
  EXPECT_EQ(st.LastError.rfind("ollama tags ungültig: ", 0), 0u) << st.LastError;
}

}  // namespace
}  // namespace orvane::llm
