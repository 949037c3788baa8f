/*
 * Checks how Kanban suggestions travel from a model's answer to stored cards, starting with text
 * parsing and clean-up and ending with complete runs. The plain tests call the pure functions with
 * literal input. The PlannerTest cases seed a state, queue answers on a fake chat server and call
 * the planner, then read back the requests, the reloaded state and the recorded events. Answers
 * are consumed in queue order, so the first one queued meets the tool request and the second meets
 * the JSON retry. When neither gives a usable plan, one computed from the tasks takes over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/strings.h"
#include "planner_fixture.h"
#include "store/field_rules.h"

namespace orvane::testing {
namespace {

// ---- reading a plan from text ----

TEST(KanbanPlanText, ReadsPlainFencedAndWrappedAnswers) {
  // Held as a std::string so that the fences and prose in the table can be joined to it with +.
  // The last row carries its own JSON.
  const std::string plan = R"({"cards":[{"taskId":"t1","column":"next","confidence":0.9}]})";
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"plain", plan},
      {"blanks around", "  \n" + plan + "\n "},
      {"fenced with language", "```json\n" + plan + "\n```"},
      {"fenced without language", "```\n" + plan + "\n```\n"},
      {"prose around", "Hier ist der Plan:\n" + plan + "\nViel Erfolg {nicht JSON}"},
      {"braces inside strings",
       R"(Plan: {"cards":[{"taskId":"t1","notes":"a } and { and \"}\"","column":"next","confidence":0.9}]} Ende.)"},
  };
  // Each row has to give the same single card. In the prose row a second brace pair follows the
  // plan, so the reader must stop at the first balanced object; reaching for the last closing
  // brace would swallow the trailing words as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cards = parseKanbanPlanText(c.raw);
    // A failed ASSERT leaves the whole test, not just this row, which protects the dereferences
    // below from an error result.
    ASSERT_TRUE(cards.has_value()) << cards.error().message;
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0].TaskID, "t1");
    EXPECT_EQ((*cards)[0].Column, "next");
    EXPECT_DOUBLE_EQ((*cards)[0].Confidence, 0.9);
  }
  // Index 5 is the row with braces inside strings, the only one that has notes. A new row placed
  // before it would shift the index. The expected text has its escapes resolved: the raw \"}\"
  // arrives as a quoted closing brace.
  auto strings = parseKanbanPlanText(cases[5].raw);
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ((*strings)[0].Notes, "a } and { and \"}\"");
}

// Three stages can fail, each with its own text: nothing but blanks, no balanced object, and an
// object that is found but doesn't decode. The second covers both prose without braces and an
// answer cut off midway. In the last row the braces balance, but cards is a string instead of an
// array.
TEST(KanbanPlanText, FailsWithItsThreeTexts) {
  struct Case {
    const char* raw;
    const char* error;  // the whole text, or its beginning when it ends with ": "
  } cases[] = {
      {"  \n ", "leere Modellantwort"},
      {"Ich empfehle, die Steuer zuerst zu machen.",
       "kein vollständiges JSON-Objekt in Modellantwort"},
      {R"(Plan: {"cards": [ {"taskId": "t1"} )", "kein vollständiges JSON-Objekt in Modellantwort"},
      {R"(Plan: {"cards":"keine"} fertig)", "JSON konnte nicht geparst werden: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto cards = parseKanbanPlanText(c.raw);
    ASSERT_FALSE(cards.has_value());
    std::string want = c.error;
    // The parse error goes on with a detail whose wording isn't pinned here. The test therefore
    // compares only the beginning and then checks that something follows it.
    if (hasSuffix(want, ": ")) {
      EXPECT_TRUE(hasPrefix(cards.error().message, want)) << cards.error().message;
      EXPECT_GT(cards.error().message.size(), want.size());
    } else {
      EXPECT_EQ(cards.error().message, want);
    }
  }
}

// Braces count only outside strings, and a backslash takes the next character with it. In the
// second row the escaped quote keeps the string open, so the brace after it is plain text. In the
// third the backslash itself is escaped, so the next quote does close the string. Text with no
// complete object yields an empty result, not an error.
TEST(KanbanPlanText, FirstJSONObjectRespectsStringsAndEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(x {"a":{"b":1}} {"c":2})", R"({"a":{"b":1}})"},
      {R"({"a":"\"}"} rest)", R"({"a":"\"}"})"},
      {R"({"a":"\\"} rest)", R"({"a":"\\"})"},
      {R"(text without braces)", ""},
      {R"({"a":"}")", ""},  // ends inside the object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(firstJSONObject(c.in), c.out);
  }
}

// ---- normalisation and the deterministic plan ----

TEST(KanbanPlan, NormalizeCutsAtThirtyDropsDuplicatesAndLowConfidence) {
  // The order of these entries matters, since both the cut at thirty and the choice between
  // duplicates go by position. Fields are task id, title, notes, column, priority, due and
  // confidence.
  std::vector<kanbanSuggestion> in;
  in.push_back({"  t0 ", " Titel ", " Grund ", " DOING ", "HIGH", "morgen", 0.95});
  in.push_back({"t0", "", "", "done", "low", "", 0.99});        // t0 taken already
  in.push_back({"t1", "", "", "next", "", "", 0.69});           // too unsure
  // This is the lowest confidence that passes, 0.7 against the 0.69 above. It also shows that a
  // dropped entry doesn't reserve its task id, because the earlier t1 would otherwise block this
  // one.
  in.push_back({"t1", "", "", "irgendwo", "urgent", "", 0.7});  // kept: the first kept t1
  in.push_back({"   ", "", "", "next", "", "", 0.9});           // no id
  // The number in the id equals the position in the list, so t29 is the thirtieth entry and t30 to
  // t34 lie beyond the cut.
  for (int i = 5; i < 35; ++i) in.push_back({"t" + std::to_string(i), "", "", "next", "", "", 0.9});

  auto out = normalizeKanbanPlan(in);
  // Of the first 30, five are special (three dropped), so 25 of t5.. survive: t5..t29.
  ASSERT_EQ(out.size(), 27u);
  EXPECT_EQ(out[0].TaskID, "t0");
  EXPECT_EQ(out[0].Title, "Titel");
  EXPECT_EQ(out[0].Notes, "Grund");
  EXPECT_EQ(out[0].Column, "doing");
  EXPECT_EQ(out[0].Priority, "high");
  EXPECT_EQ(out[0].Due, "morgen");  // left as given
  // An unknown column falls back to inbox and an unknown priority to normal; the entry itself is
  // kept.
  EXPECT_EQ(out[1].TaskID, "t1");
  EXPECT_EQ(out[1].Column, "inbox");
  EXPECT_EQ(out[1].Priority, "normal");
  // Proves that the cut comes before the filtering. If the list were filtered first, 32 entries
  // would be left and the thirtieth of them would be t32.
  EXPECT_EQ(out.back().TaskID, "t29");
}

// The column comes from the task's status or from an AI-managed card, and is next otherwise.
// Title, notes and due are not invented: notes and due are expected just as the task holds them.
TEST(KanbanPlan, DeterministicPlanFollowsStatusAndManagedCards) {
  State s;
  s.Tasks = {task("t_wait", "Warten"), task("t_new", "Neu", "open", "high"),
             task("t_done", "Erledigt"), task("t_manual", "Manuell", "open", "LOW")};
  s.Tasks[2].Status = "done";
  s.Tasks[0].Notes = "Notiz";
  s.Tasks[0].Due = "2026-03-12T10:00:00+01:00";
  KanbanCard waiting;
  waiting.TaskID = "t_wait";
  // Blanks and capitals are deliberate: the plan must report this column as waiting, trimmed and
  // in lower case.
  waiting.Column = " Waiting ";
  waiting.AIManaged = true;
  KanbanCard manual;
  manual.TaskID = "t_manual";
  manual.Column = "doing";  // a user's card does not count
  s.Kanban = {waiting, manual};
  // Brings the list to 44 tasks, so the cap of 30 takes effect while the four special tasks stay
  // at the front.
  for (int i = 0; i < 40; ++i) s.Tasks.push_back(task("x" + std::to_string(i), "X"));

  auto plan = deterministicKanbanPlan(s);
  ASSERT_EQ(plan.size(), 30u);
  EXPECT_EQ(plan[0].Column, "waiting");
  EXPECT_EQ(plan[0].Notes, "Notiz");
  EXPECT_EQ(plan[0].Due, "2026-03-12T10:00:00+01:00");
  EXPECT_EQ(plan[1].Column, "next");
  EXPECT_EQ(plan[1].Priority, "high");
  EXPECT_EQ(plan[2].Column, "done");
  EXPECT_EQ(plan[3].Column, "next");
  EXPECT_EQ(plan[3].Priority, "low");
  // A computed plan is fully confident, which also puts it above the 0.7 limit that suggestions
  // have to pass.
  for (const auto& p : plan) EXPECT_DOUBLE_EQ(p.Confidence, 1.0);
}

// ---- the context text ----

TEST_F(PlannerTest, KanbanContextShowsTasksRecentEventsAndOpenReminders) {
  State s;
  s.Tasks = {task("task_1", "Steuer", "open", "high")};
  s.Tasks[0].Notes = "Belege";
  s.Tasks[0].Due = "2026-03-13T18:00:00+01:00";
  Task done = task("task_2", "Altpapier");
  done.Status = "done";
  s.Tasks.push_back(done);
  auto event = [](std::string start, std::string title, std::string location = "") {
    CalendarEvent e;
    e.Start = std::move(start);
    e.Title = std::move(title);
    e.Location = std::move(location);
    return e;
  };
  // The events are out of order on purpose. The text sorts them by start, leaves out the one from
  // 13 hours ago and puts the unreadable start last instead of dropping it. A date without a time
  // counts as midnight in the local zone.
  s.Events = {event("irgendwann", "Unklar"), event("2026-03-10T01:00:00+01:00", "Nacht", "Zuhause"),
              event("2026-03-09T23:00:00+01:00", "Zu alt"), event("2026-03-10", "Markt")};
  Reminder open_reminder;
  open_reminder.At = "2026-03-11T09:00:00+01:00";
  open_reminder.Title = "Müll";
  // Copied from the open reminder, so the Done flag is what keeps it out of the text. Finished
  // tasks, by contrast, stay listed with their status.
  Reminder done_reminder = open_reminder;
  done_reminder.Title = "Erledigt";
  done_reminder.Done = true;
  s.Reminders = {done_reminder, open_reminder};

  // The whole text is compared, so separators, blank lines and the empty due, notes and location
  // fields are all fixed. A change to the layout has to be made here too.
  EXPECT_EQ(buildKanbanContext(s, zone_, SysTime(clock_.Now().time_since_epoch())),
            "ZEIT: 2026-03-10T12:00:00+01:00\n"
            "AUFGABEN:\n"
            "- id=task_1 | Steuer | status=open | prio=high | due=2026-03-13T18:00:00+01:00 | "
            "notes=Belege\n"
            "- id=task_2 | Altpapier | status=done | prio=normal | due= | notes=\n"
            "\nNÄCHSTE TERMINE:\n"
            "- 2026-03-10 | Markt | \n"  // midnight: exactly 12 hours ago
            "- 2026-03-10T01:00:00+01:00 | Nacht | Zuhause\n"
            "- irgendwann | Unklar | \n"
            "\nREMINDER:\n"
            "- 2026-03-11T09:00:00+01:00 | Müll\n");
}

TEST_F(PlannerTest, KanbanContextCapsTasksEventsAndReminders) {
  State s;
  for (int i = 0; i < 85; ++i) s.Tasks.push_back(task("t" + std::to_string(i), "T"));
  for (int i = 10; i < 40; ++i) {
    CalendarEvent e;
    // Gives days 10 to 29, which are always two digits and valid in April. Ten of the days occur
    // twice, and all lie after the fixture's clock, so the cap alone limits the events.
    e.Start = "2026-04-" + std::to_string(i % 20 + 10) + "T10:00:00+02:00";
    e.Title = "E";
    s.Events.push_back(e);
  }
  for (int i = 0; i < 25; ++i) {
    Reminder r;
    r.Title = "R";
    s.Reminders.push_back(r);
  }
  std::string text = buildKanbanContext(s, zone_, SysTime(clock_.Now().time_since_epoch()));
  // Counts matches of a fragment that occurs once per line of its section, so the count equals the
  // number of lines shown: 80 of 85 tasks, 16 of 30 events and 20 of 25 reminders.
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("- id="), 80u);
  EXPECT_EQ(count(" | E | "), 16u);
  EXPECT_EQ(count(" | R\n"), 20u);
}

// ---- the three roads and the fallback, against the fake server ----

const char* kPlanArguments =
    R"({"cards":[{"taskId":"task_1","title":"Steuer","notes":"Frist naht","column":"doing","priority":"high","confidence":0.9}]})";

// The roads are tried in order: arguments of the tool call, JSON in the same answer's content, a
// second request for bare JSON, then the computed plan. The mode names the road that succeeded,
// and the request count shows whether the retry was needed.
TEST_F(PlannerTest, RequestKanbanPlanTakesEachRoadInTurn) {
  seed(withTasks({task("task_1", "Steuer")}));
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string mode;
    std::size_t requests;
  } cases[] = {
      {"tool call",
       {Answer::ToolCalls(json::Value::array(
           {{{"name", "kanban_recommend"}, {"arguments", *json::parse(kPlanArguments)}}}))},
       "native-tool",
       1},
      {"tool call name in other case and with blanks, arguments as a string",
       {Answer::ToolCalls(
           json::Value::array({{{"name", "other_tool"}, {"arguments", json::Value::object()}},
                               {{"name", " Kanban_Recommend "}, {"arguments", kPlanArguments}}}))},
       "native-tool",
       1},
      {"JSON in the content",
       {Answer::Text(std::string("```json\n") + kPlanArguments + "\n```")},
       "tool-content",
       1},
      {"unreadable arguments, prose, then the JSON retry",
       {Answer::ToolCalls(
            json::Value::array({{{"name", "kanban_recommend"}, {"arguments", R"({"cards":"x"})"}}}),
            "Ich habe die Karten sortiert."),
        Answer::Text(std::string("Gern: ") + kPlanArguments)},
       "json-retry",
       2},
      {"prose twice",
       {Answer::Text("Keine Ahnung."), Answer::Text("Immer noch keine Ahnung.")},
       "deterministic-fallback",
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request counts are per row, so the log is emptied first. Recorded events are not cleared,
    // which is why the checks after the loop count over all rows together.
    fake_->ClearRequests();
    for (auto& a : c.answers) fake_->Queue(Endpoint::Chat, a);
    KanbanPlanResult plan = requestKanbanPlan(kanban(), Context::Background(), "manual", "KONTEXT");
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(fake_->Requests("/api/chat").size(), c.requests);
    ASSERT_EQ(plan.cards.size(), 1u);
    // The fallback card is built from the seeded task_1, an open task without a card, hence next
    // and 1.0. The other rows show the values from kPlanArguments.
    if (c.mode == "deterministic-fallback") {
      EXPECT_EQ(plan.cards[0].Column, "next");
      EXPECT_DOUBLE_EQ(plan.cards[0].Confidence, 1.0);
    } else {
      EXPECT_EQ(plan.cards[0].Column, "doing");
      EXPECT_EQ(plan.cards[0].Notes, "Frist naht");
    }
  }
  // Nothing left in the queue means that each row used exactly the answers it was given, so none
  // leaked into the next row.
  EXPECT_EQ(fake_->Pending(), 0u);
  // Only the fourth row has unreadable arguments, and only the fifth fails in the retry. Two rows
  // reach the retry, but the fourth one's succeeds and records no parse event.
  EXPECT_EQ(events("kanban", "tool_arguments_parse").size(), 1u);
  EXPECT_EQ(events("kanban", "json_retry_parse").size(), 1u);
  auto fallback = events("kanban", "deterministic_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["data"]["reason"], "model returned no usable structured plan");
}

TEST_F(PlannerTest, RequestsCarryTheToolSchemaAndBothSystemTexts) {
  // Two useless answers are needed to see both request bodies, because a usable first answer would
  // end the exchange after one request.
  fake_->Queue(Endpoint::Chat, Answer::Text("nichts"));
  fake_->Queue(Endpoint::Chat, Answer::Text("auch nichts"));
  (void)requestKanbanPlan(kanban(), Context::Background(), "manual", "KONTEXT");
  auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 2u);

  const json::Value& tool_request = bodies[0];
  // The two requests exclude each other's means: the first offers the tool and sets no format, the
  // retry demands JSON and offers no tool.
  EXPECT_FALSE(tool_request.contains("format"));
  EXPECT_EQ(tool_request["options"],
            *json::parse(R"({"num_ctx":8192,"num_predict":700,"temperature":0})"));
  EXPECT_EQ(tool_request["messages"][0]["role"], "system");
  EXPECT_EQ(tool_request["messages"][0]["content"],
            "Du bist der Kanban-Organizer von ORVANE. Analysiere ausschließlich die übergebenen "
            "bestehenden Aufgaben. Verändere keine manuellen Karten. Für jede sinnvolle offene "
            "Aufgabe darfst du eine Empfehlung für inbox|next|doing|waiting|done ausgeben. Nutze "
            "Priorität, Fälligkeit, Kalender und Erinnerungen. Rufe zwingend das Tool "
            "kanban_recommend genau einmal auf. Erfinde keine taskId.");
  EXPECT_EQ(tool_request["messages"][1], *json::parse(R"({"role":"user","content":"KONTEXT"})"));
  ASSERT_EQ(tool_request["tools"].size(), 1u);
  // Compared as encoded text, so the order of the keys is fixed as well as their values. The limit
  // of 30 cards and the column and priority names match what normalizeKanbanPlan keeps.
  EXPECT_EQ(
      json::encodeValue(tool_request["tools"][0]),
      R"({"type":"function","function":{"name":"kanban_recommend","description":"Liefert strukturierte Kanban-Empfehlungen für bestehende Aufgaben. Dieses Tool verändert noch keinen Zustand.","parameters":{"type":"object","additionalProperties":false,"required":["cards"],"properties":{"cards":{"type":"array","maxItems":30,"items":{"type":"object","additionalProperties":false,"required":["taskId","column","confidence"],"properties":{"taskId":{"type":"string"},"title":{"type":"string"},"notes":{"type":"string"},"due":{"type":"string"},"column":{"type":"string","enum":["inbox","next","doing","waiting","done"]},"priority":{"type":"string","enum":["low","normal","high"]},"confidence":{"type":"number","minimum":0,"maximum":1}}}}}}}})");

  const json::Value& retry = bodies[1];
  EXPECT_EQ(retry["format"], "json");
  EXPECT_FALSE(retry.contains("tools"));
  EXPECT_EQ(retry["messages"][0]["content"],
            "Du bist der Kanban-Organizer von ORVANE. Antworte ausschließlich mit einem "
            "vollständigen JSON-Objekt. Kein Markdown, keine Erklärung. Schema: "
            "{\"cards\":[{\"taskId\":\"ID einer existierenden Aufgabe\",\"title\":\"Titel\","
            "\"notes\":\"kurzer Grund\",\"column\":\"inbox|next|doing|waiting|done\","
            "\"priority\":\"low|normal|high\",\"due\":\"RFC3339 oder leer\",\"confidence\":0.0}]}"
            ". Maximal 30 Karten, nur bestehende taskId, confidence >= 0.70.");
  EXPECT_EQ(retry["messages"][1]["content"], "KONTEXT");
}

// ---- whole runs ----

TEST_F(PlannerTest, RunAppliesThePlanOnlyWhereItMayAndRecordsIt) {
  State s;
  s.Tasks = {task("t_high", "Steuer", "open", "high"), task("t_low", "Keller", "open", "high"),
             task("t_done", "Altpapier"), task("t_user", "Fenster"), task("t_new", "Garten")};
  s.Tasks[2].Status = "done";
  KanbanCard user_card = card("kanban_user", "t_user", "Fenster putzen", "waiting", false);
  user_card.Source = "manual-override";
  s.Kanban = {user_card};
  seed(s);

  // Seven suggestions, each for a different rule. Normalising drops the second t_high as a
  // duplicate and t_new for its low confidence, which leaves the five counted in the parsed event
  // below. Of these, ghost has no task and t_user belongs to the user, so three cards are updated.
  const char* plan = R"({"cards":[
    {"taskId":"t_high","title":"Anders","notes":"Frist","column":"doing","priority":"normal","due":"Freitag","confidence":0.9},
    {"taskId":"t_high","column":"done","priority":"low","confidence":0.95},
    {"taskId":"t_low","column":"next","priority":"low","due":"2026-03-20T09:00:00+01:00","confidence":0.8},
    {"taskId":"t_done","column":"doing","confidence":0.9},
    {"taskId":"t_user","column":"done","priority":"high","confidence":0.99},
    {"taskId":"t_new","column":"waiting","confidence":0.5},
    {"taskId":"ghost","column":"next","confidence":0.9}]})";
  fake_->Queue(
      Endpoint::Chat,
      Answer::ToolCalls(json::Value::array({{{"name", "kanban_recommend"}, {"arguments", plan}}})));

  auto updated = runKanbanAI(kanban(), Context::Background(), "manual");
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  EXPECT_EQ(*updated, 3);  // t_high and t_low changed, t_done got its card

  State after = reloaded();
  // From here on card looks up a stored card by task id and hides the helper used above to build
  // one. It also checks that no task has two cards. The pointer refers into after, which must
  // outlive it.
  auto card = [&](const std::string& task) -> const KanbanCard* {
    const KanbanCard* found = nullptr;
    int n = 0;
    for (const auto& c : after.Kanban) {
      if (c.TaskID == task) found = &c, ++n;
    }
    EXPECT_LE(n, 1) << task;
    return found;
  };
  const KanbanCard* high = card("t_high");
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->Column, "doing");
  EXPECT_EQ(high->Priority, "high");  // "normal" cannot lower the task's own priority
  EXPECT_EQ(high->Notes, "Frist");
  EXPECT_EQ(high->Title, "Steuer");  // titles are never changed
  EXPECT_EQ(high->Due, "");          // "Freitag" is not RFC 3339
  EXPECT_DOUBLE_EQ(high->Confidence, 0.9);
  const KanbanCard* low = card("t_low");
  ASSERT_NE(low, nullptr);
  // A low suggestion does override the task's high priority, while the normal one for t_high did
  // not. Normal is treated as having no opinion.
  EXPECT_EQ(low->Priority, "low");
  EXPECT_EQ(low->Due, "2026-03-20T09:00:00+01:00");
  const KanbanCard* done = card("t_done");
  ASSERT_NE(done, nullptr);
  // The task's own status wins: the plan asked for doing, but a finished task goes to done.
  EXPECT_EQ(done->Column, "done");
  EXPECT_TRUE(done->AIManaged);
  EXPECT_EQ(done->Source, "orvane-kanban");
  EXPECT_TRUE(hasPrefix(done->ID, "card_ai_"));
  const KanbanCard* user = card("t_user");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(*user, user_card);  // untouched, and no managed card beside it
  const KanbanCard* fresh = card("t_new");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Column, "next");  // from the card rule; the 0.5 suggestion was dropped
  EXPECT_EQ(fresh->Source, "task-sync");

  ASSERT_FALSE(after.Activity.empty());
  EXPECT_EQ(after.Activity[0].Kind, "kanban");
  // The text is put together from the trigger passed to the run, the mode of the plan and the
  // number of updated cards.
  EXPECT_EQ(after.Activity[0].Message, "KI-Kanban (manual/native-tool): 3 Karten gepflegt");

  auto parsed = events("kanban", "parsed");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["data"]["mode"], "native-tool");
  EXPECT_EQ(parsed[0]["data"]["plan"].size(), 5u);  // ghost stays in the plan, dropped on apply
  auto persisted = events("kanban", "persisted");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0]["data"]["updated"], 3);
  EXPECT_EQ(persisted[0]["data"]["error"], "");
  EXPECT_EQ(persisted[0]["data"]["cards"].size(), after.Kanban.size());
  // Both events carry the same trace id, which ties together the steps of one run.
  EXPECT_EQ(persisted[0]["trace_id"], parsed[0]["trace_id"]);
  EXPECT_TRUE(hasPrefix(persisted[0]["trace_id"].get<std::string>(), "kanban"));
}

TEST_F(PlannerTest, RunWithTheServerDownAppliesTheDeterministicPlan) {
  State s;
  s.Tasks = {task("t_open", "Steuer"), task("t_done", "Altpapier")};
  s.Tasks[0].Notes = "Belege sammeln";
  s.Tasks[1].Status = "done";
  // An AI-managed card in waiting, so the computed plan should keep that column. The run still
  // counts it as updated, since its notes are filled in and its confidence rises from 0.9 to 1.0.
  // The second update is the new card for t_done.
  KanbanCard managed = card("card_ai_1", "t_open", "Steuer", "waiting");
  managed.Confidence = 0.9;
  s.Kanban = {managed};
  seed(s);
  serverDown();

  auto updated = runKanbanAI(kanban(), Context::Background(), "interval");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, 2);
  State after = reloaded();
  ASSERT_EQ(after.Kanban.size(), 2u);
  EXPECT_EQ(after.Kanban[0].Column, "waiting");
  EXPECT_EQ(after.Kanban[0].Notes, "Belege sammeln");
  EXPECT_DOUBLE_EQ(after.Kanban[0].Confidence, 1.0);
  EXPECT_EQ(after.Kanban[1].TaskID, "t_done");
  EXPECT_EQ(after.Kanban[1].Column, "done");
  EXPECT_DOUBLE_EQ(after.Kanban[1].Confidence, 1.0);
  EXPECT_EQ(after.Activity[0].Message,
            "KI-Kanban (interval/deterministic-fallback): 2 Karten gepflegt");
  // Both requests were attempted: a failed connection on the first doesn't skip the JSON retry.
  EXPECT_EQ(events("kanban", "tool_response")[0]["level"], "error");
  EXPECT_EQ(events("kanban", "json_retry_response")[0]["level"], "error");
}

// Nothing is seeded, so there are no tasks to plan. The run succeeds with 0 instead of failing,
// and sends no request.
TEST_F(PlannerTest, RunWithoutTasksAsksNoModel) {
  auto updated = runKanbanAI(kanban(), Context::Background(), "manual");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, 0);
  EXPECT_TRUE(fake_->Requests("/api/chat").empty());
}

TEST_F(PlannerTest, ASecondTriggerDuringARunIsDroppedAtOnce) {
  seed(withTasks({task("task_1", "Steuer")}));
  // The delay keeps the first run waiting for its answer while the second trigger arrives. It has
  // to be longer than the second call takes, or the first run could finish and the second would
  // start normally.
  fake_->Queue(Endpoint::Chat,
               Answer::ToolCalls(json::Value::array({{{"name", "kanban_recommend"},
                                                      {"arguments", kPlanArguments}}}))
                   .after(std::chrono::milliseconds(1500)));
  Result<int> first = 0;
  std::thread runner([&] { first = runKanbanAI(kanban(), Context::Background(), "interval"); });
  // Waiting for the request proves that the first run is under way. Without this the second
  // trigger could get in first and become the real run.
  EXPECT_TRUE(waitForChatRequest());

  auto second = runKanbanAI(kanban(), Context::Background(), "manual");
  ASSERT_TRUE(second.has_value());
  // A dropped trigger is a success with 0 updates, not an error; the reason appears only in the
  // skipped event.
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(fake_->Requests("/api/chat").size(), 1u);  // the first run's request only
  // The thread writes first by reference, so it may be read only after the join. It starts as 0,
  // so the 1 checked below must come from the run.
  runner.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  auto skipped = events("kanban", "skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["data"]["reason"], "already_running");
}

}  // namespace
}  // namespace orvane::testing
