// Scripted conversations through POST "/api/ai/chat" of the real binary, with the fake LLM
// server answering over HTTP: the requests it received, the answers, the state file and the
// trace are checked.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using fake::Answer;
using fake::Endpoint;
using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

// Compared only as a prefix, with rfind(kPersona, 0) == 0, so the prompt may go on in any way
// after this sentence.
constexpr const char* kPersona = "Du bist ORVANE, der lokale Agent eines Home-Dashboards.";

// The status stays 0 and the value null when no HTTP answer came back. With an answer that is not
// JSON the value is a discarded one, which is why the tests assert the status first and print the
// body when that fails.
struct Reply {
  int status = 0;
  std::string body;
  json value;
};

// The real binary against a fake LLM server with a chat model and an embedding model.
class ChatConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to run before the server is started, because its URL goes into the server's
    // environment.
    fake_ = *fake::FakeOllama::Start(
        fake::FakeOptions{.models = {"qwen3:8b", "nomic-embed-text:latest"}});
    // The scout after a plain message and the kanban planner after a change talk to the same
    // fake in the background: they get its default answers, never the conversation's script.
    fake_->AnswerByDefault("Task-Scout eines");
    fake_->AnswerByDefault("Kanban-Organizer von ORVANE");
    server_ = std::make_unique<ServerProcess>(
        Env{{"OLLAMA_URL", fake_->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  }

  // Each call opens its own client, so two threads can call this at the same time. The body goes
  // through json and dump(), which takes care of quotes in the message.
  Reply say(const std::string& message) {
    auto c = server_->client();
    auto res = c.Post("/api/ai/chat", json{{"message", message}}.dump(), "application/json");
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    // With exceptions turned off a broken body gives a discarded value instead of throwing, so the
    // test can still report status and raw text.
    r.value = json::parse(res->body, nullptr, false);
    return r;
  }

  // The bodies of the command's chat requests the fake received since the last call (the
  // background scout's and planner's requests left out).
  std::vector<json> chatRequests() {
    std::vector<json> out;
    for (const auto& r : fake_->Requests("/api/chat")) {
      // The markers are the same texts SetUp passes to AnswerByDefault. They have to change
      // together: a background request that is not recognised here would be counted as one of the
      // command's and break the exact request counts.
      if (r.body.find("Task-Scout eines") != std::string::npos ||
          r.body.find("Kanban-Organizer von ORVANE") != std::string::npos) {
        continue;
      }
      out.push_back(json::parse(r.body));
    }
    // This drops the background requests too, so each call starts a new count. Call it once the
    // answer is back, and keep the result, because a second call does not return the same requests
    // again.
    fake_->ClearRequests();
    return out;
  }

  // The file is read again on each call. A value kept from before a command does not show what
  // that command changed.
  json state() { return json::parse(readFile(server_->dataFile()).value()); }

  // Returns the records of all requests in the file, one JSON object per line, so callers filter
  // by trace id. A file that cannot be opened gives an empty list, and a line that is not complete
  // JSON throws.
  std::vector<json> traceEvents() {
    std::ifstream in(server_->file("data/debug/orvane-debug.jsonl"));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The ASSERT macro needs a void function and leaves only this helper when it fails; the calling
  // test goes on.
  void clearChat() {
    auto res = server_->client().Delete("/api/chat");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
  }

  // Members are destroyed in reverse order, so the server object goes first, while the fake it
  // talks to still exists.
  std::unique_ptr<fake::FakeOllama> fake_;
  std::unique_ptr<ServerProcess> server_;
};

// The top-level keys of a JSON object in the order they were written.
std::vector<std::string> keysInOrder(const std::string& body) {
  std::vector<std::string> keys;
  // Plain json sorts its keys, which would give "mode" before "traceId" whatever the server wrote.
  // Only ordered_json keeps the written order, and it has to start from the raw body.
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(body);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The arguments may be an object or a plain string; a string stays a JSON string, which is how one
// test sends arguments as encoded text.
json call(const std::string& name, json arguments) {
  return json::object({{"name", name}, {"arguments", std::move(arguments)}});
}

json toolCalls(std::initializer_list<json> calls) {
  // Starting from an array keeps a single call inside a list of one, and no calls give [] instead
  // of null.
  json list = json::array();
  for (const auto& c : calls) list.push_back(c);
  return list;
}

// The fake takes its scripts as ordered JSON values.
Answer toolAnswer(const json& calls) {
  // Going through text turns the sorted json into the ordered type. The keys stay in sorted order,
  // so "arguments" comes before "name".
  return Answer::ToolCalls(nlohmann::ordered_json::parse(calls.dump()));
}

// Calls written in braces at the call site end up here; a list built beforehand, like the week of
// dinners, takes the overload above.
Answer toolAnswer(std::initializer_list<json> calls) { return toolAnswer(toolCalls(calls)); }

TEST_F(ChatConversation, GreetingIsAnsweredInTextWithOneModelRequest) {
  // Forgets what the fake has received so far, so that the single request counted below belongs to
  // this command.
  fake_->ClearRequests();
  // Both the answer and the message carry outer blanks. The checks below expect them trimmed in
  // the reply, in the model request and in the stored chat.
  fake_->Queue(Endpoint::Chat, Answer::Text("  Hallo! Wie kann ich helfen?\n"));
  Reply r = say("  Hallo ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["reply"], "Hallo! Wie kann ich helfen?");
  EXPECT_EQ(r.value["mode"], "tool-agent");
  EXPECT_EQ(r.value["sources"], json::array());
  EXPECT_FALSE(r.value.contains("toolResults"));
  EXPECT_FALSE(r.value.contains("plan"));
  std::string traceId = r.value["traceId"];
  // Request tracing names the trace before the command sees it; the command keeps that id.
  EXPECT_EQ(traceId.rfind("http_", 0), 0u);
  // Taken from the raw body, since r.value no longer knows the order of its keys.
  EXPECT_EQ(keysInOrder(r.body), (std::vector<std::string>{"traceId", "reply", "sources", "mode"}));

  auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 1u);
  const json& body = requests[0];
  EXPECT_EQ(body["model"], "qwen3:8b");
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("format"));
  // Whole objects are compared, so an additional option fails here as well as a changed one.
  EXPECT_EQ(body["options"], json::parse(R"({"num_ctx":16384,"num_predict":700,"temperature":0})"));
  ASSERT_EQ(body["tools"].size(), 28u);
  EXPECT_EQ(body["tools"][0]["type"], "function");
  ASSERT_EQ(body["messages"].size(), 2u);  // no history, no session hint
  EXPECT_EQ(body["messages"][0]["role"], "system");
  std::string prompt = body["messages"][0]["content"];
  EXPECT_EQ(prompt.rfind(kPersona, 0), 0u);
  // The rules are checked by their numbering only: the list has to start at 1 and reach 14, while
  // the wording is free to change.
  EXPECT_NE(prompt.find("\n\nREGELN:\n1. "), std::string::npos);
  EXPECT_NE(prompt.find("\n14. "), std::string::npos);
  EXPECT_EQ(body["messages"][1], json::parse(R"({"role":"user","content":"Hallo"})"));

  json s = state();
  ASSERT_EQ(s["chat"].size(), 2u);
  EXPECT_EQ(s["chat"][0]["role"], "user");
  EXPECT_EQ(s["chat"][0]["content"], "Hallo");
  EXPECT_EQ(s["chat"][1]["role"], "assistant");
  EXPECT_EQ(s["chat"][1]["content"], "Hallo! Wie kann ich helfen?");
  EXPECT_EQ(s["activity"][0]["kind"], "assistant");
  EXPECT_EQ(s["activity"][0]["message"], "ORVANE Tool-Agent hat eine Anfrage beantwortet");

  // The command's trace records, in order, all under the answer's trace id.
  std::vector<std::string> stages;
  // The file covers the whole run of the server. value() with a default lets records without a
  // trace id fall through the filter instead of throwing.
  for (const auto& e : traceEvents()) {
    if (e.value("trace_id", "") != traceId) continue;
    std::string component = e.value("component", "");
    // The request's own records and the background scout share the id; they are not the
    // command's.
    if (component == "ollama" || component == "http" || component == "scout") continue;
    stages.push_back(component + "/" + e.value("stage", ""));
  }
  // The state is recorded on both sides of the agent's work, and a command without tool calls
  // leaves exactly one request and one response in between. The list is compared whole, so a new
  // stage has to be added here.
  EXPECT_EQ(stages, (std::vector<std::string>{"command/user_input", "state/before_command",
                                              "agent/request", "agent/model_response",
                                              "agent/completed", "state/after_command"}));
}

TEST_F(ChatConversation, ProseAnswerToAHomeRequestIsPlannedAndExecuted) {
  fake_->ClearRequests();
  // The script is used up in order: prose without a tool call, which sends the command to the
  // planner, then the plan, then the closing text after the tool has run.
  fake_->Queue(Endpoint::Chat, Answer::Text("Gerne, ich trage den Termin ein."));
  // The plan is wrapped in a Markdown code fence, so this also checks that the fence does not stop
  // it from being read.
  fake_->Queue(Endpoint::Chat,
               Answer::Text("```json\n"
                            R"({"goal":"Zahnarzttermin","steps":[{"tool":"calendar_create",)"
                            R"("arguments":{"title":"Zahnarzt","when":{"kind":"relative",)"
                            R"("offset_days":1,"time":"15:00"}}}],"confidence":0.9})"
                            "\n```"));
  // This sentence does not show up in the reply: the checks below expect a confirmation with the
  // saved title and time instead.
  fake_->Queue(Endpoint::Chat, Answer::Text("Der Termin ist eingetragen."));
  Reply r = say("Trag morgen 15 Uhr Zahnarzt ein");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["mode"], "tool-workflow");
  std::string reply = r.value["reply"];
  // The date between title and time depends on the day the test runs, so only the parts around it
  // are checked.
  EXPECT_EQ(reply.rfind("Kalender: „Zahnarzt“ · ", 0), 0u) << reply;
  EXPECT_NE(reply.find(" um 15:00 Uhr."), std::string::npos) << reply;
  ASSERT_EQ(r.value["toolResults"].size(), 1u);
  EXPECT_EQ(r.value["toolResults"][0]["success"], true);
  // The id is made at run time, so it is read from the result and put into the expectations that
  // follow.
  std::string eventId = r.value["toolResults"][0]["entity"]["id"];
  EXPECT_EQ(r.value["automations"],
            json::parse(R"([{"type":"calendar_create","id":")" + eventId +
                        R"(","message":"Home-State über calendar_create geändert"}])"));
  // The plan had neither "id" nor "task". The answer shows them filled in: "s1" for the first
  // step, and the tool's name as the task.
  EXPECT_EQ(r.value["plan"]["steps"][0],
            json::parse(R"({"id":"s1","task":"calendar_create","tool":"calendar_create",)"
                        R"("arguments":{"title":"Zahnarzt","when":{"kind":"relative",)"
                        R"("offset_days":1,"time":"15:00"}}})"));

  auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].contains("format"));
  // The planner: JSON mode, planner options, its own prompt, no tools.
  EXPECT_EQ(requests[1]["format"], "json");
  EXPECT_EQ(requests[1]["options"],
            json::parse(R"({"num_ctx":8192,"num_predict":700,"temperature":0})"));
  // The planner gets the tools as text at the start of its user message, not in the field for tool
  // calls.
  EXPECT_FALSE(requests[1].contains("tools"));
  std::string plannerPrompt = requests[1]["messages"][0]["content"];
  EXPECT_EQ(plannerPrompt.rfind("Du bist der JSON-Workflow-Planner von ORVANE.", 0), 0u);
  std::string plannerUser = requests[1]["messages"].back()["content"];
  EXPECT_EQ(plannerUser.rfind("TOOL-KATALOG:\n[{\"type\":\"function\"", 0), 0u);
  EXPECT_NE(plannerUser.find("\n\nNUTZER:\nTrag morgen 15 Uhr Zahnarzt ein"), std::string::npos);
  // After the plan: the synthetic assistant turn and the tool turn, with the whole catalogue.
  const json& third = requests[2]["messages"];
  // System, user, assistant and tool make four. The prose the model gave first is not among them;
  // the assistant turn has empty content and carries the planned call.
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(third[2]["role"], "assistant");
  EXPECT_EQ(third[2]["content"], "");
  EXPECT_EQ(third[2]["tool_calls"][0]["function"]["name"], "calendar_create");
  EXPECT_EQ(third[3]["role"], "tool");
  // The tool turn's content is a string holding JSON, so it needs a parse of its own.
  json toolTurn = json::parse(third[3]["content"].get<std::string>());
  EXPECT_EQ(toolTurn["success"], true);
  EXPECT_EQ(toolTurn["entity"]["id"], eventId);
  EXPECT_EQ(requests[2]["tools"].size(), 28u);

  json s = state();
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0]["title"], "Zahnarzt");
  // The home rules ran before the answer: the event's reminder is already there.
  ASSERT_EQ(s["reminders"].size(), 1u);
  EXPECT_EQ(s["reminders"][0]["linkedId"], eventId);
  EXPECT_EQ(s["activity"][0]["message"], "ORVANE hat Home-Tools erfolgreich ausgeführt");

  std::vector<std::string> stages;
  // Here only the agent's own stages are of interest, so the command and state records of the same
  // trace are left out.
  for (const auto& e : traceEvents()) {
    if (e.value("trace_id", "") == r.value["traceId"] && e.value("component", "") == "agent") {
      stages.push_back(e.value("stage", ""));
    }
  }
  // "model_response" stands here twice, for the prose at the start and the text at the end. The
  // planner's answer has a stage of its own in between.
  EXPECT_EQ(stages,
            (std::vector<std::string>{"request", "model_response", "workflow_plan_request",
                                      "workflow_plan_response", "workflow_plan", "tool_call",
                                      "tool_result", "model_response", "completed"}));
}

TEST_F(ChatConversation, UnusablePlansGiveClarifications) {
  // Each case fails at another point: a confident plan whose only tool does not exist, a known
  // tool with a confidence of 0.5, and a plan that is no JSON at all. In the second case the
  // planner's own question is the reply, word for word.
  struct Case {
    const char* name;
    const char* message;
    const char* plan;
    const char* reply;
  } cases[] = {
      {"only unknown tools, actionable message", "Trag morgen 15 Uhr Zahnarzt ein",
       R"({"steps":[{"tool":"calendar_magic","arguments":{}}],"confidence":0.9})",
       "Ich konnte daraus noch keinen sicheren ausführbaren Plan bilden. Bitte nenne die "
       "fehlende Einschränkung etwas genauer."},
      {"confidence 0.5 with a question", "Trag morgen Zahnarzt ein",
       R"({"steps":[{"tool":"calendar_create","arguments":{"title":"Zahnarzt"}}],)"
       R"("confidence":0.5,"clarification":"Um wie viel Uhr?"})",
       "Um wie viel Uhr?"},
      {"prose plan for a question", "Was gibt es am Freitag zum Abendessen?", "Ich weiß es nicht.",
       "Ich konnte die Home-Anfrage nicht sicher einem Tool-Workflow zuordnen. Bitte nenne den "
       "Bereich etwas genauer, z. B. Kalender, Aufgaben, Essensplan oder Einkauf."},
  };
  // The cases share one server and one chat, and each has to use up exactly two answers. A case
  // that asked the model only once would leave its plan to be taken as the first answer of the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Queue(Endpoint::Chat, Answer::Text("Das mache ich gleich."));
    fake_->Queue(Endpoint::Chat, Answer::Text(c.plan));
    Reply r = say(c.message);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.value["mode"], "clarification");
    EXPECT_EQ(r.value["reply"], c.reply);
    EXPECT_FALSE(r.value.contains("plan"));
    EXPECT_FALSE(r.value.contains("toolResults"));
  }
  // The calendar_create step of the second case was valid by name, so this shows that it was held
  // back and not run.
  EXPECT_EQ(state()["events"].size(), 0u);
}

TEST_F(ChatConversation, StepLimitWithAndWithoutAChange) {
  // Six answers for six allowed steps. Each asks for another tool call, so the model never gets to
  // a closing text.
  for (int i = 0; i < 6; ++i) {
    fake_->Queue(Endpoint::Chat, toolAnswer({call("tasks_list", json::object())}));
  }
  // Only the recorded requests are dropped; the answers queued above stay in place.
  fake_->ClearRequests();
  Reply limit = say("Zeig mir alle Aufgaben");
  ASSERT_EQ(limit.status, 200) << limit.body;
  EXPECT_EQ(limit.value["mode"], "tool-limit");
  EXPECT_EQ(limit.value["reply"],
            "Die Anfrage hat zu viele Tool-Schritte benötigt. Ich habe keine weitere Änderung "
            "ausgeführt.");
  EXPECT_EQ(limit.value["toolResults"].size(), 6u);
  auto requests = chatRequests();
  // The sixth request comes after five finished steps: the system and user turns plus five pairs
  // make 12 messages.
  ASSERT_EQ(requests.size(), 6u);
  // Each request carries the whole conversation so far: one assistant and one tool turn per step.
  EXPECT_EQ(requests[5]["messages"].size(), 2u + 2u * 5u);

  // Takes the first half's turns out of the history before the second command.
  clearChat();
  fake_->Queue(Endpoint::Chat, toolAnswer({call("tasks_list", json::object())}));
  // The change is the second of six steps, so the limit is reached again. This time the reply has
  // to confirm the saved task, and the mode is not "tool-limit".
  fake_->Queue(Endpoint::Chat,
               toolAnswer({call("tasks_create", json{{"title", "Müll rausbringen"}})}));
  for (int i = 0; i < 4; ++i) {
    fake_->Queue(Endpoint::Chat, toolAnswer({call("tasks_list", json::object())}));
  }
  Reply changed = say("Leg eine Aufgabe an: Müll rausbringen");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.value["mode"], "tool-agent");
  EXPECT_EQ(changed.value["reply"], "Aufgabe gespeichert: „Müll rausbringen“.");
  EXPECT_EQ(changed.value["toolResults"].size(), 6u);
  // Six results but one automation: the five reads of the task list do not count as changes.
  EXPECT_EQ(changed.value["automations"].size(), 1u);
  EXPECT_EQ(chatRequests().size(), 6u);
}

// The answer's sources are the documents the command's searches found: one entry per
// document with its best hit, best first, at most seven, whatever order the calls found them in.
TEST_F(ChatConversation, SourcesAreTheBestHitPerDocumentOfTheCommandsSearches) {
  auto c = server_->client();
  // Nine short letters of one chunk each and a long one of several chunks.
  for (int i = 0; i < 10; ++i) {
    std::string text = "Brief " + std::to_string(i) + ": Die Stadtwerke erhöhen den Abschlag. ";
    // The last letter is filled up to at least 4000 bytes so that it is split into more than one
    // chunk and one document can give several hits.
    if (i == 9) {
      while (text.size() < 4000) text += "Absatz über Zählerstände und Fristen. ";
    }
    testing::MultipartFormDataItems form = {
        {"file", text, "brief-" + std::to_string(i) + ".txt", "text/plain"}};
    auto res = c.Post("/api/documents", form);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Two searches find the same letters with different scores, and the limit of 20 leaves room for
  // all ten documents. The tasks_list call adds a result that must not turn into a source.
  fake_->Queue(Endpoint::Chat,
               toolAnswer({call("rag_search", json{{"query", "Abschlag"}, {"limit", 20}}),
                           call("rag_search", json{{"query", "Zählerstand Frist"}, {"limit", 20}}),
                           call("tasks_list", json::object())}));
  fake_->Queue(Endpoint::Chat, Answer::Text("Laut den Briefen steigt der Abschlag."));
  Reply r = say("Was steht in den Briefen der Stadtwerke?");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["reply"], "Laut den Briefen steigt der Abschlag.");
  EXPECT_EQ(keysInOrder(r.body),
            (std::vector<std::string>{"traceId", "reply", "sources", "toolResults", "mode"}));

  // The best hit of each document over both searches, from the tool results themselves.
  std::map<std::string, json> best;
  size_t hitCount = 0;
  for (const auto& result : r.value["toolResults"]) {
    if (result["tool"] != "rag_search") continue;
    for (const auto& hit : result["data"]) {
      ++hitCount;
      // operator[] creates a null entry for a document seen for the first time, and the first hit
      // fills it. Later hits replace it only with a higher score, so on a tie the earlier one
      // stays, which matters because whole hits are compared below.
      auto& slot = best[hit["documentId"]];
      if (slot.is_null() || hit["score"].get<double>() > slot["score"].get<double>()) slot = hit;
    }
  }
  ASSERT_EQ(best.size(), 10u);
  ASSERT_GT(hitCount, best.size());  // the long letter gave more than one hit

  const json& sources = r.value["sources"];
  // Ten documents were found and seven are listed, which leaves three for the check on those left
  // out.
  ASSERT_EQ(sources.size(), 7u);
  std::set<std::string> seen;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::string id = sources[i]["documentId"];
    EXPECT_TRUE(seen.insert(id).second) << "document listed twice: " << id;
    ASSERT_TRUE(best.contains(id));
    EXPECT_EQ(sources[i], best[id]);
    // Equal scores may stand in either order, so neighbours are compared with "greater or equal".
    if (i > 0) {
      EXPECT_GE(sources[i - 1]["score"].get<double>(), sources[i]["score"].get<double>());
    }
  }
  // No document left out scores above the last one listed.
  for (const auto& [id, hit] : best) {
    if (!seen.contains(id)) {
      EXPECT_LE(hit["score"].get<double>(), sources[6]["score"].get<double>());
    }
  }

  // A command without searches keeps an empty list.
  fake_->Queue(Endpoint::Chat, Answer::Text("Hallo!"));
  EXPECT_EQ(say("Hallo").value["sources"], json::array());
}

TEST_F(ChatConversation, SuccessfulAndFailedCallInOneTurnWithStringArguments) {
  // Three forms of call in one turn: arguments as JSON text inside a string, an update of an id
  // that does not exist, and a call without any arguments.
  fake_->Queue(Endpoint::Chat,
               toolAnswer({call("tasks_create", R"({"title":"Fenster putzen"})"),
                           call("tasks_update", json{{"id", "task_gibtsnicht"}, {"title", "x"}}),
                           json{{"name", "system_get_time"}}}));
  // The claim is wrong on purpose, since only one task is created. The reply has to come from the
  // tool results and not from this text.
  fake_->Queue(Endpoint::Chat, Answer::Text("Ich habe zwei Aufgaben angelegt."));
  fake_->ClearRequests();
  Reply r = say("Aufgabe Fenster putzen anlegen und die alte ändern");
  ASSERT_EQ(r.status, 200) << r.body;
  // The confirmation of what was saved, then what was not.
  EXPECT_EQ(r.value["reply"],
            "Aufgabe gespeichert: „Fenster putzen“.\nNicht ausgeführt (tasks_update): Aufgabe "
            "nicht gefunden.");
  EXPECT_EQ(r.value["mode"], "tool-agent");
  const json& results = r.value["toolResults"];
  // The failed call in the middle does not stop the third one, and the results keep the order of
  // the calls.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_EQ(results[0]["data"]["title"], "Fenster putzen");
  EXPECT_EQ(results[1]["success"], false);
  EXPECT_EQ(results[1]["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(results[2]["success"], true);
  // Only the created task counts; the failed update and the read of the time add nothing.
  EXPECT_EQ(r.value["automations"].size(), 1u);

  auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  const json& messages = requests[1]["messages"];
  // System, user, one assistant turn with all three calls, and then one tool turn for each call.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["tool_calls"].size(), 3u);
  // The request id ties each tool turn to its result: messages 3, 4 and 5 belong to results 0, 1
  // and 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[3 + i]["role"], "tool");
    EXPECT_EQ(json::parse(messages[3 + i]["content"].get<std::string>())["request_id"],
              results[i]["request_id"]);
  }
}

TEST_F(ChatConversation, AWeekOfDinnersGivesTheBatchReply) {
  const char* dishes[] = {"Risotto", "Curry", "Pizza", "Linsensuppe", "Tacos", "Gnocchi", "Lachs"};
  json calls = json::array();
  // The calls run from day 6 back to day 0, so "Lachs" is saved first and "Risotto" last. The
  // reply has to list them by day all the same, with "Risotto" on top.
  for (int day = 6; day >= 0; --day) {
    calls.push_back(
        call("mealplan_create", json{{"title", dishes[day]},
                                     {"meal", "dinner"},
                                     {"when", {{"kind", "relative"}, {"offset_days", day}}}}));
  }
  fake_->Queue(Endpoint::Chat, toolAnswer(calls));
  fake_->Queue(Endpoint::Chat, Answer::Text("Guten Appetit!"));
  Reply r = say("Plane für die ganze Woche nur Abendessen");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string reply = r.value["reply"];
  std::vector<std::string> lines;
  std::stringstream in(reply);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One heading and seven days.
  ASSERT_EQ(lines.size(), 8u) << reply;
  EXPECT_EQ(lines[0], "Essensplan: 7 Abendessen geplant.");
  for (int day = 0; day < 7; ++day) {
    EXPECT_EQ(lines[1 + day].rfind("• ", 0), 0u);
    // Only the end of each line is compared, because the date before the dish depends on the day
    // of the run.
    std::string suffix = std::string(" · ") + dishes[day];
    EXPECT_EQ(lines[1 + day].substr(lines[1 + day].size() - suffix.size()), suffix);
  }
  EXPECT_EQ(r.value["automations"].size(), 7u);
  EXPECT_EQ(state()["mealPlans"].size(), 7u);
}

TEST_F(ChatConversation, CommandsSentAtOnceAreAnsweredOneAfterTheOther) {
  // The delay keeps the first command waiting for the model while the second one, sent about 200
  // ms later, arrives.
  fake_->Queue(Endpoint::Chat, Answer::Text("Erste Antwort").after(std::chrono::milliseconds(700)));
  fake_->Queue(Endpoint::Chat, Answer::Text("Zweite Antwort"));
  fake_->ClearRequests();
  auto first = std::async(std::launch::async, [&] { return say("Erste Frage"); });
  // Gives the first message time to reach the server. Without the pause either one could come
  // first and take the answer meant for the other.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = std::async(std::launch::async, [&] { return say("Zweite Frage"); });
  Reply a = first.get();
  Reply b = second.get();
  // These replies would come out the same if both commands ran side by side, as each takes the
  // next answer in the queue. The proof of the order is in the messages of the second request
  // below.
  EXPECT_EQ(a.value["reply"], "Erste Antwort");
  EXPECT_EQ(b.value["reply"], "Zweite Antwort");

  // The second command reached the model only after the first was answered and stored.
  auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The system prompt is copied from the request itself, so the comparison is really about the
  // turns after it: the second request already holds the first question and its answer.
  EXPECT_EQ(requests[1]["messages"],
            json::parse(R"([{"role":"system","content":)" +
                        json(requests[1]["messages"][0]["content"]).dump() +
                        R"(},{"role":"user","content":"Erste Frage"},)"
                        R"({"role":"assistant","content":"Erste Antwort"},)"
                        R"({"role":"user","content":"Zweite Frage"}])"));
  json s = state();
  std::vector<std::string> log;
  for (const auto& turn : s["chat"]) log.push_back(turn["content"]);
  EXPECT_EQ(log, (std::vector<std::string>{"Erste Frage", "Erste Antwort", "Zweite Frage",
                                           "Zweite Antwort"}));
}

TEST_F(ChatConversation, CorrectionWithinFifteenMinutesCarriesTheSessionHint) {
  fake_->Queue(
      Endpoint::Chat,
      toolAnswer(
          {call("calendar_create",
                json{{"title", "Zahnarzt"},
                     {"when", {{"kind", "relative"}, {"offset_days", 1}, {"time", "15:00"}}}})}));
  fake_->Queue(Endpoint::Chat, Answer::Text("Eingetragen."));
  Reply first = say("Trag morgen 15 Uhr Zahnarzt ein");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string eventId = first.value["toolResults"][0]["entity"]["id"];
  // The whole text is compared, with the id of the event just created put in, so any change of
  // wording has to be made here too.
  std::string hint =
      "SESSION-REFERENZ: Das zuletzt erfolgreich geänderte Objekt war kind=event id=" + eventId +
      ". Bei Bezügen wie 'das', 'es', 'den Termin', 'stattdessen' oder einer "
      "direkten Korrektur darfst du diese ID verwenden, sofern der Bereich passt.";

  // The model answers the correction in prose; the follow-up counts as a home request.
  fake_->ClearRequests();
  fake_->Queue(Endpoint::Chat, Answer::Text("Alles klar, Freitag."));
  // This plan gives no confidence, and it is carried out all the same. It reaches the event only
  // through the id that the hint named.
  fake_->Queue(
      Endpoint::Chat,
      Answer::Text(R"({"goal":"verschieben","steps":[{"tool":"calendar_update",)"
                   R"("arguments":{"id":")" +
                   eventId +
                   R"(","when":{"kind":"weekday","weekday":"friday","time":"15:00"}}}]})"));
  fake_->Queue(Endpoint::Chat, Answer::Text("Verschoben."));
  Reply second = say("nein, stattdessen Freitag");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.value["mode"], "tool-workflow");
  std::string reply = second.value["reply"];
  // The weekday shows that the event was moved; the date after it changes with the day of the run.
  EXPECT_EQ(reply.rfind("Kalender: „Zahnarzt“ · Freitag, ", 0), 0u) << reply;

  auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 3u);
  const json& messages = requests[0]["messages"];
  // System prompt, the two turns of the first command, the hint as a second system message, and
  // the new message last. The hint comes after the history and directly before the message it
  // explains.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1],
            json::parse(R"({"role":"user","content":"Trag morgen 15 Uhr Zahnarzt ein"})"));
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["content"], first.value["reply"]);
  EXPECT_EQ(messages[3], json({{"role", "system"}, {"content", hint}}));
  EXPECT_EQ(messages[4], json::parse(R"({"role":"user","content":"nein, stattdessen Freitag"})"));
  std::string plannerUser = requests[1]["messages"].back()["content"];
  // The planner has no history turns checked here, but its user message has to carry the same
  // hint, between the catalogue and the user's words.
  EXPECT_NE(plannerUser.find("\n\nSESSION:\n" + hint + "\n\nNUTZER:\n"), std::string::npos);

  // After clearing, the next command has neither history nor hint.
  clearChat();
  EXPECT_EQ(state()["chat"].size(), 0u);
  fake_->Queue(Endpoint::Chat, Answer::Text("Hallo!"));
  ASSERT_EQ(say("Hallo").status, 200);
  // The earlier requests were cleared when they were read above, so index 0 is the request for
  // "Hallo".
  EXPECT_EQ(chatRequests()[0]["messages"].size(), 2u);
}

// Does not use the fixture, because no fake may run here: the server starts without an OLLAMA_URL
// from the test.
TEST(ChatEndpoint, LlmServerDownGivesTheDegradedReply) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  auto res = c.Post("/api/ai/chat", R"({"message":"Hallo"})", "application/json");
  ASSERT_TRUE(res);
  // A missing model is still answered with 200; the mode and the text tell the client about it.
  ASSERT_EQ(res->status, 200) << res->body;
  json answer = json::parse(res->body);
  EXPECT_EQ(keysInOrder(res->body),
            (std::vector<std::string>{"traceId", "reply", "sources", "mode"}));
  EXPECT_EQ(answer["mode"], "degraded");
  EXPECT_EQ(answer["sources"], json::array());
  EXPECT_EQ(answer["reply"],
            "Es ist aktuell kein lokales Chat-Modell für den Tool-Agent verfügbar. Es wurde keine "
            "Home-Änderung ausgeführt.");
  json s = json::parse(readFile(server.dataFile()).value());
  // The degraded answer is stored like any other, so the chat shows the question together with the
  // notice.
  ASSERT_EQ(s["chat"].size(), 2u);
  EXPECT_EQ(s["chat"][0]["content"], "Hallo");
  EXPECT_EQ(s["chat"][1]["content"], answer["reply"]);
  EXPECT_EQ(s["activity"][0]["kind"], "warning");
  EXPECT_EQ(s["activity"][0]["message"], "Tool-Agent: kein lokales Ollama-Chatmodell verfügbar");

  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } bad[] = {
      {"blank message", R"({"message":"   "})", "Nachricht fehlt\n"},
      {"no message", R"({})", "Nachricht fehlt\n"},
      {"not JSON", "{", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = c.Post("/api/ai/chat", b.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The text is compared only where a case gives one; otherwise the status alone counts.
    if (*b.want != '\0') {
      EXPECT_EQ(r->body, b.want);
    }
  }
  // Still the two turns from the first command: rejected bodies leave nothing in the chat.
  EXPECT_EQ(json::parse(readFile(server.dataFile()).value())["chat"].size(), 2u);
}

TEST_F(ChatConversation, ModelErrorGivesTheOtherDegradedReply) {
  // Unlike with the server down, a model is found here and the request is sent, but it fails. That
  // leads to another reply text.
  fake_->Queue(Endpoint::Chat, Answer::Error(500, "CUDA out of memory"));
  Reply r = say("Hallo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["mode"], "degraded");
  EXPECT_EQ(r.value["reply"],
            "Der lokale ORVANE-Agent ist momentan nicht vollständig verfügbar. Es wurde keine "
            "unbestätigte Home-Änderung ausgeführt.");
  json s = state();
  // The model server's error goes into the activity log in full, while the reply to the user stays
  // general.
  EXPECT_EQ(s["activity"][0]["message"],
            "Tool-Agent: ollama HTTP 500: {\"error\":\"CUDA out of memory\"}");
  EXPECT_EQ(s["chat"].size(), 2u);

  // A failure after a committed change does not claim that nothing was changed.
  fake_->Queue(Endpoint::Chat,
               toolAnswer({call("tasks_create", json{{"title", "Müll rausbringen"}})}));
  fake_->Queue(Endpoint::Chat, Answer::Error(500, "CUDA out of memory"));
  Reply partial = say("Leg die Aufgabe Müll rausbringen an");
  ASSERT_EQ(partial.status, 200) << partial.body;
  EXPECT_EQ(partial.value["mode"], "degraded");
  EXPECT_EQ(partial.value["reply"],
            "Der lokale ORVANE-Agent ist momentan nicht vollständig verfügbar. Vor dem Abbruch "
            "wurde bereits ausgeführt:\nAufgabe gespeichert: „Müll rausbringen“.");
  EXPECT_EQ(partial.value["toolResults"].size(), 1u);
  EXPECT_EQ(partial.value["automations"].size(), 1u);
  // Read again after the second command. The task is still there, so the failure does not undo it,
  // and the reply that names it is also the last chat turn.
  s = state();
  EXPECT_EQ(s["tasks"][0]["title"], "Müll rausbringen");
  EXPECT_EQ(s["chat"].back()["content"], partial.value["reply"]);
  EXPECT_EQ(s["activity"][0]["kind"], "warning");
}

}  // namespace
}  // namespace orvane
