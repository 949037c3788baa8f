// Due reminders through the real binary: the scheduler fires them into the state file and the
// activity log, and pushes them to a loopback receiver (the fake Ollama server standing in for
// an ntfy server or a webhook).
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"

namespace orvane {
// Named, so that these helpers hide the like-named ones of other files in the unity build.
namespace reminder_routes {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;
using namespace std::chrono_literals;

// RFC 3339 in UTC, whole seconds, `seconds` from now.
std::string utcIn(long seconds) {
  // A negative value gives a time in the past. Fractions are dropped: at 12:00:00.9, utcIn(2)
  // gives 12:00:02, which is only 1.1 s away.
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The text takes 20 characters and the terminating null, so 32 bytes are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// With webhook set, the fake takes pushes at a path of its own. Tests script the answers to them
// with Endpoint::Other; the models option stays at its default.
std::unique_ptr<fake::FakeOllama> receiver() {
  fake::FakeOptions options;
  options.webhook = true;
  auto started = fake::FakeOllama::Start(options);
  EXPECT_TRUE(started);
  return std::move(*started);
}

// With the three loops off, the activity entries and pushes under test come from reminders. The
// path /orvane must match the one waitForPosts reads.
Env pushEnv(const fake::FakeOllama& to, const std::string& format) {
  return Env{{"HOME_AUTOMATION_INTERVAL", "0"},
             {"TASK_SCOUT_INTERVAL", "0"},
             {"KANBAN_AI_INTERVAL", "0"},
             {"ORVANE_NOTIFY_URL", to.url() + "/orvane"},
             {"ORVANE_NOTIFY_FORMAT", format}};
}

// value() throws if the file cannot be read, so the server must have written its state before this
// is called.
json stateFile(const ServerProcess& server) {
  return json::parse(readFile(server.dataFile()).value());
}

// Polls the state file until check holds (at most `timeout`); returns the last state read.
json waitForState(const ServerProcess& server, const std::function<bool(const json&)>& check,
                  std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the limit independent of changes to the system time. The state is read
  // before the first check, so a condition that already holds costs no pause. After a timeout
  // callers get the last state and must assert on it themselves.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  json state = stateFile(server);
  while (!check(state) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    state = stateFile(server);
  }
  return state;
}

std::vector<fake::Received> waitForPosts(const fake::FakeOllama& to, std::size_t count,
                                         std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is a minimum to wait for. The list is fetched anew afterwards and may hold more
  // posts, or fewer after a timeout, so callers check its size.
  while (to.Requests("/orvane").size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return to.Requests("/orvane");
}

// The pointer leads into the given state: it must not be used after that state is reassigned. It
// is null when no reminder has the id.
const json* reminderIn(const json& state, const std::string& id) {
  for (const auto& r : state["reminders"]) {
    if (r["id"] == id) return &r;
  }
  return nullptr;
}

// A reminder counts as fired once it has notifiedAt, whatever the value. An unknown id gives
// false, just like one that has not fired.
bool notified(const json& state, const std::string& id) {
  const json* r = reminderIn(state, id);
  return r && r->contains("notifiedAt");
}

// Whole texts are compared, so an entry ending in "(verspätet)" is not counted for the same text
// without it.
int activityCount(const json& state, const std::string& message) {
  int n = 0;
  for (const auto& a : state["activity"]) n += a["message"] == message ? 1 : 0;
  return n;
}

// Without a response the result is null JSON. Another status than 200 is recorded as a failure,
// but the body is still parsed and must be JSON.
json post(testing::TestClient& c, const std::string& path, const json& body) {
  auto res = c.Post(path, body.dump(), "application/json");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body);
}

// Lines of the server's debug trace with the given stage.
std::vector<json> traced(const ServerProcess& server, const std::string& stage) {
  std::vector<json> out;
  // If the trace does not exist yet, the loop ends at once and the result is empty.
  std::ifstream in(server.file("data/debug/orvane-debug.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions switched off, a line that cannot be parsed is marked as discarded. The
    // server may be writing while this reads, so the last line can be incomplete.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("stage", "") == stage) out.push_back(j);
  }
  return out;
}

TEST(Reminders, DueReminderFiresOnceSurvivesRestartAndFiresAgainWhenMoved) {
  auto to = receiver();
  ServerProcess server(pushEnv(*to, "json"));
  auto c = server.client();
  json reminder = post(c, "/api/reminders",
                       {{"title", "Zahnarzt"}, {"at", utcIn(2)}, {"notes", "Praxis Dr. Weber"}});
  const std::string id = reminder["id"];
  EXPECT_FALSE(reminder.contains("notifiedAt"));

  json state = waitForState(server, [&](const json& s) { return notified(s, id); });
  ASSERT_TRUE(notified(state, id)) << state["reminders"].dump();
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Zahnarzt“"), 1);
  EXPECT_EQ(state["activity"][0]["kind"], "reminder");

  auto posts = waitForPosts(*to, 1);
  ASSERT_EQ(posts.size(), 1u);
  // The whole object is compared, so a further field in the push would fail too. The reminder
  // fired on time, hence late is false.
  EXPECT_EQ(json::parse(posts[0].body), (json{{"title", "Zahnarzt"},
                                              {"at", reminder["at"]},
                                              {"notes", "Praxis Dr. Weber"},
                                              {"id", id},
                                              {"late", false}}));
  EXPECT_EQ(posts[0].content_type, "application/json");
  // The key joins id and due time: a repeated push of the same firing carries the same key, while
  // a moved reminder gets a new one, as checked at the end.
  EXPECT_EQ(posts[0].header("Idempotency-Key"), id + "@" + reminder["at"].get<std::string>());
  auto due = traced(server, "reminder_due");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["component"], "reminders");
  EXPECT_EQ(due[0]["data"]["id"], id);

  // A restart finds it fired: no second entry, no second push. (Killed before the delivery
  // was crossed off the outbox, the server would push it again, with the same key.)
  auto outbox_empty = [&] {
    // A file that is not there yet does not count as an empty outbox; the polling goes on, for up
    // to 250 rounds of 20 ms, about 5 s.
    auto bytes = readFile(server.file("data/notify-outbox.json"));
    return bytes && json::parse(*bytes) == json::array();
  };
  for (int i = 0; i < 250 && !outbox_empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(outbox_empty());
  server.restart();
  ASSERT_TRUE(server.waitForLog("ORVANE Home Core auf"));
  // That nothing happens cannot be polled for, so the scheduler gets 1.5 s in which a wrong second
  // firing would show up.
  std::this_thread::sleep_for(1500ms);
  state = stateFile(server);
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Zahnarzt“"), 1);
  EXPECT_EQ(to->Requests("/orvane").size(), 1u);

  // The dashboard sends the whole record back with a new time: the mark goes, it fires again.
  json moved = *reminderIn(state, id);
  // The record comes from the state file and still carries notifiedAt. The new time alone must
  // make the server drop it, which the answer shows.
  moved["at"] = utcIn(2);
  c = server.client();
  json answer = post(c, "/api/reminders", moved);
  EXPECT_FALSE(answer.contains("notifiedAt")) << answer.dump();
  state = waitForState(server, [&](const json& s) { return notified(s, id); });
  EXPECT_TRUE(notified(state, id));
  // Both firings write the same text, so the count goes from 1 to 2. The fake kept running through
  // the restart and also holds both pushes.
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Zahnarzt“"), 2);
  posts = waitForPosts(*to, 2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("Idempotency-Key"), id + "@" + moved["at"].get<std::string>());
}

TEST(Reminders, NtfyPushIsRetriedAfterAServerErrorWithTheSameKey) {
  auto to = receiver();
  // The first delivery is the only one scripted to fail; the retry gets the fake's default answer.
  to->Queue(fake::Endpoint::Other, fake::Answer::Raw(500, "kaputt"));
  ServerProcess server(pushEnv(*to, "ntfy"));
  auto c = server.client();
  json reminder = post(c, "/api/reminders", {{"title", "Müll rausbringen"}, {"at", utcIn(1)}});
  const std::string key =
      reminder["id"].get<std::string>() + "@" + reminder["at"].get<std::string>();

  // The longer limit covers the second until the reminder is due, the failed delivery and the
  // pause before the retry.
  auto posts = waitForPosts(*to, 2, 15s);
  ASSERT_EQ(posts.size(), 2u);
  // Both attempts have to look alike, the key included, so that a receiver can tell the repeat
  // from a new reminder.
  for (const auto& p : posts) {
    EXPECT_EQ(p.content_type, "text/plain; charset=utf-8");
    // "Erinnerung: Müll rausbringen" as an RFC 2047 word: header values are not UTF-8 text.
    EXPECT_EQ(p.header("Title"), "=?UTF-8?B?RXJpbm5lcnVuZzogTcO8bGwgcmF1c2JyaW5nZW4=?=");
    EXPECT_EQ(p.header("Priority"), "high");
    EXPECT_EQ(p.header("Tags"), "alarm_clock");
    EXPECT_EQ(p.header("Idempotency-Key"), key);
    EXPECT_EQ(p.body.rfind("Fällig: ", 0), 0u) << p.body;
  }
  json state = waitForState(server, [](const json& s) {
    for (const auto& a : s["activity"]) {
      if (a["kind"] == "warning") return true;
    }
    return false;
  });
  // Without this flag a state with no warning would pass, since the loop below would then check
  // nothing.
  bool warned = false;
  for (const auto& a : state["activity"]) {
    if (a["kind"] == "warning") {
      warned = true;
      // Searching backwards from position 0 can match only at the start, so this tests a prefix;
      // what follows the status is left open.
      EXPECT_EQ(a["message"].get<std::string>().rfind(
                    "Push-Benachrichtigung für „Müll rausbringen“ fehlgeschlagen: HTTP 500", 0),
                0u)
          << a["message"];
    }
  }
  EXPECT_TRUE(warned);
  // Delivered: the outbox is empty again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(json::parse(readFile(server.file("data/notify-outbox.json")).value()), json::array());
}

TEST(Reminders, DowntimeFiresOnceAsLateAndADayLateOneIsOnlyShown) {
  auto to = receiver();
  // The first start gives a complete state written by the server itself, into which the two
  // reminders are then put.
  ServerProcess server(pushEnv(*to, "json"));
  json state = stateFile(server);
  // Neither has notifiedAt, so both look unfired after the restart. Two hours late is still
  // announced, 25 hours is over a day and is not.
  state["reminders"] = json::array({
      {{"id", "rem_late"},
       {"title", "Blumen gießen"},
       {"at", utcIn(-2 * 3600)},
       {"done", false},
       {"aiManaged", false},
       {"createdAt", utcIn(-3 * 3600)}},
      {{"id", "rem_stale"},
       {"title", "Altglas"},
       {"at", utcIn(-25 * 3600)},
       {"done", false},
       {"aiManaged", false},
       {"createdAt", utcIn(-26 * 3600)}},
  });
  // The server must be down before the file is written; a running one could overwrite it with its
  // own state.
  server.kill();
  ASSERT_TRUE(writeFileDurably(server.dataFile(), state.dump(2)));
  server.restart();

  state = waitForState(server, [](const json& s) { return notified(s, "rem_late"); });
  ASSERT_TRUE(notified(state, "rem_late"));
  // Lateness shows twice: as a suffix in the activity text and as late in the push.
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Blumen gießen“ (verspätet)"), 1);
  auto posts = waitForPosts(*to, 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json["id"], "rem_late");
  EXPECT_EQ(posts[0].json["late"], true);

  // The one 25 h late stays unmarked and is neither announced nor pushed, only traced.
  std::this_thread::sleep_for(1s);
  state = stateFile(server);
  EXPECT_FALSE(notified(state, "rem_stale"));
  // Both forms of the text are ruled out, because activityCount compares whole messages.
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Altglas“"), 0);
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Altglas“ (verspätet)"), 0);
  EXPECT_EQ(to->Requests("/orvane").size(), 1u);
  auto stale = traced(server, "reminder_stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["data"]["id"], "rem_stale");
}

TEST(Reminders, HangingReceiverDoesNotDelayTheNextReminder) {
  auto to = receiver();
  // Every delivery waits a minute (Stop ends the waits when the test is over).
  for (int i = 0; i < 4; ++i)
    to->Queue(fake::Endpoint::Other, fake::Answer::Raw(200, "{}").after(60s));
  ServerProcess server(pushEnv(*to, "json"));
  auto c = server.client();
  // The reminders are due after 1 s and 3 s, so the second falls due while the push for the first
  // is still waiting.
  const std::string first = post(c, "/api/reminders", {{"title", "Eins"}, {"at", utcIn(1)}})["id"];
  json second = post(c, "/api/reminders", {{"title", "Zwei"}, {"at", utcIn(3)}});

  json state = waitForState(server, [&](const json& s) { return notified(s, second["id"]); });
  ASSERT_TRUE(notified(state, first));
  ASSERT_TRUE(notified(state, second["id"]));
  // Fired on time although the first push still hangs.
  auto at = std::chrono::sys_seconds{};
  auto fired = std::chrono::sys_seconds{};
  std::istringstream(second["at"].get<std::string>()) >> date::parse("%FT%TZ", at);
  // notifiedAt carries an offset, which %Ez takes into account: 10:00:00+01:00 becomes 09:00:00
  // UTC. Both values are then UTC seconds and can be subtracted.
  std::istringstream((*reminderIn(state, second["id"]))["notifiedAt"].get<std::string>()) >>
      date::parse("%FT%T%Ez", fired);
  EXPECT_LE(fired - at, 5s);  // a delivery waits 10 s before it gives up; this one hangs a minute
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Zwei“"), 1);
  to->Stop();
}

TEST(Reminders, KillRightAfterFiringLosesNeitherTheTickNorThePush) {
  testing::ReservedPort dead;  // the receiver is down while the reminder fires
  Env env{{"HOME_AUTOMATION_INTERVAL", "0"},
          {"ORVANE_NOTIFY_URL", "http://127.0.0.1:" + std::to_string(dead.port()) + "/orvane"},
          {"ORVANE_NOTIFY_FORMAT", "json"}};
  ServerProcess server(env);
  auto c = server.client();
  json reminder = post(c, "/api/reminders", {{"title", "Tabletten"}, {"at", utcIn(1)}});
  const std::string id = reminder["id"];
  json state = waitForState(server, [&](const json& s) { return notified(s, id); });
  ASSERT_TRUE(notified(state, id));
  // The whole record is sent back, with its notifiedAt and unchanged time, so ticking it must not
  // make it fire again.
  json done = *reminderIn(state, id);
  done["done"] = true;
  post(c, "/api/reminders", done);
  // Killed right after the tick was answered: the tick and the undelivered push both have to be on
  // disk by now.
  server.kill();

  auto to = receiver();
  // The override points the server at a receiver that works, and the push left in the outbox has
  // to arrive there.
  server.restart({{"ORVANE_NOTIFY_URL", to->url() + "/orvane"}});
  auto posts = waitForPosts(*to, 1);
  // One or more, since a delivery may be repeated; the shared key marks them as the same firing.
  ASSERT_GE(posts.size(), 1u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.header("Idempotency-Key"), id + "@" + reminder["at"].get<std::string>());
  }
  state = stateFile(server);
  EXPECT_EQ((*reminderIn(state, id))["done"], true);
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Tabletten“"), 1);
}

TEST(Reminders, EventReminderFiresAndStaysDoneOnceTicked) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  // Starts in 30 minutes and 2 seconds: its reminder is due in 2 seconds.
  post(c, "/api/events", {{"title", "Elternabend"}, {"start", utcIn(30 * 60 + 2)}});
  json state = waitForState(server, [](const json& s) {
    // The list is checked for being empty first, because indexing an empty constant array is
    // undefined.
    return !s["reminders"].empty() && s["reminders"][0].contains("notifiedAt");
  });
  ASSERT_EQ(state["reminders"].size(), 1u);
  ASSERT_TRUE(state["reminders"][0].contains("notifiedAt"));
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Termin: Elternabend“"), 1);

  json ticked = state["reminders"][0];
  ticked["done"] = true;
  post(c, "/api/reminders", ticked);
  // The loop is off, so the automation is run by hand. It must not replace the event's reminder
  // with a fresh one: the tick and the mark have to survive.
  ASSERT_EQ(c.Post("/api/automation/run", "", "application/json")->status, 200);
  state = stateFile(server);
  EXPECT_EQ(state["reminders"][0]["done"], true);
  EXPECT_TRUE(state["reminders"][0].contains("notifiedAt"));
}

TEST(Reminders, AReminderTheAssistantMadeFiresLikeAnyOther) {
  fake::FakeOptions options;
  options.models = {"qwen3:8b", "nomic-embed-text:latest"};
  auto llm = std::move(*fake::FakeOllama::Start(options));
  // The scout and the planner may ask the model as well. Default answers for their prompts keep
  // them from using up the two answers queued for the chat.
  llm->AnswerByDefault("Task-Scout eines");
  llm->AnswerByDefault("Kanban-Organizer von ORVANE");
  ServerProcess server(Env{{"OLLAMA_URL", llm->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
  // This minute in the household's zone: the tool takes hours and minutes, so the reminder is
  // due at once.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Affects this test process, not the server already running. localtime_r need not read TZ
  // itself, hence the call to tzset.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  localtime_r(&t, &tm);
  char day[16], clock[8];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  // Seconds are cut off: at 12:34:40 the reminder is set for 12:34, 40 s ago. It must fire without
  // the "(verspätet)" suffix, so such a small delay does not count as late.
  std::strftime(clock, sizeof clock, "%H:%M", &tm);
  json call = {
      {"name", "reminders_create"},
      {"arguments",
       {{"title", "Zahnarzt"}, {"when", {{"kind", "absolute"}, {"date", day}, {"time", clock}}}}}};
  // ToolCalls takes ordered JSON, so the call is put in a list and converted by way of its text.
  llm->Queue(fake::Endpoint::Chat,
             fake::Answer::ToolCalls(nlohmann::ordered_json::parse(json::array({call}).dump())));
  // The agent asks the model again after the tool has run; this is its closing text.
  llm->Queue(fake::Endpoint::Chat, fake::Answer::Text("Erledigt."));
  auto c = server.client();
  json reply = post(c, "/api/ai/chat", {{"message", "Erinnere mich jetzt an den Zahnarzt"}});
  ASSERT_EQ(reply["toolResults"].size(), 1u) << reply.dump();
  const std::string id = reply["toolResults"][0]["data"]["id"];
  // The prefix shows that the reminder was made by the tool and not through the endpoint.
  EXPECT_EQ(id.rfind("rem_tool", 0), 0u) << id;

  json state = waitForState(server, [&](const json& s) { return notified(s, id); });
  EXPECT_TRUE(notified(state, id));
  EXPECT_EQ(activityCount(state, "Erinnerung fällig: „Zahnarzt“"), 1);
}

}  // namespace
}  // namespace reminder_routes
}  // namespace orvane
