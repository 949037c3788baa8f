// The kanban planner and the task scout through the real binary: their endpoints, the follow-up
// runs after a scout run and an upload, the loops' start-up lines and the start-up repair, with
// the fake LLM server over loopback and the state file on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

// The fake offers a chat model and an embedding model. Tests pass its url() to the server as
// OLLAMA_URL and script its answers with Queue. They declare it before the ServerProcess, so it is
// destroyed after the server that talks to it.
std::unique_ptr<fake::FakeOllama> startFake() {
  return *fake::FakeOllama::Start(
      fake::FakeOptions{.models = {"qwen3:8b", "nomic-embed-text:latest"}});
}

// A file that cannot be read counts as an empty object, so polling may begin before the server has
// written its state. Content that is not JSON makes json::parse throw.
json stateOf(const std::string& path) { return json::parse(readFile(path).value_or("{}")); }

// Polls the state file until pred holds (bounded); returns the last state read.
template <class Pred>
json waitForState(const std::string& path, Pred pred) {
  json state;
  // 500 rounds with a 20 ms pause give the server about 10 s. Running out of time is not reported
  // here, so callers must check the returned state again; that is why the tests repeat the
  // condition they waited for.
  for (int i = 0; i < 500; ++i) {
    state = stateOf(path);
    if (pred(state)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state;
}

// The whole message has to match, so the trigger and the count in the text are checked along with
// it. A state without an activity list gives false, while an entry in the list must have a
// message.
bool hasActivity(const json& state, const std::string& message) {
  for (const auto& a : state.value("activity", json::array())) {
    if (a["message"] == message) return true;
  }
  return false;
}

// Must run before the server starts, since callers hand the path over as ORVANE_DATA. The file
// lives in the caller's TempDir, which therefore has to outlive the server.
std::string writeState(const testing::TempDir& dir, const std::string& body) {
  std::string path = dir.file("store.json");
  EXPECT_TRUE(writeFileDurably(path, body));
  return path;
}

TEST(PlannerStartup, LoopLinesComeInOrderAndInvalidPeriodsSwitchLoopsOff) {
  {
    // Started without overrides, so the periods below are the server's defaults. The inner scope
    // ends this server before the second one starts.
    ServerProcess server;
    std::string log = server.log();
    auto scout = log.find("Task-Scout aktiv: alle 2m0s");
    auto home = log.find("Home-Automation aktiv: alle 1m0s");
    auto kanban = log.find("KI-Kanban aktiv: alle 5m0s");
    ASSERT_NE(scout, std::string::npos) << log;
    ASSERT_NE(home, std::string::npos) << log;
    ASSERT_NE(kanban, std::string::npos) << log;
    // Offsets in the log stand for order in time. The assertions above are needed first: npos is
    // the largest value, so a missing later line would pass as coming last.
    EXPECT_LT(scout, home);
    EXPECT_LT(home, kanban);
  }
  // Neither a zero nor a number without a unit starts its loop. Home-Automation has no override
  // here and must still start with its default, so one invalid period leaves the other loops
  // alone.
  ServerProcess off(Env{{"TASK_SCOUT_INTERVAL", "0"}, {"KANBAN_AI_INTERVAL", "5"}});
  std::string log = off.log();
  EXPECT_EQ(log.find("Task-Scout aktiv"), std::string::npos) << log;
  EXPECT_EQ(log.find("KI-Kanban aktiv"), std::string::npos) << log;
  EXPECT_NE(log.find("Home-Automation aktiv: alle 1m0s"), std::string::npos) << log;
}

// The two tasks differ in their source: ai-scout:kalender is removed, ai-scout:chat stays. The
// card tied to the removed task by taskId has to go with it.
TEST(PlannerStartup, RepairRemovesOldCalendarScoutTasksAndLogsIt) {
  testing::TempDir dir;
  std::string path = writeState(dir, R"({
    "tasks":[
      {"id":"ai_task_1","title":"Termin beim Zahnarzt","status":"open","priority":"normal","source":"ai-scout:kalender","aiManaged":true},
      {"id":"ai_task_2","title":"Steuer","status":"open","priority":"normal","source":"ai-scout:chat","aiManaged":true}],
    "kanban":[{"id":"card_ai_1","title":"Termin beim Zahnarzt","column":"next","priority":"normal","taskId":"ai_task_1","aiManaged":true}]})");
  ServerProcess server(Env{{"ORVANE_DATA", path}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  EXPECT_TRUE(server.waitForLog("Legacy-Reparatur: 1 kalenderabgeleitete KI-Aufgabe(n) entfernt"))
      << server.log();
  // The file is read once without polling, so the repair must be on disk by the time its log line
  // appears.
  json state = json::parse(readFile(path).value());
  ASSERT_EQ(state["tasks"].size(), 1u);
  EXPECT_EQ(state["tasks"][0]["id"], "ai_task_2");
  // An empty board passes too. What counts is that no card still points at the removed task; a new
  // card for ai_task_2 would be allowed.
  for (const auto& card : state["kanban"]) EXPECT_NE(card["taskId"], "ai_task_1");
  EXPECT_TRUE(hasActivity(state, "Legacy-Reparatur: 1 kalenderabgeleitete KI-Aufgabe(n) entfernt"));

  // A server with nothing to repair writes no line at all, not one with a count of 0.
  ServerProcess clean;
  EXPECT_EQ(clean.log().find("Legacy-Reparatur"), std::string::npos);
}

TEST(PlannerStartup, TheLoopsRunTheirJobsWithTheReasonInterval) {
  // The planner loop with the LLM server down: the deterministic plan applies.
  {
    testing::TempDir dir;
    std::string path = writeState(
        dir, R"({"tasks":[{"id":"task_1","title":"Steuer","status":"open","priority":"normal"}]})");
    // A period of 200 ms lets the planner run well within the 10 s of waitForState, and with the
    // scout's loop off the cards can only come from the planner.
    ServerProcess server(
        Env{{"ORVANE_DATA", path}, {"KANBAN_AI_INTERVAL", "200ms"}, {"TASK_SCOUT_INTERVAL", "0"}});
    // The text names the trigger, then who made the plan, then the count: the loop started it, the
    // fallback planned it, and the one open task gave one card.
    json state = waitForState(path, [](const json& s) {
      return hasActivity(s, "KI-Kanban (interval/deterministic-fallback): 1 Karten gepflegt");
    });
    EXPECT_TRUE(
        hasActivity(state, "KI-Kanban (interval/deterministic-fallback): 1 Karten gepflegt"));
  }
  // The scout loop with a scripted model.
  auto fake = startFake();
  // Queued before the server starts, because the loop may ask the model 200 ms after that.
  fake->Queue(
      fake::Endpoint::Chat,
      fake::Answer::Text(
          R"({"tasks":[{"title":"Keller entrümpeln","notes":"","due":"","priority":"low","source":"chat","confidence":0.8}]})"));
  testing::TempDir dir;
  std::string path = writeState(
      dir,
      R"({"chat":[{"id":"chat_1","role":"user","content":"Der Keller muss bis Ostern leer sein.","createdAt":"2026-03-10T10:00:00+01:00"}]})");
  ServerProcess server(Env{{"ORVANE_DATA", path},
                           {"OLLAMA_URL", fake->url()},
                           {"TASK_SCOUT_INTERVAL", "200ms"},
                           {"KANBAN_AI_INTERVAL", "0"}});
  json state = waitForState(path, [](const json& s) {
    return hasActivity(s, "Task-Scout (interval): 1 neue Aufgabe(n) via Tool-Registry");
  });
  EXPECT_TRUE(hasActivity(state, "Task-Scout (interval): 1 neue Aufgabe(n) via Tool-Registry"));
  ASSERT_FALSE(fake->Requests("/api/chat").empty());
  // Index 0 is the scout's own request; later rounds may add more. Setting format to json asks
  // Ollama to answer in JSON.
  EXPECT_EQ(fake->Requests("/api/chat")[0].json["format"], "json");
}

TEST(PlannerEndpoints, AnswerZeroWithoutTasksOrMaterialAndAskNoModel) {
  auto fake = startFake();
  ServerProcess server(Env{{"OLLAMA_URL", fake->url()}});
  auto c = server.client();
  auto kanban = c.Post("/api/ai/kanban");
  ASSERT_TRUE(kanban);
  EXPECT_EQ(kanban->status, 200);
  EXPECT_EQ(kanban->body, "{\"ok\":true,\"updated\":0}\n");
  EXPECT_EQ(kanban->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto scout = c.Post("/api/ai/scout");
  ASSERT_TRUE(scout);
  EXPECT_EQ(scout->status, 200);
  EXPECT_EQ(scout->body, "{\"ok\":true,\"created\":0}\n");
  // The zeros above were found without the model, although the fake was reachable: with no tasks
  // and no chat there is nothing to ask about.
  EXPECT_TRUE(fake->Requests("/api/chat").empty());
}

TEST(PlannerEndpoints, WithTheServerDownKanbanStillPlansAndTheScoutAnswers502) {
  testing::TempDir dir;
  std::string path = writeState(dir, R"({
    "tasks":[{"id":"task_1","title":"Steuer","status":"open","priority":"high","notes":"Belege"}],
    "chat":[{"id":"chat_1","role":"user","content":"Ich muss noch den Keller entrümpeln.","createdAt":"2026-03-10T10:00:00+01:00"}]})");
  ServerProcess server(Env{{"ORVANE_DATA", path}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();

  auto kanban = c.Post("/api/ai/kanban");
  ASSERT_TRUE(kanban);
  EXPECT_EQ(kanban->status, 200);
  EXPECT_EQ(kanban->body, "{\"ok\":true,\"updated\":1}\n");
  // A single read is enough only if the plan is saved before the endpoint answers, which this
  // checks as well.
  json state = stateOf(path);
  ASSERT_EQ(state["kanban"].size(), 1u);
  // The fallback card takes over the notes of its task and gets the full confidence of 1.0.
  EXPECT_EQ(state["kanban"][0]["notes"], "Belege");
  EXPECT_EQ(state["kanban"][0]["confidence"], 1.0);
  EXPECT_TRUE(hasActivity(state, "KI-Kanban (manual/deterministic-fallback): 1 Karten gepflegt"));

  auto scout = c.Post("/api/ai/scout");
  ASSERT_TRUE(scout);
  // Unlike the planner, the scout has no fallback: it reports the missing model as plain text, and
  // the task count stays at 1.
  EXPECT_EQ(scout->status, 502);
  EXPECT_EQ(scout->body, "kein lokales Ollama-Chatmodell verfügbar\n");
  EXPECT_EQ(stateOf(path)["tasks"].size(), 1u);
}

TEST(PlannerEndpoints, ScoutFilesAChatTaskAndThePlannerPlacesItsCard) {
  auto fake = startFake();
  testing::TempDir dir;
  std::string path = writeState(dir, R"({"chat":[
    {"id":"chat_1","role":"user","content":"Ich muss bis Freitag noch die Steuererklärung abgeben","createdAt":"2026-03-10T10:00:00+01:00"},
    {"id":"chat_2","role":"assistant","content":"Viel Erfolg!","createdAt":"2026-03-10T10:00:01+01:00"}]})");
  ServerProcess server(Env{{"ORVANE_DATA", path}, {"OLLAMA_URL", fake->url()}});
  // The delay of one second holds the first scout run open, so that the second POST arrives while
  // it is still waiting.
  fake->Queue(
      fake::Endpoint::Chat,
      fake::Answer::Text(
          R"({"tasks":[{"title":"Steuererklärung abgeben","notes":"bis Freitag","due":"","priority":"high","source":"chat","confidence":0.9}]})")
          .after(std::chrono::milliseconds(1000)));
  // The planner run that follows gets no usable plan from the model and falls back.
  fake->Queue(fake::Endpoint::Chat, fake::Answer::Error(500, "kaputt"));
  // Two errors are queued, and the last check wants no answer left over, so the planner has to ask
  // twice before it falls back.
  fake->Queue(fake::Endpoint::Chat, fake::Answer::Error(500, "kaputt"));

  // Filled in the thread and read only after join, so it needs no lock.
  std::optional<testing::TestResult> first;
  std::thread runner([&] { first.emplace(server.client().Post("/api/ai/scout")); });
  // Once the fake has the request, the first run is certainly under way; a second POST sent
  // earlier might become the first run itself.
  while (fake->Requests("/api/chat").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second trigger while the first run waits for the model is dropped at once.
  auto second = server.client().Post("/api/ai/scout");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"ok\":true,\"created\":0}\n");
  runner.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->status, 200);
  EXPECT_EQ((*first)->body, "{\"ok\":true,\"created\":1}\n");

  // The planner's follow-up may end after the scout's answer has been sent, hence the polling. Its
  // trigger is task-scout, not manual.
  json state = waitForState(path, [](const json& s) {
    return hasActivity(s, "KI-Kanban (task-scout/deterministic-fallback): 1 Karten gepflegt");
  });
  ASSERT_EQ(state["tasks"].size(), 1u);
  const json& task = state["tasks"][0];
  EXPECT_EQ(task["title"], "Steuererklärung abgeben");
  // The model named the source "chat"; the server puts "ai-scout:" in front, the prefix that the
  // start-up repair also looks at.
  EXPECT_EQ(task["source"], "ai-scout:chat");
  EXPECT_EQ(task["priority"], "high");
  ASSERT_EQ(state["kanban"].size(), 1u);
  const json& card = state["kanban"][0];
  EXPECT_EQ(card["taskId"], task["id"]);
  EXPECT_EQ(card["column"], "next");
  EXPECT_EQ(card["notes"], "bis Freitag");
  EXPECT_EQ(card["confidence"], 1.0);
  EXPECT_TRUE(hasActivity(state, "Task-Scout (manual): 1 neue Aufgabe(n) via Tool-Registry"));
  EXPECT_TRUE(
      hasActivity(state, "KI-Kanban (task-scout/deterministic-fallback): 1 Karten gepflegt"));
  EXPECT_EQ(fake->Pending(), 0u);
}

TEST(PlannerEndpoints, AnIndexedUploadStartsAScoutRunOverTheDocument) {
  auto fake = startFake();
  ServerProcess server(Env{{"OLLAMA_URL", fake->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  fake->Queue(
      fake::Endpoint::Chat,
      fake::Answer::Text(
          R"({"tasks":[{"title":"Stromrechnung überweisen","notes":"","due":"2026-03-31T12:00:00+02:00","priority":"normal","source":"stadtwerke.txt","confidence":0.92}]})"));
  // The fields are form name, content, file name and content type. The file name comes back below
  // in the task's source and as the heading in the prompt.
  testing::MultipartFormDataItems form = {
      {"file", "Bitte überweisen Sie 84 Euro bis zum 31. März.", "stadtwerke.txt", "text/plain"}};
  auto res = server.client().Post("/api/documents", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  // The upload is answered without waiting for the scout, so the task may appear later.
  json state = waitForState(server.dataFile(), [](const json& s) {
    return hasActivity(s, "Task-Scout (document-upload): 1 neue Aufgabe(n) via Tool-Registry");
  });
  ASSERT_EQ(state["tasks"].size(), 1u);
  EXPECT_EQ(state["tasks"][0]["source"], "ai-scout:stadtwerke.txt");
  EXPECT_EQ(state["tasks"][0]["due"], "2026-03-31T12:00:00+02:00");
  EXPECT_TRUE(
      hasActivity(state, "Task-Scout (document-upload): 1 neue Aufgabe(n) via Tool-Registry"));
  auto chats = fake->Requests("/api/chat");
  ASSERT_FALSE(chats.empty());
  // The material is in the second message. Each document stands under a heading with its file
  // name, so the model can name it as the source.
  std::string context = chats[0].json["messages"][1]["content"];
  EXPECT_NE(
      context.find("\n--- stadtwerke.txt ---\nBitte überweisen Sie 84 Euro bis zum 31. März.\n"),
      std::string::npos);
}

}  // namespace
}  // namespace orvane
