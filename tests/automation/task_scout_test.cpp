/*
 * Tests the task scout from its parts up to whole runs: the context text built from tasks, chat
 * and documents, the check for proposals that merely repeat the calendar, full runs, and the
 * repair of old tasks. A full run seeds the store, queues a reply on the fake server and calls
 * runScout, which asks the model, filters the proposals and files the rest. The results are then
 * read from the reloaded file, the trace events and the recorded planner starts. Seeding and
 * queueing have to come before the run, because the run consumes both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/strings.h"
#include "planner_fixture.h"
#include "store/field_rules.h"
#include "text/similarity.h"

namespace orvane::testing {
namespace {

ChatTurn turn(std::string role, std::string content) {
  ChatTurn t;
  t.Role = std::move(role);
  t.Content = std::move(content);
  return t;
}

Document document(std::string name, std::string text) {
  Document d;
  d.Name = std::move(name);
  d.Text = std::move(text);
  return d;
}

// Rebuilds the clock's time as a SysTime from its distance to the epoch, which is right only while
// both count from the same epoch.
SysTime sysNow(const Clock& clock) { return SysTime(clock.Now().time_since_epoch()); }

// ---- the context ----

TEST_F(PlannerTest, ScoutContextHoldsOpenTasksPlainStatementsAndDocuments) {
  State s;
  Task open = task("task_1", "Steuer");
  open.Source = "ai-scout:chat";
  open.Due = "2026-03-13T18:00:00+01:00";
  Task done = task("task_2", "Altpapier");
  done.Status = "done";
  s.Tasks = {open, done};
  // These are plain statements that would qualify by their wording, yet the expected text holds
  // none of them. They are the first 10 of 50 turns, so they lie before the last 40, and old chat
  // must not bring up tasks again.
  for (int i = 0; i < 10; ++i) s.Chat.push_back(turn("user", "Frühe Aussage " + std::to_string(i)));
  for (int i = 0; i < 33; ++i) s.Chat.push_back(turn("assistant", "Antwort"));
  s.Chat.push_back(turn("user", "Trag morgen den Zahnarzt ein"));  // a command
  s.Chat.push_back(turn("user", "Lösch bitte die Milch"));         // a deletion
  s.Chat.push_back(turn("user", "Ja"));                            // a terse answer
  s.Chat.push_back(turn("user", "   "));
  // The lead-in up to the colon names a module and is not part of what the user said, so the
  // expected line starts at "Ich muss".
  s.Chat.push_back(turn("user",
                        "Im Kontext des Moduls Aufgaben: Ich muss bis Freitag noch die "
                        "Steuererklärung abgeben"));
  s.Chat.push_back(turn("assistant", "Das klingt nach viel Arbeit."));
  s.Chat.push_back(turn("user", "Der Keller ist voll."));
  ASSERT_EQ(s.Chat.size(), 50u);
  // The first text is expected without its outer spaces. The second is blank and must leave no
  // trace, not even its heading.
  s.Documents = {document("Brief", "  Bitte bis 31.3. zahlen.  "), document("Leer", " \n ")};

  // Comparing the whole text also fixes the order of the sections and the blank lines between
  // them, and shows that the done task is left out.
  EXPECT_EQ(buildScoutContext(s, sysNow(clock_)),
            "AKTUELLE SERVERZEIT: " + formatRFC3339Local(sysNow(clock_)) +
                "\n"
                "BEREITS VORHANDENE AUFGABEN:\n"
                "- Steuer | source=ai-scout:chat | due=2026-03-13T18:00:00+01:00\n"
                "\n"
                "NUTZER-AUSSAGEN, DIE NOCH KEIN EXPLIZITER HOME-BEFEHL WAREN:\n"
                "user: Ich muss bis Freitag noch die Steuererklärung abgeben\n"
                "user: Der Keller ist voll.\n"
                "\nDOKUMENTE (AUSZÜGE):\n"
                "\n--- Brief ---\nBitte bis 31.3. zahlen.\n");
}

// An open task alone is no material. The assistant's turn, the command, the terse answer and the
// blank document are each passed over, and the result is then entirely empty, without the time or
// the task list.
TEST_F(PlannerTest, ScoutContextIsEmptyWithoutMaterial) {
  State s;
  s.Tasks = {task("task_1", "Steuer")};
  s.Chat = {turn("assistant", "Hallo"), turn("user", "Trag Milch ein"), turn("user", "nein")};
  s.Documents = {document("Leer", "   ")};
  EXPECT_EQ(buildScoutContext(s, sysNow(clock_)), "");
}

// The limit is 6,500 bytes, not characters. With 6,498 letters, a two-byte "ä" ends exactly at
// 6,500 and stays, while a three-byte "€" would end at 6,501 and is dropped whole. Half a
// character would make the context invalid UTF-8.
TEST_F(PlannerTest, ScoutContextCutsDocumentsWithoutSplittingCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"umlaut across the limit", std::string(6499, 'a') + "ä" + "bbb", std::string(6499, 'a')},
      {"umlaut ending at the limit", std::string(6498, 'a') + "ä" + "bbb",
       std::string(6498, 'a') + "ä"},
      {"euro sign across the limit", std::string(6498, 'a') + "€" + "b", std::string(6498, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.Documents = {document("Doc", c.text)};
    std::string context = buildScoutContext(s, sysNow(clock_));
    EXPECT_TRUE(isValidUTF8(context));
    EXPECT_TRUE(hasSuffix(context, "\n--- Doc ---\n" + c.excerpt + "\n"));
  }
}

TEST_F(PlannerTest, ScoutContextStopsAfterAboutFortyFiveThousandBytesOfDocuments) {
  State s;
  for (int i = 0; i < 9; ++i)
    s.Documents.push_back(document("D" + std::to_string(i), std::string(7000, 'x')));
  std::string context = buildScoutContext(s, sysNow(clock_));
  // Six excerpts make 39,000 bytes, seven 45,500: the eighth is not written.
  EXPECT_NE(context.find("--- D6 ---"), std::string::npos);
  // The total is checked before a further document begins, so the seventh may carry it past 45,000
  // and only the eighth is left out, heading included.
  EXPECT_EQ(context.find("--- D7 ---"), std::string::npos);
}

// ---- the calendar test ----

TEST(ScoutCalendar, LooksCalendarDerivedBySourceTitleTimeAndReminder) {
  CalendarEvent evening;
  evening.Title = "Elternabend Schule";
  evening.Start = "2026-03-12T19:00:00+01:00";
  CalendarEvent dentist;
  dentist.Title = "Zahnarzt Kontrolle Dr. Weber";
  dentist.Start = "2026-03-20";
  Reminder linked;
  linked.Title = "Unterlagen Versicherung";
  linked.LinkedType = "event";
  Reminder plain = linked;
  plain.Title = "Reifen Wechsel";
  // This reminder has exactly the title of its candidate in the table, so the missing link to an
  // event is the only reason for the expected false.
  plain.LinkedType = "";
  State st;
  st.Events = {evening, dentist};
  st.Reminders = {linked, plain};

  // The time rule needs a title that is only somewhat like the event's.
  double near = textSimilarity("Elternabend Unterlagen", evening.Title);
  // These checks tie the titles to the rule they are meant for: from 0.42 the title alone decides,
  // and from 0.25 up to that the time must be close as well. If the similarity measure shifts, the
  // test stops here instead of passing or failing rows for the wrong reason.
  ASSERT_GE(near, 0.25);
  ASSERT_LT(near, 0.42);
  ASSERT_GE(textSimilarity("Zahnarzt Kontrolle", dentist.Title), 0.42);

  // The source rows match a calendar word anywhere in the text, whatever its case. In the time
  // rows the event starts at 19:00, so 20:29 is still close at 89 minutes and 20:30 is not. The
  // due "12.03.2026 18:00" names the same evening but is not in the expected format, so it cannot
  // match by time.
  struct Case {
    const char* title;
    const char* source;
    const char* due;
    bool calendar;
  } cases[] = {
      {"Unterlagen drucken", "Kalender", "", true},
      {"Unterlagen drucken", "ai-scout:Erinnerung", "", true},
      {"Unterlagen drucken", "Calendar export", "", true},
      {"Unterlagen drucken", "chat", "", false},
      {"Zahnarzt Kontrolle", "chat", "", true},
      {"Elternabend Unterlagen", "chat", "2026-03-12T18:00:00+01:00", true},   // 60 min before
      {"Elternabend Unterlagen", "chat", "2026-03-12T20:29:00+01:00", true},   // 89 min after
      {"Elternabend Unterlagen", "chat", "2026-03-12T20:30:00+01:00", false},  // 90 min after
      {"Elternabend Unterlagen", "chat", "", false},
      {"Elternabend Unterlagen", "chat", "12.03.2026 18:00", false},
      {"Versicherung Unterlagen", "chat", "", true},  // the reminder linked to an event
      {"Reifen Wechsel", "chat", "", false},          // a reminder of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " / " + c.source + " / " + c.due);
    scoutTask t;
    t.Title = c.title;
    t.Source = c.source;
    t.Due = c.due;
    EXPECT_EQ(candidateLooksCalendarDerived(t, st), c.calendar);
  }
}

// ---- whole runs against the fake server ----

json::Value proposal(std::string title, double confidence, std::string source = "chat",
                     std::string due = "", std::string priority = "normal",
                     std::string notes = "") {
  return json::Value{{"title", title},       {"notes", notes},   {"due", due},
                     {"priority", priority}, {"source", source}, {"confidence", confidence}};
}

// The scout expects an array under "tasks", so a single proposal has to be wrapped in one before
// it is passed in.
std::string reply(const json::Value& tasks) {
  return json::encodeValue(json::Value{{"tasks", tasks}});
}

class ScoutRunTest : public PlannerTest {
 protected:
  // Each record is there to stop a proposal. The done task differs from its proposal in case and
  // spacing, so titles must be normalized before they are compared, and done tasks count as
  // duplicates too. The "Keller" task carries the fingerprint of another title and source, both in
  // lower case. The event catches the dentist proposal. The chat turn is the material without
  // which no model would be asked.
  void seedMaterial() {
    State s;
    Task done = task("task_done", "Altpapier  Wegbringen");
    done.Status = "done";
    Task printed = task("task_print", "Keller");
    printed.Fingerprint = fingerprint("keller räumen|chat");
    s.Tasks = {done, printed};
    s.Events = {event("event_1", "Zahnarzt Kontrolle Dr. Weber", "2026-03-20T09:00:00+01:00")};
    s.Chat = {turn("user", "Ich muss bis Freitag noch die Steuererklärung abgeben")};
    seed(s);
  }
};

TEST_F(ScoutRunTest, FiltersProposalsFilesTheRestAndRecordsEveryDecision) {
  seedMaterial();
  // The first and last of the nine get through. A confidence of 0.78 is enough and 0.7799 is not.
  // The order matters: the eighth is a duplicate only because the first has been filed by the time
  // it is looked at.
  json::Value tasks = json::Value::array({
      proposal("  Steuererklärung abgeben ", 0.78, " Chat ", "2026-03-13T18:00:00+01:00", "HIGH",
               " Frist Freitag "),
      proposal("Versicherung kündigen", 0.7799),
      proposal("   ", 0.95),
      proposal("Unterlagen drucken", 0.9, "Kalender"),
      proposal("Zahnarzt Kontrolle", 0.9),
      proposal("altpapier wegbringen", 0.9),
      proposal("Keller räumen", 0.9, "CHAT"),
      proposal("Steuererklärung  abgeben", 0.9),  // filed a moment ago in this run
      proposal("Fahrrad reparieren", 0.95, "chat", "nächste Woche"),
  });
  fake_->Queue(Endpoint::Chat, Answer::Text(reply(tasks)));

  auto created = runScout(scout(), Context::Background(), "manual");
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(*created, 2);

  // The request: JSON mode, the scout's system text, the context as the user message.
  auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["format"], "json");
  EXPECT_EQ(bodies[0]["messages"][0]["content"], std::string(scoutSystemText()));
  for (
      const char* sentence :
      {"Du bist der lokale Task-Scout eines persönlichen ORVANE-Systems. ", "NUTZER-AUSSAGEN",
       "DOKUMENTEN", " KEINE ",
       " Gib ausschließlich valides JSON zurück: "
       R"({"tasks":[{"title":"kurz und konkret","notes":"Begründung oder Kontext","due":"RFC3339 oder leer","priority":"low|normal|high","source":"chat|Dokumentname","confidence":0.0}]}.)"
       " Confidence muss zwischen 0 und 1 liegen. Erzeuge nur Einträge ab 0.78 Confidence und "
       "höchstens 10 Aufgaben."}) {
    // Checking single passages leaves the rest of the prompt free to change, while the reply
    // format and the limits stay fixed.
    EXPECT_NE(scoutSystemText().find(sentence), std::string_view::npos) << sentence;
  }
  EXPECT_TRUE(hasSuffix(scoutSystemText(), "höchstens 10 Aufgaben."));
  EXPECT_NE(bodies[0]["messages"][1]["content"].get<std::string>().find(
                "user: Ich muss bis Freitag noch die Steuererklärung abgeben\n"),
            std::string::npos);

  State after = reloaded();
  ASSERT_EQ(after.Tasks.size(), 4u);
  const Task& bike = after.Tasks[0];  // the tool puts new tasks first
  const Task& tax = after.Tasks[1];
  EXPECT_EQ(tax.Title, "Steuererklärung abgeben");
  EXPECT_EQ(tax.Notes, "Frist Freitag");
  EXPECT_EQ(tax.Priority, "high");
  EXPECT_EQ(tax.Due, "2026-03-13T18:00:00+01:00");
  // The source is trimmed but keeps its capital letter for display. The fingerprint below uses the
  // lower-case form, so "Chat" and "chat" count as the same origin.
  EXPECT_EQ(tax.Source, "ai-scout:Chat");
  EXPECT_DOUBLE_EQ(tax.Confidence, 0.78);
  EXPECT_EQ(tax.Fingerprint, fingerprint("steuererklärung abgeben|chat"));
  EXPECT_TRUE(tax.AIManaged);
  EXPECT_TRUE(hasPrefix(tax.ID, "task_tool_"));
  EXPECT_EQ(bike.Title, "Fahrrad reparieren");
  EXPECT_EQ(bike.Due, "");  // "nächste Woche" is no point in time

  // The home rules ran inside the scout run: both new tasks have their cards.
  int cards = 0;
  // Counts the cards of the two new tasks only, as the seeded open task may have a card of its
  // own.
  for (const auto& c : after.Kanban) cards += (c.TaskID == tax.ID || c.TaskID == bike.ID);
  EXPECT_EQ(cards, 2);
  ASSERT_GE(after.Activity.size(), 2u);
  EXPECT_EQ(after.Activity[0].Kind, "automation");
  // The home rules get the fixed reason "task-scout", while the trigger "manual" appears in the
  // scout's own entry.
  EXPECT_EQ(after.Activity[0].Message.rfind("Home-Automation (task-scout): ", 0), 0u);
  EXPECT_EQ(after.Activity[1].Kind, "scout");
  EXPECT_EQ(after.Activity[1].Message, "Task-Scout (manual): 2 neue Aufgabe(n) via Tool-Registry");

  auto calls = events("scout", "tool_call");
  ASSERT_EQ(calls.size(), 2u);
  // Comparing encoded text fixes the order of the arguments as well. The due time reaches the tool
  // split into a date and a time of day, here 2026-03-13 and 18:00 for an input at +01:00.
  EXPECT_EQ(
      json::encodeValue(calls[0]["data"]),
      R"({"tool":"tasks_create","arguments":{"title":"Steuererklärung abgeben","notes":"Frist Freitag","priority":"high","source":"ai-scout:Chat","confidence":0.78,"fingerprint":")" +
          fingerprint("steuererklärung abgeben|chat") +
          R"(","due":{"kind":"absolute","date":"2026-03-13","time":"18:00"}}})");
  // A due text that is no point in time is left out of the arguments altogether, and the task is
  // still filed.
  EXPECT_FALSE(calls[1]["data"]["arguments"].contains("due"));

  auto completed = events("scout", "completed");
  ASSERT_EQ(completed.size(), 1u);
  const json::Value& data = completed[0]["data"];
  EXPECT_EQ(data["trigger"], "manual");
  EXPECT_EQ(data["created"], 2);
  std::vector<std::string> outcomes;
  for (const auto& d : data["decisions"]) {
    // A rejected decision carries a reason and a created one carries the tool instead, so the
    // nested default picks whichever is there.
    outcomes.push_back(d["decision"].get<std::string>() + ":" +
                       d.value("reason", d.value("tool", std::string())));
  }
  // Nine proposals give nine decisions in the same order, so each line here can be matched to its
  // proposal above.
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "created:tasks_create", "rejected:empty_or_low_confidence",
                          "rejected:empty_or_low_confidence", "rejected:calendar_derived",
                          "rejected:calendar_derived", "rejected:duplicate", "rejected:duplicate",
                          "rejected:duplicate", "created:tasks_create"}));
  EXPECT_EQ(data["decisions"][0]["task_id"], tax.ID);
  // The candidate is recorded after trimming: the model sent this title with spaces around it.
  EXPECT_EQ(data["decisions"][0]["candidate"]["title"], "Steuererklärung abgeben");

  // One planner run follows, in the background, under the scout's trace id.
  std::string trace_id = completed[0]["trace_id"];
  EXPECT_TRUE(hasPrefix(trace_id, "scout"));
  EXPECT_EQ(kanbanStarts_, (std::vector<std::string>{"task-scout|" + trace_id}));
}

// The limit of ten is a request in the system text and not a cap in the code, so all twelve are
// filed. The titles differ enough that none is dropped as a duplicate.
TEST_F(ScoutRunTest, TwelveProposalsMakeTwelveTasks) {
  seedMaterial();
  json::Value tasks = json::Value::array();
  const char* things[] = {"Rasen mähen",     "Fenster putzen", "Auto waschen",
                          "Regal bauen",     "Lampe tauschen", "Brief schreiben",
                          "Paket abholen",   "Vase kleben",    "Dachrinne reinigen",
                          "Hecke schneiden", "Zaun streichen", "Teich säubern"};
  for (const char* t : things) tasks.push_back(proposal(t, 0.9));
  fake_->Queue(Endpoint::Chat, Answer::Text(reply(tasks)));

  auto created = runScout(scout(), Context::Background(), "interval");
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(*created, 12);
  // Twelve new tasks and the two from seedMaterial.
  EXPECT_EQ(reloaded().Tasks.size(), 14u);
}

// A command and an assistant's turn give an empty context. That ends the run as a success with 0,
// not as an error, and the trace notes why nothing was asked.
TEST_F(ScoutRunTest, WithoutMaterialNoModelIsAsked) {
  State s;
  s.Chat = {turn("assistant", "Ich kann helfen."), turn("user", "Erstelle eine Aufgabe Müll")};
  seed(s);
  auto created = runScout(scout(), Context::Background(), "chat");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, 0);
  EXPECT_TRUE(fake_->Requests("/api/chat").empty());
  auto input = events("scout", "input");
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0]["data"]["note"], "no material");
  EXPECT_EQ(input[0]["data"]["trigger"], "chat");
}

TEST_F(ScoutRunTest, AReplyThatIsNotTheExpectedJSONCreatesNothing) {
  seedMaterial();
  // The first reply holds usable JSON behind a sentence, and it is refused rather than searched
  // for the JSON. The second is valid JSON, but "tasks" is not an array.
  const char* replies[] = {
      R"(Hier sind die Aufgaben: {"tasks":[{"title":"Steuer","confidence":0.9}]})",
      R"({"tasks":"keine"})",
  };
  for (const char* r : replies) {
    SCOPED_TRACE(r);
    fake_->Queue(Endpoint::Chat, Answer::Text(r));
    auto created = runScout(scout(), Context::Background(), "manual");
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(hasPrefix(created.error().message, "Task-Scout JSON ungültig: "))
        << created.error().message;
  }
  EXPECT_EQ(reloaded().Tasks.size(), 2u);
  EXPECT_EQ(events("scout", "parse").size(), 2u);
}

// The client's own message comes through without the prefix used for bad JSON, so a caller can
// tell a failing server from an unusable reply.
TEST_F(ScoutRunTest, AModelErrorIsReturnedUnchanged) {
  seedMaterial();
  fake_->Queue(Endpoint::Chat, Answer::Error(500, "GPU weg"));
  auto created = runScout(scout(), Context::Background(), "manual");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(hasPrefix(created.error().message, "ollama HTTP 500: ")) << created.error().message;
  EXPECT_NE(created.error().message.find("GPU weg"), std::string::npos);
  EXPECT_EQ(reloaded().Tasks.size(), 2u);
  EXPECT_EQ(events("scout", "llm_response")[0]["level"], "error");
}

TEST_F(ScoutRunTest, ASecondTriggerDuringARunReturnsZeroAtOnce) {
  seedMaterial();
  // The delay holds the first run inside its model request for 1.5 seconds, long enough for the
  // second trigger to arrive while it is still busy.
  fake_->Queue(Endpoint::Chat,
               Answer::Text(reply(json::Value::array({proposal("Rasen mähen", 0.9)})))
                   .after(std::chrono::milliseconds(1500)));
  // Written by the runner thread and read here only after join(), so it needs no lock.
  Result<int> first = 0;
  std::thread runner([&] { first = runScout(scout(), Context::Background(), "interval"); });
  // Without this wait the second trigger could come first and do the run itself. Once the request
  // is in, the first run is known to be under way.
  EXPECT_TRUE(waitForChatRequest());

  // Dropped, not queued: a queued trigger would run after the first one and ask the model too.
  auto second = runScout(scout(), Context::Background(), "document-upload");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 0);
  runner.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(fake_->Requests("/api/chat").size(), 1u);
  auto skipped = events("scout", "skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["data"],
            *json::parse(R"({"reason":"already_running","trigger":"document-upload"})"));
}

// ---- the start-up repair ----

TEST_F(PlannerTest, RepairRemovesOldCalendarDerivedScoutTasksAndTheirCards) {
  State s;
  s.Events = {event("event_1", "Zahnarzt Kontrolle", "2026-03-20T09:00:00+01:00")};
  // Builds a task that the scout owns. The tasks below then vary the id, the title, the source or
  // this ownership, to show that each one counts.
  auto managed = [](std::string id, std::string title, std::string source) {
    Task t = task(std::move(id), std::move(title));
    t.Source = std::move(source);
    t.AIManaged = true;
    return t;
  };
  Task users = managed("ai_task_5", "Kalender aufräumen", "ai-scout:Kalender");
  users.AIManaged = false;
  // A task goes only if its id starts with "ai_task_", it is AI-managed and it looks
  // calendar-derived. The first is caught by its source and the second by a title like the
  // event's. The third has no tie to the calendar, the fourth has another kind of id, and the last
  // belongs to the user.
  s.Tasks = {managed("ai_task_1", "Unterlagen", "ai-scout:Kalender"),
             managed("ai_task_2", "Zahnarzt Kontrolle", "ai-scout:chat"),
             managed("ai_task_3", "Steuer", "ai-scout:chat"),
             managed("task_tool_4", "Zahnarzt Kontrolle", "ai-scout:Kalender"), users};
  KanbanCard managed_card;
  managed_card.ID = "card_ai_1";
  managed_card.TaskID = "ai_task_1";
  managed_card.AIManaged = true;
  // This card is not marked as managed, yet it goes as well, because the task it points to is
  // removed.
  KanbanCard user_card;
  user_card.ID = "kanban_user";
  user_card.TaskID = "ai_task_2";
  KanbanCard kept_card;
  kept_card.ID = "card_ai_3";
  kept_card.TaskID = "ai_task_3";
  kept_card.AIManaged = true;
  s.Kanban = {managed_card, user_card, kept_card};
  seed(s);

  EXPECT_EQ(repairLegacyCalendarTasks(deps()), 2);
  State after = reloaded();
  std::vector<std::string> tasks, cards;
  for (const auto& t : after.Tasks) tasks.push_back(t.ID);
  for (const auto& c : after.Kanban) cards.push_back(c.ID);
  EXPECT_EQ(tasks, (std::vector<std::string>{"ai_task_3", "task_tool_4", "ai_task_5"}));
  EXPECT_EQ(cards, (std::vector<std::string>{"card_ai_3"}));
  ASSERT_EQ(after.Activity.size(), 1u);
  EXPECT_EQ(after.Activity[0].Kind, "repair");
  EXPECT_EQ(after.Activity[0].Message,
            "Legacy-Reparatur: 2 kalenderabgeleitete KI-Aufgabe(n) entfernt");

  // A second repair finds nothing and adds no activity entry, so it can run at each start without
  // filling the log.
  EXPECT_EQ(repairLegacyCalendarTasks(deps()), 0);
  EXPECT_EQ(reloaded().Activity.size(), 1u);
}

}  // namespace
}  // namespace orvane::testing
