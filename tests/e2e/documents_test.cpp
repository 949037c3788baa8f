// The document routes through the real binary, the fake LLM server's embeddings and real
// extraction programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

// Checks upload, indexing, search and deletion of documents over HTTP, comparing the answers with
// the state file and with the embedding requests the fake LLM server recorded. longLetter() gives
// the first test a text whose chunk count is known in advance: size() counts bytes, with ö and ä
// taking two each, and the loop ends at 19006 bytes or 18358 characters. Either length needs
// seventeen chunks, since sixteen reach only 1300 + 15 * 1120 = 18100. The other two tests run
// without a fake server and cover failed indexing and refused uploads.
std::string longLetter() {
  // About 19,000 characters of German prose: seventeen chunks of 1300 with 180 overlap.
  std::string text;
  for (int i = 0; text.size() < 19000; ++i) {
    text += "Absatz " + std::to_string(i) + ": Die Stadtwerke erhöhen den Abschlag ab März. ";
  }
  return text;
}

TEST(DocumentRoutes, UploadIndexesInBatchesOfSixteenAndSearchFindsIt) {
  auto fake = *fake::FakeOllama::Start(
      fake::FakeOptions{.models = {"llama3.2:3b", "nomic-embed-text:latest"}});
  ServerProcess server(Env{{"OLLAMA_URL", fake->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  // Drops whatever the server asked during startup, so the batch sizes checked below come from
  // this upload alone.
  fake->ClearRequests();
  testing::MultipartFormDataItems form = {{"file", longLetter(), "abschlag.txt", "text/plain"}};
  auto res = c.Post("/api/documents", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto answer = json::parse(res->body);
  EXPECT_EQ(answer["indexed"], true);
  EXPECT_EQ(answer["indexError"], "");
  EXPECT_EQ(answer["document"]["chunkCount"], 0);  // the record as first stored
  EXPECT_EQ(answer["document"]["mime"].get<std::string>().rfind("text/plain", 0), 0u);

  auto state = json::parse(readFile(server.dataFile()).value());
  ASSERT_EQ(state["documents"].size(), 1u);
  int chunks = state["documents"][0]["chunkCount"];
  EXPECT_EQ(chunks, 17);
  // One entry per embedding request, holding how many chunks it carried: 17 chunks split into 16
  // and 1. Collected before the searches, so nothing they request can join the list.
  std::vector<size_t> batches;
  for (const auto& r : fake->Requests("/api/embed")) batches.push_back(r.json["input"].size());
  EXPECT_EQ(batches, (std::vector<size_t>{16, 1}));
  EXPECT_EQ(state["activity"][0]["message"], "Dokument indexiert: abschlag.txt");

  auto hits = c.Post("/api/rag/search", R"({"query":"Abschlag der Stadtwerke","limit":0})",
                     "application/json");
  ASSERT_TRUE(hits);
  auto found = json::parse(hits->body)["hits"];
  EXPECT_EQ(found.size(), 6u);  // a limit outside 1..20 means 6
  // 20 is the top of the accepted range and exceeds the 17 chunks, so the whole index comes back.
  auto twenty = json::parse(
      c.Post("/api/rag/search", R"({"query":"Abschlag","limit":20})", "application/json")
          ->body)["hits"];
  EXPECT_EQ(twenty.size(), 17u);
  auto blank = c.Post("/api/rag/search", R"({"query":"  "})", "application/json");
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(blank->body, "Query fehlt\n");

  auto health = json::parse(c.Get("/api/health")->body);
  EXPECT_EQ(health["ragChunks"], 17);
  std::string id = state["documents"][0]["id"];
  // Deletion has to remove the chunks along with the record; the health count falls from 17 to 0.
  ASSERT_EQ(c.Delete("/api/documents/" + id)->status, 200);
  EXPECT_EQ(json::parse(c.Get("/api/health")->body)["ragChunks"], 0);
}

TEST(DocumentRoutes, IndexingFailureWhileTheLlmServerIsDown) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  testing::MultipartFormDataItems form = {{"file", "Elternabend am Donnerstag.", "notiz.md", ""}};
  auto res = c.Post("/api/documents", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto answer = json::parse(res->body);
  EXPECT_EQ(answer["indexed"], false);
  EXPECT_FALSE(answer["indexError"].get<std::string>().empty());
  auto state = json::parse(readFile(server.dataFile()).value());
  // The upload still counts as a success: the text is stored although indexing it failed.
  EXPECT_EQ(state["documents"][0]["text"], "Elternabend am Donnerstag.");
  EXPECT_EQ(state["activity"][0]["kind"], "warning");
  EXPECT_EQ(state["activity"][0]["message"].get<std::string>().rfind(
                "RAG-Indexierung für notiz.md fehlgeschlagen: ", 0),
            0u);
  auto search = c.Post("/api/rag/search", R"({"query":"Elternabend"})", "application/json");
  EXPECT_EQ(search->status, 502);
}

TEST(DocumentRoutes, UploadErrors) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  auto not_form = c.Post("/api/documents", "{}", "application/json");
  EXPECT_EQ(not_form->status, 400);
  EXPECT_EQ(not_form->body, "Upload zu groß oder ungültig\n");
  testing::MultipartFormDataItems other = {{"datei", "x", "a.txt", "text/plain"}};
  auto missing = c.Post("/api/documents", other);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "Datei fehlt\n");
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // \x7fE would be read as a single value too large for a char.
  testing::MultipartFormDataItems binary = {{"file",
                                             "\x7f"
                                             "ELF",
                                             "programm.exe", ""}};
  auto unsupported = c.Post("/api/documents", binary);
  EXPECT_EQ(unsupported->status, 422);
}

}  // namespace
}  // namespace orvane
