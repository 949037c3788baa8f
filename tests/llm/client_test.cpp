/*
 * Runs the model client against a scripted HTTP server and checks both ends: the requests that
 * arrive and the results, errors and trace events that come back. A typical test starts the fake
 * with a list of installed models, queues answers for an endpoint, calls the client and then reads
 * the recorded requests. Answers are queued before the call that is to receive them; without one
 * the fake answers by itself. Clients made with "auto" choose a model from the server's list,
 * while those with a named model use it directly, and the counts of /api/tags requests tell the
 * two apart.
 */
#include "llm/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"

namespace orvane::llm {
namespace {

using fake::Answer;
using fake::Endpoint;
using testing::closedPort;
using testing::startFake;
using testing::urlFor;

// Gives a null value when nothing reached the path, so a comparison fails instead of reading the
// back of an empty vector.
json::Value lastBody(const fake::FakeOllama& server, std::string_view path) {
  auto requests = server.Requests(path);
  return requests.empty() ? json::Value() : requests.back().json;
}

// Works for whatever path it is given, embeddings included. A request without a model adds an
// empty string, so the length still equals the number of requests.
std::vector<std::string> chatModels(const fake::FakeOllama& server, std::string_view path) {
  std::vector<std::string> models;
  for (const auto& r : server.Requests(path)) models.push_back(r.json.value("model", ""));
  return models;
}

TEST(ChatRequest, JsonModeSendsFormatAndPlannerOptions) {
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  // Each set holds context size, prediction limit and temperature, in that order. The first serves
  // text chats, the second JSON chats, as the two bodies below show.
  client->ConfigureGeneration({16384, 1200, 0.15}, {8192, 0, 0});

  server->Queue(Endpoint::Chat, Answer::Text("  {\"ok\":true}\n"));
  auto planned = client->Chat(Context::Background(), "System", "Plan", llm::ChatMode::Json);
  ASSERT_TRUE(planned.has_value()) << planned.error().message;
  // The blanks and the line break around the scripted answer are gone: Chat trims its reply.
  EXPECT_EQ(*planned, "{\"ok\":true}");
  auto requests = server->Requests("/api/chat");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The raw body is compared, so the order of the members counts too. A prediction limit of 0 is
  // left out, but a temperature of 0 is sent because the positive context size makes the options
  // worth sending.
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3:8b","messages":[{"role":"system","content":"System"},)"
            R"({"role":"user","content":"Plan"}],"stream":false,"format":"json",)"
            R"("options":{"num_ctx":8192,"temperature":0}})");

  auto chatted = client->Chat(Context::Background(), "System", "Hallo", llm::ChatMode::Text);
  ASSERT_TRUE(chatted.has_value()) << chatted.error().message;
  json::Value body = lastBody(*server, "/api/chat");
  // Text mode leaves the format member out altogether rather than sending it empty.
  EXPECT_FALSE(body.contains("format"));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(json::encodeValue(body["options"]),
            R"({"num_ctx":16384,"num_predict":1200,"temperature":0.15})");
}

// The options member appears once at least one value is above zero. Here neither {0, 0, 0} nor
// {-1, 0, 0} has one, so a temperature of 0 on its own is not sent and the server keeps its
// defaults.
TEST(ChatRequest, OptionsWithNothingPositiveAreNotSent) {
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  client->ConfigureGeneration({0, 0, 0}, {-1, 0, 0});
  ASSERT_TRUE(client->Chat(Context::Background(), "", "a", llm::ChatMode::Text).has_value());
  ASSERT_TRUE(client->Chat(Context::Background(), "", "b", llm::ChatMode::Json).has_value());
  for (const auto& r : server->Requests("/api/chat")) {
    EXPECT_FALSE(r.json.contains("options")) << r.body;
    EXPECT_EQ(r.json["stream"], false);
  }
}

// Roles are trimmed and case-folded before they are compared, while the text of a kept turn goes
// out with its blanks. An assistant turn that also called a tool keeps its text and loses the
// call.
TEST(ChatRequest, HistoryKeepsOnlyUserAndAssistantTurnsWithText) {
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  std::vector<Turn> history = {
      {"system", "alte Anweisung", {}},
      {"tool", "{\"ok\":true}", {}},
      {"user", "   ", {}},
      {"assistant", "Erledigt.", {{ToolFunctionCall{"add_task", {{"title", "x"}}, ""}}}},
      {" User ", "  Danke ", {}},
      {"ASSISTANT", "", {}},
  };
  ASSERT_TRUE(
      client->ChatWithHistory(Context::Background(), "  ", history, "", llm::ChatMode::Text));
  // Of six turns two remain: system and tool have the wrong role, "   " and "" have no text. The
  // blank system prompt is dropped as well, but the new user message is sent even when it is
  // empty.
  EXPECT_EQ(json::encodeValue(lastBody(*server, "/api/chat")["messages"]),
            R"([{"role":"assistant","content":"Erledigt."},{"role":"user","content":"  Danke "},)"
            R"({"role":"user","content":""}])");

  ASSERT_TRUE(
      client->ChatWithHistory(Context::Background(), " Sei kurz. ", {}, "Hi", llm::ChatMode::Text));
  // A system prompt with text is sent untrimmed; trimming serves only to tell whether it is blank.
  EXPECT_EQ(json::encodeValue(lastBody(*server, "/api/chat")["messages"]),
            R"([{"role":"system","content":" Sei kurz. "},{"role":"user","content":"Hi"}])");
}

// Unlike ChatWithHistory, this call does not filter: the assistant turn with empty text and the
// tool's result must stay, or the model could not link the result to its call.
TEST(ChatRequest, ToolRequestSendsMessagesAndToolsUnchanged) {
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  client->ConfigureGeneration({1, 1, 1}, {2, 2, 2});  // not used for tool requests
  std::vector<Turn> messages = {
      {"system", "Du bist ORVANE.", {}},
      {"user", "Füge Milch hinzu", {}},
      {"assistant", "", {{ToolFunctionCall{"add_grocery", {{"name", "Milch"}}, ""}}}},
      {"tool", "{\"ok\":true}", {}},
  };
  Tool tool{"function",
            {"add_grocery",
             "Fügt einen Artikel hinzu",
             {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}};
  server->Queue(Endpoint::Chat, Answer::Text("  Milch steht auf der Liste. "));
  // The options come with the call itself, which is why the sets configured above must not show in
  // the body.
  auto turn = client->ChatWithTools(Context::Background(), messages, {tool}, {4096, 0, 0});
  ASSERT_TRUE(turn.has_value()) << turn.error().message;
  EXPECT_EQ(turn->Content, "  Milch steht auf der Liste. ");  // not trimmed
  // Both sides are written out as text, so the order of the members is compared along with their
  // values.
  EXPECT_EQ(lastBody(*server, "/api/chat").dump(),
            json::Value({{"model", "qwen3:8b"},
                         {"messages", json::toValue(messages)},
                         {"stream", false},
                         {"tools", json::toValue(std::vector<Tool>{tool})},
                         {"options", {{"num_ctx", 4096}, {"temperature", 0}}}})
                .dump());

  // With no tools and no positive option the members are absent, not empty. No format is sent in
  // either case.
  ASSERT_TRUE(client->ChatWithTools(Context::Background(), messages, {}, {}));
  json::Value bare = lastBody(*server, "/api/chat");
  EXPECT_FALSE(bare.contains("tools"));
  EXPECT_FALSE(bare.contains("options"));
  EXPECT_FALSE(bare.contains("format"));
}

// Models send arguments as an object or as a string holding one. Null, a missing member and a
// blank string count as no arguments and become an empty object; what is left is an error on the
// call.
TEST(ToolCalls, ArgumentFormsDecodeOrCarryTheirError) {
  struct ArgumentCase {
    const char* name;
    // The optional keeps two cases apart: a JSON null is a value and is sent as null, whereas
    // nullopt leaves the member out.
    std::optional<json::Value> arguments;  // nullopt: the member is absent
    std::optional<json::Value> want;       // nullopt: the call carries an arguments error
  };
  const json::Value object = {{"title", "Müll rausbringen"}, {"when", {{"day", "morgen"}}}};
  const ArgumentCase cases[] = {
      {"object", object, object},
      {"string holding the object", json::Value(object.dump()), object},
      {"string with blanks around the object", json::Value("  " + object.dump() + "\n"), object},
      {"null", json::Value(), json::Value::object()},
      {"absent", std::nullopt, json::Value::object()},
      {"empty string", json::Value(""), json::Value::object()},
      {"blank string", json::Value("  "), json::Value::object()},
      {"number", json::Value(5), std::nullopt},
      {"list", json::Value::array({1}), std::nullopt},
      {"string holding a list", json::Value("[1,2]"), std::nullopt},
      {"string that is not JSON", json::Value("title=x"), std::nullopt},
  };
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  // One server and client serve the whole table, because each case queues one answer and uses it
  // up with one request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value call = {{"name", "add_task"}};
    if (c.arguments) call["arguments"] = *c.arguments;
    // The text beside the call shows that the content survives even when the arguments do not
    // decode.
    server->Queue(Endpoint::Chat, Answer::ToolCalls(json::Value::array({call}), "Mache ich."));
    auto turn = client->ChatWithTools(Context::Background(), {{"user", "x", {}}}, {}, {});
    // The answer reads in every case; only the one call is marked.
    ASSERT_TRUE(turn.has_value()) << turn.error().message;
    EXPECT_EQ(turn->Role, "assistant");
    EXPECT_EQ(turn->Content, "Mache ich.");
    ASSERT_EQ(turn->ToolCalls.size(), 1u);
    EXPECT_EQ(turn->ToolCalls[0].Function.Name, "add_task");
    if (!c.want) {
      EXPECT_FALSE(turn->ToolCalls[0].Function.ArgumentsError.empty());
      // A marked call still carries an object, so code that reads the arguments before the error
      // finds an empty one and not the malformed value.
      EXPECT_EQ(turn->ToolCalls[0].Function.Arguments, json::Value::object());
      continue;
    }
    EXPECT_TRUE(turn->ToolCalls[0].Function.ArgumentsError.empty());
    EXPECT_EQ(turn->ToolCalls[0].Function.Arguments, *c.want);
  }
}

// The two calls also differ in form, one without arguments and one with them in a string, so each
// is decoded by itself.
TEST(ToolCalls, SeveralCallsKeepTheirOrder) {
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  server->Queue(Endpoint::Chat,
                Answer::ToolCalls(json::Value::array(
                    {{{"name", "get_time"}},
                     {{"name", "add_grocery"}, {"arguments", R"({"name":"Brot"})"}}})));
  auto turn = client->ChatWithTools(Context::Background(), {{"user", "x", {}}}, {}, {});
  ASSERT_TRUE(turn.has_value()) << turn.error().message;
  ASSERT_EQ(turn->ToolCalls.size(), 2u);
  EXPECT_EQ(turn->ToolCalls[0].Function.Name, "get_time");
  EXPECT_EQ(turn->ToolCalls[1].Function.Arguments, json::Value({{"name", "Brot"}}));
}

// Chooses the client call of a table case, and with it the endpoint: Chat and Tools share
// /api/chat, Embed has its own.
enum class Kind { Chat, Tools, Embed };

// Brings the three calls to one result type so that a table can mix them. Errors pass through
// unchanged; success gives the reply's text or, for embeddings, the number of vectors.
Result<std::string> run(Client& client, Kind kind, const Context& ctx = Context::Background()) {
  switch (kind) {
    case Kind::Chat:
      return client.Chat(ctx, "", "Hallo", llm::ChatMode::Text);
    case Kind::Tools: {
      auto turn = client.ChatWithTools(ctx, {{"user", "Hallo", {}}}, {}, {});
      if (!turn) return std::unexpected(turn.error());
      return turn->Content;
    }
    case Kind::Embed: {
      // Two inputs are needed by the count mismatch case below, whose scripted answer holds a
      // single vector.
      auto vectors = client.Embed(ctx, {"eins", "zwei"});
      if (!vectors) return std::unexpected(vectors.error());
      return std::to_string(vectors->size());
    }
  }
  // Each enumerator returns above, but an enum can hold other values, so the function still needs
  // a return at its end.
  return "";
}

// The message names the endpoint's kind and the cause. An error status quotes the trimmed body, so
// "  kaputt \n" ends as "kaputt"; an error member in a 200 answer is a failure too and is quoted
// without a status.
TEST(Errors, EachFailureHasItsText) {
  struct ErrorCase {
    const char* name;
    Kind kind;
    Answer answer;
    // Only the beginning is compared, since a dropped connection ends in a cause that can vary
    // with the platform.
    std::string want_prefix;
  };
  auto server = startFake({"qwen3:8b", "bge-m3"});
  const std::string chat_url = server->url() + "/api/chat";
  const std::string embed_url = server->url() + "/api/embed";
  ErrorCase cases[] = {
      {"chat HTTP error", Kind::Chat, Answer::Raw(500, "  kaputt \n"), "ollama HTTP 500: kaputt"},
      {"tools HTTP error", Kind::Tools, Answer::Error(400, "qwen3:8b does not support tools"),
       R"(ollama HTTP 400: {"error":"qwen3:8b does not support tools"})"},
      {"chat server error", Kind::Chat, Answer::Error(200, "overloaded"), "ollama: overloaded"},
      {"chat dropped connection", Kind::Chat, Answer::Dropped(),
       "ollama nicht erreichbar: Post \"" + chat_url + "\": "},
      {"embed HTTP error", Kind::Embed, Answer::Raw(503, "busy"), "ollama embed HTTP 503: busy"},
      {"embed server error", Kind::Embed, Answer::Error(200, "input too long"),
       "ollama embed: input too long"},
      {"embed dropped connection", Kind::Embed, Answer::Dropped(),
       "ollama embeddings nicht erreichbar: Post \"" + embed_url + "\": "},
      {"embed count mismatch", Kind::Embed, Answer::Embeddings({{1, 0}}),
       "ollama embed: 1 Vektoren für 2 Inputs"},
  };
  // The same client goes through the whole table, so a failure must leave it fit for the next
  // request.
  auto client = Client::New(server->url(), "qwen3:8b", "bge-m3");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Queue(c.kind == Kind::Embed ? Endpoint::Embed : Endpoint::Chat, c.answer);
    auto result = run(*client, c.kind);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.substr(0, c.want_prefix.size()), c.want_prefix)
        << result.error().message;
  }
  // Undecodable answers fail with the decoder's own text.
  for (Kind kind : {Kind::Chat, Kind::Embed}) {
    server->Queue(kind == Kind::Embed ? Endpoint::Embed : Endpoint::Chat,
                  Answer::Raw(200, "<html>"));
    auto result = run(*client, kind);
    ASSERT_FALSE(result.has_value());
    // rfind with position 0 looks at the start alone and gives 0 when the message begins with
    // "ollama"; anything else means the text was passed on without that prefix.
    EXPECT_NE(result.error().message.rfind("ollama", 0), 0u) << result.error().message;
  }
  EXPECT_EQ(server->Requests("/api/tags").size(), 0u);  // named models: no resolution needed
}

// An "auto" client that finds no fitting model fails before it sends a chat or embedding request.
// The error is matched by identity as well as by text, so callers can tell a missing chat model
// from a missing embedding model.
TEST(Errors, NoModelOfTheKindFailsWithoutARequest) {
  // An embedding model is installed, so the server is reachable and its list is not empty; the
  // model is just not one for chatting.
  auto server = startFake({"bge-m3"});
  auto client = Client::New(server->url(), "auto", "auto");
  auto chat = client->Chat(Context::Background(), "", "Hallo", llm::ChatMode::Text);
  ASSERT_FALSE(chat.has_value());
  EXPECT_TRUE(isError(chat.error(), ErrNoChatModel));
  EXPECT_EQ(chat.error().message, "kein lokales Ollama-Chatmodell verfügbar");
  auto tools = client->ChatWithTools(Context::Background(), {}, {}, {});
  ASSERT_FALSE(tools.has_value());
  EXPECT_TRUE(isError(tools.error(), ErrNoChatModel));
  EXPECT_EQ(server->Requests("/api/chat").size(), 0u);
  // Each request without a model asked for the list again.
  EXPECT_EQ(server->Requests("/api/tags").size(), 2u);

  server->SetModels({"qwen3:8b"});
  // A new client starts without anything learned from the earlier list, and the swapped list now
  // lacks an embedding model.
  client = Client::New(server->url(), "auto", "auto");
  auto embed = client->Embed(Context::Background(), {"Text"});
  ASSERT_FALSE(embed.has_value());
  EXPECT_TRUE(isError(embed.error(), ErrNoEmbeddingModel));
  EXPECT_EQ(embed.error().message, "kein lokales Ollama-Embeddingmodell verfügbar");
  EXPECT_FALSE(isError(embed.error(), ErrNoChatModel));
  EXPECT_EQ(server->Requests("/api/embed").size(), 0u);
}

// A remembered model can vanish from the server. The client then asks for the list again and
// repeats the request once if another model is chosen; a second failure goes to the caller.
TEST(Retry, ModelNotFoundResolvesAgainAndRetriesOnce) {
  struct RetryCase {
    const char* name;
    Kind kind;
    std::vector<Answer> script;             // first answers of the endpoint; then the defaults
    std::vector<std::string> models_after;  // installed once the client has resolved
    std::vector<std::string> want_models;   // models of the requests sent, in order
    bool want_ok;
    std::string want_error_prefix;
  };
  // First case traced: the client has settled on qwen3:8b, the server now holds llama3. The
  // request for qwen3:8b fails as not found, the list is read again and the same request goes out
  // with llama3. Cases with an empty script get their 404 from the fake itself, because the model
  // is no longer installed. In the fourth case qwen3:8b:latest counts as the model already tried,
  // so nothing is repeated.
  RetryCase cases[] = {
      {"200 with a not-found error",
       Kind::Chat,
       {Answer::Error(200, "model 'qwen3:8b' not found")},
       {"llama3"},
       {"qwen3:8b", "llama3"},
       true,
       ""},
      {"404 of the real server, tools",
       Kind::Tools,
       {},
       {"llama3"},
       {"qwen3:8b", "llama3"},
       true,
       ""},
      {"404 of the real server, embed",
       Kind::Embed,
       {},
       {"qwen3:8b", "nomic-embed-text"},
       {"bge-m3", "nomic-embed-text"},
       true,
       ""},
      {"same model chosen again: no retry",
       Kind::Chat,
       {Answer::Error(404, "model 'qwen3:8b' not found")},
       {"qwen3:8b:latest", "bge-m3"},
       {"qwen3:8b"},
       false,
       R"(ollama HTTP 404: {"error":"model 'qwen3:8b' not found"})"},
      {"the retry's failure is returned",
       Kind::Chat,
       {Answer::Error(404, "model 'qwen3:8b' not found"),
        Answer::Error(404, "model 'llama3' not found")},
       {"llama3"},
       {"qwen3:8b", "llama3"},
       false,
       R"(ollama HTTP 404: {"error":"model 'llama3' not found"})"},
      {"other errors are not retried",
       Kind::Chat,
       {Answer::Error(500, "model loading failed")},
       {"llama3"},
       {"qwen3:8b"},
       false,
       "ollama HTTP 500: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps request counts and queued answers from running over into
    // the next.
    auto server = startFake({"qwen3:8b", "bge-m3"});
    auto client = Client::New(server->url(), "auto", "auto");
    // The client must settle on its models before the list is swapped; otherwise its first request
    // would already choose from the new list and there would be nothing to retry.
    ASSERT_TRUE(client->ResolveModels(Context::Background()).ChatReady);
    server->SetModels(c.models_after);
    for (auto& a : c.script)
      server->Queue(c.kind == Kind::Embed ? Endpoint::Embed : Endpoint::Chat, a);

    auto result = run(*client, c.kind);
    std::string path = c.kind == Kind::Embed ? "/api/embed" : "/api/chat";
    // The recorded models show the number of attempts and their order at once: two names mean one
    // retry.
    EXPECT_EQ(chatModels(*server, path), c.want_models);
    EXPECT_EQ(result.has_value(), c.want_ok) << (result ? *result : result.error().message);
    if (!result) {
      EXPECT_EQ(result.error().message.rfind(c.want_error_prefix, 0), 0u) << result.error().message;
    }
    // One list request comes from ResolveModels above; a not-found answer adds a second, even if
    // the same model is chosen and no retry follows. The 500 case stays at one although its text
    // also speaks of a model.
    bool expect_resolution =
        c.want_models.size() > 1 || c.want_error_prefix.find("not found") != std::string::npos;
    EXPECT_EQ(server->Requests("/api/tags").size(), expect_resolution ? 2u : 1u);
  }
}

TEST(Embed, VectorsComeBackInInputOrder) {
  auto server = startFake({"nomic-embed-text"});
  auto client = Client::New(server->url(), "auto", "auto");
  // The first and third text are equal on purpose: repeated inputs are not merged, so three
  // vectors must come back.
  std::vector<std::string> texts = {"Milch kaufen", "Zahnarzt am Montag", "Milch kaufen"};
  auto vectors = client->Embed(Context::Background(), texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The fake computes its vectors from the text, so the expected one can be worked out here and
    // a swapped order would show.
    EXPECT_EQ((*vectors)[i], fake::FakeOllama::EmbedText(texts[i], 384));
  }
  // The texts go out in one request, with truncate set so that the server shortens an input that
  // is too long.
  EXPECT_EQ(
      lastBody(*server, "/api/embed").dump(),
      json::Value({{"model", "nomic-embed-text"}, {"input", texts}, {"truncate", true}}).dump());
}

// Checks the fake rather than the client: tests that rank texts by similarity can rely on its
// vectors only if these properties hold.
TEST(Embed, FakeVectorsAreUnitLengthAndCloserForRelatedTexts) {
  // For vectors of unit length the dot product is the cosine of the angle between them. Both must
  // have the same length, as the loop runs over the first.
  auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
  };
  auto milk = fake::FakeOllama::EmbedText("Milch und Brot kaufen", 384);
  auto bread = fake::FakeOllama::EmbedText("Brot und Milch einkaufen", 384);
  auto dentist = fake::FakeOllama::EmbedText("Zahnarzttermin am Montag", 384);
  EXPECT_NEAR(dot(milk, milk), 1.0, 1e-9);
  // An empty text has a vector of length 1 as well, not one of zeros, which would have no
  // direction to compare.
  EXPECT_NEAR(dot(fake::FakeOllama::EmbedText("", 384), fake::FakeOllama::EmbedText("", 384)), 1.0,
              1e-9);
  EXPECT_GT(dot(milk, bread), 0.5);
  // Related texts must lead by a clear margin of 0.3, so a chance overlap does not satisfy the
  // test.
  EXPECT_GT(dot(milk, bread), dot(milk, dentist) + 0.3);
}

TEST(Embed, NoInputsMeansNoRequestAtAll) {
  auto server = startFake({"nomic-embed-text"});
  auto client = Client::New(server->url(), "auto", "auto");
  auto vectors = client->Embed(Context::Background(), {});
  ASSERT_TRUE(vectors.has_value());
  EXPECT_TRUE(vectors->empty());
  // Without a path, Requests() covers every endpoint: not even the model list was asked for,
  // although the model is "auto".
  EXPECT_TRUE(server->Requests().empty());
}

// The same client object lives through the outage, so recovery must not need a new one.
TEST(Recovery, AutoModelResolvesOnceTheServerIsUp) {
  int port = closedPort();
  auto client = Client::New(urlFor(port), "auto", "auto");
  Status down = client->ResolveModels(Context::Background());
  EXPECT_FALSE(down.Reachable);
  // Before a successful resolution the status shows the configured word, not a model name.
  EXPECT_EQ(down.Model, "auto");
  // The comparison stops after the URL because the cause that follows comes from the failed
  // connection.
  EXPECT_EQ(
      down.LastError.rfind("ollama nicht erreichbar: Get \"" + urlFor(port) + "/api/tags\": ", 0),
      0u)
      << down.LastError;
  auto degraded = client->Chat(Context::Background(), "", "Hallo", llm::ChatMode::Text);
  ASSERT_FALSE(degraded.has_value());
  // The chat call tries to resolve by itself; with the server still down it reports the missing
  // model.
  EXPECT_TRUE(isError(degraded.error(), ErrNoChatModel));

  // The fake must take the very port the client was given. The pointer is checked before the lines
  // below use it.
  auto server = startFake({"llama3.2:latest", "nomic-embed-text"}, port);
  ASSERT_NE(server, nullptr);
  auto reply = client->Chat(Context::Background(), "", "Hallo", llm::ChatMode::Text);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(chatModels(*server, "/api/chat"), std::vector<std::string>{"llama3.2:latest"});
  Status up = client->Status();
  EXPECT_TRUE(up.Reachable);
  EXPECT_EQ(up.LastError, "");
  EXPECT_TRUE(client->Embed(Context::Background(), {"x"}).has_value());
  // A single list request settles both models: the chat triggers it, and the embedding call finds
  // its model already chosen.
  EXPECT_EQ(server->Requests("/api/tags").size(), 1u);
}

// A named model needs no list. The failed resolution must not block later requests, and the chat
// goes out without asking for /api/tags first.
TEST(Recovery, NamedModelIsUsedWithoutResolvingAgain) {
  int port = closedPort();
  auto client = Client::New(urlFor(port), "llama3", "auto");
  EXPECT_FALSE(client->ResolveModels(Context::Background()).Reachable);

  auto server = startFake({"llama3"}, port);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(client->Chat(Context::Background(), "", "Hallo", llm::ChatMode::Text).has_value());
  EXPECT_EQ(chatModels(*server, "/api/chat"), std::vector<std::string>{"llama3"});
  EXPECT_TRUE(server->Requests("/api/tags").empty());
}

// A timeout and a cancel both end a running exchange; the message has the same prefix in each case
// and differs in its last words.
TEST(Deadline, EndsASlowExchange) {
  auto server = startFake({"qwen3:8b"});
  auto client = Client::New(server->url(), "qwen3:8b", "auto");
  const std::string prefix = "ollama nicht erreichbar: Post \"" + server->url() + "/api/chat\": ";

  server->Queue(Endpoint::Chat, Answer::Text("spät").after(std::chrono::seconds(20)));
  // The steady clock is unaffected by changes of the system time, which could distort the measured
  // wait.
  auto start = std::chrono::steady_clock::now();
  auto late =
      client->ChatWithTools(Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                            {{"user", "x", {}}}, {}, {});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, prefix + "context deadline exceeded");
  EXPECT_LT(waited, std::chrono::seconds(10));  // far from the scripted 20 s

  // The first delayed answer went to the request that timed out, so the second request needs its
  // own.
  server->Queue(Endpoint::Chat, Answer::Text("spät").after(std::chrono::seconds(20)));
  // The context is cancelled from another thread because the chat call below blocks this one. The
  // pause of 200 ms gives the request time to get under way.
  Context cancellable = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellable.Cancel();
  });
  auto cancelled = client->Chat(cancellable, "", "x", llm::ChatMode::Text);
  // The join comes before the first ASSERT: a failing ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, prefix + "context canceled");

  // An expired context sends nothing.
  server->ClearRequests();
  Context expired = Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  auto none = client->Chat(expired, "", "x", llm::ChatMode::Text);
  ASSERT_FALSE(none.has_value());
  // The text is the same as for a timeout during the exchange, so callers need not tell the two
  // apart.
  EXPECT_EQ(none.error().message, prefix + "context deadline exceeded");
  EXPECT_TRUE(server->Requests().empty());
}

// One call of the trace hook, kept for later checks. The hook receives views and references that
// need not outlive the call, so the event holds its own copies.
struct TraceEvent {
  std::string stage, direction;
  // Without a value the event had no data at all, which differs from data that is JSON null.
  std::optional<json::Value> data;
  std::string error;
  std::chrono::nanoseconds elapsed;
  std::string trace_id;
};

// Collects trace events behind a mutex, since a client shared by several threads calls the hook
// from each of them.
class Recorder {
 public:
  // The returned hook holds a pointer to this recorder, which must therefore stay alive and in
  // place as long as the client may call it.
  TraceHook hook() {
    return [this](const Context& ctx, std::string_view stage, std::string_view direction,
                  const std::optional<json::Value>& data, std::string_view error,
                  std::chrono::nanoseconds elapsed) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(stage), std::string(direction), data, std::string(error),
                         elapsed, ctx.TraceID()});
    };
  }
  // Hands over the events and leaves the list empty under one lock, so each step of a test sees
  // only what happened since the last call.
  std::vector<TraceEvent> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<TraceEvent> events_;
};

// Lists the members in their stored order, so a comparison checks the order too. Missing data or a
// value that is not an object gives an empty list.
std::vector<std::string> keys(const std::optional<json::Value>& data) {
  std::vector<std::string> out;
  if (data && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it) out.push_back(it.key());
  }
  return out;
}

// Each exchange reports a request event and a response event. The steps share one client and empty
// the recorder after each call, so the counts belong to one call.
TEST(Trace, ReportsEveryStageWithItsData) {
  auto server = startFake({"qwen3:8b", "bge-m3"});
  auto client = Client::New(server->url(), "auto", "auto");
  Recorder recorder;
  client->SetTraceHook(recorder.hook());
  const Context ctx = Context::Background().WithTrace("test_1");

  server->Queue(Endpoint::Chat, Answer::ToolCalls(json::Value::array({{{"name", "get_time"}}})));
  // The first call on an "auto" client must resolve the models too, hence four events: two for the
  // list and two for the tool request. Later calls reuse the choice and give two.
  ASSERT_TRUE(client->ChatWithTools(ctx, {{"user", "Wie spät?", {}}}, {}, {0, 0, 0.2}));
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].stage, "models.request");
  EXPECT_EQ(events[0].direction, "input");
  EXPECT_EQ(json::encodeValue(*events[0].data),
            R"({"base_url":")" + server->url() +
                R"(","requested_model":"auto","requested_embedding_model":"auto"})");
  EXPECT_EQ(events[1].stage, "models.response");
  EXPECT_EQ(events[1].direction, "output");
  EXPECT_EQ((*events[1].data)["model"], "qwen3:8b");
  EXPECT_EQ(events[2].stage, "tools.request");
  EXPECT_EQ(events[2].direction, "input");
  // A request event comes before the exchange, so its elapsed time is zero; the response event
  // carries the measured time.
  EXPECT_EQ(events[2].elapsed.count(), 0);
  EXPECT_EQ(keys(events[2].data),
            (std::vector<std::string>{"model", "messages", "tools", "options"}));
  // A temperature above zero is enough to make options; the two zero limits are left out.
  EXPECT_EQ((*events[2].data)["options"], json::Value({{"temperature", 0.2}}));
  EXPECT_EQ(events[3].stage, "tools.response");
  EXPECT_EQ(events[3].direction, "output");
  EXPECT_GT(events[3].elapsed.count(), 0);
  EXPECT_EQ(events[3].error, "");
  EXPECT_EQ(keys(events[3].data), (std::vector<std::string>{"status", "message", "tool_calls"}));
  EXPECT_EQ((*events[3].data)["tool_calls"][0]["function"]["name"], "get_time");
  // The resolution inside the call runs under the caller's context, so its events carry the same
  // trace id.
  for (const auto& e : events) EXPECT_EQ(e.trace_id, "test_1");

  server->Queue(Endpoint::Chat, Answer::Text("  Es ist zwölf. "));
  ASSERT_TRUE(client->Chat(ctx, "", "Wie spät?", llm::ChatMode::Json));
  events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(keys(events[0].data),
            (std::vector<std::string>{"model", "json_mode", "messages", "options"}));
  // The trace keeps the options member as null when there is nothing to send, while the request
  // body leaves it out.
  EXPECT_TRUE((*events[0].data)["options"].is_null());
  // The trace shows the trimmed content, the same text that the caller receives.
  EXPECT_EQ((*events[1].data)["content"], "Es ist zwölf.");

  ASSERT_TRUE(client->Embed(ctx, {"a", "b"}));
  events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  // The trace calls the texts inputs, whereas the request body names them input.
  EXPECT_EQ(json::encodeValue(*events[0].data),
            R"({"model":"bge-m3","inputs":["a","b"],"truncate":true})");
  // Two vectors of 384 numbers would swamp a trace, so it records their count and dimension with a
  // note in their place.
  EXPECT_EQ(json::encodeValue(*events[1].data),
            R"({"status":200,"vectors":2,"dimension":384,)"
            R"("note":"embedding vectors intentionally omitted"})");

  server->Queue(Endpoint::Chat, Answer::Raw(502, " bad gateway "));
  EXPECT_FALSE(client->Chat(ctx, "", "x", llm::ChatMode::Text));
  events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  // The error quotes the trimmed body; the data keeps it with its blanks, as the server sent it.
  EXPECT_EQ(events[1].error, "ollama HTTP 502: bad gateway");
  EXPECT_EQ(json::encodeValue(*events[1].data), R"({"status":502,"body":" bad gateway "})");

  server->Queue(Endpoint::Embed, Answer::Raw(200, "{\"embeddings\":"));
  EXPECT_FALSE(client->Embed(ctx, {"a"}));
  events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  // An answer that does not decode is reported by its size: {"embeddings": is 1 + 12 + 1 = 14
  // bytes.
  EXPECT_EQ(json::encodeValue(*events[1].data), R"({"body_bytes":14})");

  server->Queue(Endpoint::Embed, Answer::Error(200, "kaputt"));
  EXPECT_FALSE(client->Embed(ctx, {"a"}));
  events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].error, "ollama embed: kaputt");
  // An error member in an embedding answer leaves the event without data. The chat below differs:
  // its event keeps the decoded answer beside the error.
  EXPECT_FALSE(events[1].data.has_value());

  server->Queue(Endpoint::Chat, Answer::Error(200, "overloaded"));
  EXPECT_FALSE(client->Chat(ctx, "", "x", llm::ChatMode::Text));
  events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].error, "ollama: overloaded");
  EXPECT_EQ((*events[1].data)["error"], "overloaded");
  EXPECT_TRUE(events[1].data->contains("message"));

  // A null hook switches tracing off; the request itself must still succeed.
  client->SetTraceHook(nullptr);
  ASSERT_TRUE(client->Chat(ctx, "", "x", llm::ChatMode::Text));
  EXPECT_TRUE(recorder.take().empty());
}

// Resolving, chatting and embedding overlap on one client, so the chosen models are read and
// replaced at the same time. The installed models stay the same, which is why each call is
// expected to succeed.
TEST(Concurrency, ParallelRequestsAndResolutionsAllSucceed) {
  auto server = startFake({"qwen3:8b", "nomic-embed-text"});
  auto client = Client::New(server->url(), "auto", "auto");
  Recorder recorder;
  // The hook is set before the threads start and is then called from all of them, which exercises
  // tracing under load too.
  client->SetTraceHook(recorder.hook());
  std::vector<std::thread> threads;
  // The threads count their failures here, and the check is made once after they have ended.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop goes on changing it while the
    // thread runs. The rest is captured by reference and outlives the threads through the join
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The remainder shares out the work: threads 0, 3 and 6 resolve, 1, 4 and 7 chat, 2 and 5
        // embed. With ten rounds each that makes 30, 30 and 20 calls.
        bool ok =
            (t % 3 == 0) ? client->ResolveModels(Context::Background()).Reachable
            : (t % 3 == 1)
                ? client->Chat(Context::Background(), "", "x", llm::ChatMode::Text).has_value()
                : client->Embed(Context::Background(), {"x"}).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // However the resolutions interleave, the client must end with the one installed chat model and
  // not the embedding model.
  EXPECT_EQ(client->Status().Model, "qwen3:8b");
}

}  // namespace
}  // namespace orvane::llm
