// The bytes the system writes for a fixed state: the state file, the index file and the trace
// records of an automation run and of a state digest, compared with files under golden/ that
// were written by an earlier version of the code. Any change of encoder, save path or trace
// writer must leave these bytes exactly as they are.
//
// ORVANE_WRITE_GOLDEN=1 rewrites the golden files instead of comparing (only for a deliberate
// format change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "automation/home_automation.h"
#include "core/files.h"
#include "core/timeutil.h"
#include "rag/index.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "trace/logger.h"
#include "trace/trace_functions.h"

// GCC 12 sees false -Warray-bounds / -Wstringop-overflow / -Wstringop-overread in std::string
// concatenations of temporaries
// (libstdc++ char_traits memcpy inlined into operator+).
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace orvane::testing {
namespace {

bool writingGolden() {
  const char* v = std::getenv("ORVANE_WRITE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

std::string golden(const std::string& name) { return std::string(ORVANE_GOLDEN_DIR) + "/" + name; }

void expectGolden(const std::string& name, const std::string& actual) {
  if (writingGolden()) {
    std::ofstream(golden(name), std::ios::binary) << actual;
    return;
  }
  auto expected = readFile(golden(name));
  ASSERT_TRUE(expected.has_value()) << name;
  EXPECT_TRUE(*expected == actual) << name << ": bytes differ\nexpected:\n"
                                   << *expected << "\nactual:\n"
                                   << actual;
}

Clock::TimePoint instant(const std::string& rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return std::chrono::time_point_cast<Clock::TimePoint::duration>(t ? t->instant : SysTime());
}

// Every kind of record with the values that stress the encoder: HTML characters, umlauts, an
// invalid byte, a line separator, control characters, a long text for the trace's string cut,
// small and large numbers, an absent and an empty nested list, and derived records that are
// already in step with their sources (so the automation run changes nothing).
State fixedState() {
  State s;
  Task t1;
  t1.ID = "task_1";
  t1.Title = "Steuer <b>&</b> \"Erklärung\"";
  t1.Notes = std::string(60, 'x') + " Überweisung \xe2\x80\xa8 Ende\t\x01";
  t1.Due = "2026-03-12";
  t1.Status = "open";
  t1.Priority = "high";
  t1.Confidence = 0.95;
  t1.AIManaged = true;
  t1.Source = "ai-scout:chat";
  t1.Fingerprint = "steuer";
  t1.CreatedAt = "2026-03-01T08:00:00+01:00";
  t1.UpdatedAt = "2026-03-02T08:00:00+01:00";
  Task t2;
  t2.ID = "task_2";
  t2.Title = "caf\xc3 kaputt";
  t2.Status = "done";
  t2.Priority = "low";
  t2.Confidence = 1e-7;
  t2.CreatedAt = "2026-03-01T09:00:00+01:00";
  s.Tasks = {t1, t2};

  CalendarEvent e;
  e.ID = "event_1";
  e.Title = "Zahnarzt";
  e.Start = "2026-03-11T15:00:00+01:00";
  e.Location = "Praxis Dr. Müller";
  e.CreatedAt = "2026-03-01T10:00:00+01:00";
  s.Events = {e};

  Reminder r;
  r.ID = "rem_ai_1";
  r.Title = "Termin: Zahnarzt";
  r.At = "2026-03-11T14:30:00+01:00";
  r.Notes = "Praxis Dr. Müller";
  r.LinkedType = "event";
  r.LinkedID = "event_1";
  r.Source = "calendar:auto";
  r.AIManaged = true;
  r.CreatedAt = "2026-03-10T11:00:00Z";
  r.UpdatedAt = "2026-03-10T11:00:00Z";
  s.Reminders = {r};

  GroceryItem manual;
  manual.ID = "grocery_1";
  manual.Name = "Milch";
  manual.Quantity = "1";
  manual.Unit = "l";
  manual.Checked = true;
  manual.CreatedAt = "2026-03-01T10:00:00+01:00";
  GroceryItem managed;
  managed.ID = "grocery_ai_1";
  managed.Name = "Mehl";
  managed.Quantity = "500";
  managed.Unit = "g";
  managed.Category = "Essensplan";
  managed.Source = "mealplan:auto:mehl|g";
  managed.AIManaged = true;
  managed.CreatedAt = "2026-03-10T11:00:00Z";
  managed.UpdatedAt = "2026-03-10T11:00:00Z";
  s.Groceries = {manual, managed};

  Recipe pancakes;
  pancakes.ID = "recipe_1";
  pancakes.Title = "Pfannkuchen";
  pancakes.Servings = 2;
  pancakes.PrepMinutes = 20;
  pancakes.Ingredients = std::vector<Ingredient>{{"Mehl", "250", "g"}};
  pancakes.Steps = std::vector<std::string>{"Rühren", "Backen <heiß>"};
  pancakes.Tags = {"süß"};
  pancakes.CreatedAt = "2026-03-01T10:00:00+01:00";
  Recipe party;
  party.ID = "recipe_2";
  party.Title = "Riesenfest";
  party.Servings = 9007199254740993;  // above 2^53: a trace writes it as the nearest double
  party.Ingredients = std::vector<Ingredient>{};
  party.CreatedAt = "2026-03-01T10:00:00+01:00";
  s.Recipes = {pancakes, party};

  MealPlan m;
  m.ID = "meal_1";
  m.Date = "2026-03-11";
  m.Meal = "dinner";
  m.RecipeID = "recipe_1";
  m.Title = "Pfannkuchen";
  m.Servings = 4;
  m.CreatedAt = "2026-03-01T10:00:00+01:00";
  s.MealPlans = {m};

  KanbanCard c1;
  c1.ID = "card_ai_1";
  c1.Title = t1.Title;
  c1.Notes = "alte Notiz";
  c1.Column = "doing";
  c1.Priority = "high";
  c1.Due = t1.Due;
  c1.TaskID = "task_1";
  c1.Source = "task-sync";
  c1.AIManaged = true;
  c1.Confidence = 0.95;
  c1.CreatedAt = "2026-03-10T11:00:00Z";
  c1.UpdatedAt = "2026-03-10T11:00:00Z";
  KanbanCard c2;
  c2.ID = "card_ai_2";
  c2.Title = t2.Title;
  c2.Column = "done";
  c2.Priority = "low";
  c2.TaskID = "task_2";
  c2.Source = "task-sync";
  c2.AIManaged = true;
  c2.Confidence = 0.9;
  c2.CreatedAt = "2026-03-10T11:00:00Z";
  s.Kanban = {c1, c2};

  Document d;
  d.ID = "doc_1";
  d.Name = "Handbuch.pdf";
  d.Mime = "application/pdf";
  d.Text = "Heizung entlüften: Ventil öffnen.";
  d.Tags = {"haus"};
  d.ChunkCount = 2;
  d.IndexedAt = "2026-03-05T10:00:00+01:00";
  d.CreatedAt = "2026-03-05T10:00:00+01:00";
  s.Documents = {d};

  s.Chat = {ChatTurn{"chat_1", "user", "Was steht an?", "2026-03-10T11:00:00Z"}};
  s.Activity = {Activity{"act_1", "calendar", "Termin gespeichert", "2026-03-10T11:00:00Z"}};
  return s;
}

// The "data" member of a trace line: everything between `"data":` and the closing brace (the
// records compared here carry no error text).
std::string dataOf(const std::string& line) {
  auto at = line.find(",\"data\":");
  EXPECT_NE(at, std::string::npos) << line;
  if (at == std::string::npos) return "";
  std::string data = line.substr(at + 8);
  EXPECT_EQ(data.substr(data.size() - 1), "}");
  data.pop_back();
  return data + "\n";
}

class FileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Store time stamps carry the process's zone; fix it so the bytes do not depend on the host.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  TempDir dir_;
};

TEST_F(FileBytesTest, StateFileOfAFixedState) {
  auto store = Store::Open(dir_.file("data/store.json"));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Update([](State& live) {
    live = fixedState();
    return ok();
  }));
  auto bytes = readFile(dir_.file("data/store.json"));
  ASSERT_TRUE(bytes.has_value());
  expectGolden("store.json", *bytes);
  // Loaded and saved again: the invalid byte, written as the escape \ufffd, now comes back as
  // the character itself; nothing else changes.
  auto again = Store::Open(dir_.file("data/store.json"));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->Update([](State&) { return ok(); }));
  expectGolden("store_after_reload.json", *readFile(dir_.file("data/store.json")));
}

TEST_F(FileBytesTest, IndexFileAfterChangesAndAfterALoadedSave) {
  const std::string path = dir_.file("data/rag.json");
  {
    auto index = rag::Index::New(path);
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE((*index)->ReplaceDocument(
        "doc_1", "Handbuch <1>.pdf", {"Heizung & Lüftung", "caf\xc3 \"Zitat\"\n"},
        {{0.1f, -1.5f, 1e-8f, 3.4e38f, 0.0f}, {0.3333333f, -0.0f, 1.0f, 2.0f, 12345.678f}}));
    ASSERT_TRUE((*index)->ReplaceDocument("doc_2", "Notiz", {"kurz"}, {{0.25f, 0.5f}}));
    // Re-indexing moves a document's chunks to the end.
    ASSERT_TRUE((*index)->ReplaceDocument("doc_1", "Handbuch <1>.pdf", {"Heizung & Lüftung"},
                                          {{0.1f, -1.5f, 1e-8f, 3.4e38f, 0.0f}}));
  }
  auto bytes = readFile(path);
  ASSERT_TRUE(bytes.has_value());
  expectGolden("rag.json", *bytes);

  // A loaded index saves the same bytes, also when the file was written in another form
  // (white space, short number forms): every save writes the canonical encoding.
  std::string loose =
      "[ {\"id\":\"doc_2#0\", \"documentId\":\"doc_2\",\"name\":\"Notiz\",\"text\":\"kurz\","
      "\"embedding\":[0.25, 5e-1]},\n {\"embedding\":[0.1,-1.5,1e-8,3.4e38,0],\"id\":\"doc_1#0\","
      "\"documentId\":\"doc_1\",\"name\":\"Handbuch \\u003c1>.pdf\",\"text\":\"Heizung \\u0026 "
      "Lüftung\"} ]";
  ASSERT_TRUE(writeFileDurably(path, loose));
  auto loaded = rag::Index::New(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE((*loaded)->DeleteDocument("unknown"));
  EXPECT_EQ(*readFile(path), *bytes);
}

TEST_F(FileBytesTest, AutomationRunTraceRecords) {
  auto store = Store::Open(dir_.file("data/store.json"));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Update([](State& live) {
    live = fixedState();
    return ok();
  }));
  tracing::Config cfg;
  cfg.Enabled = true;
  cfg.Dir = dir_.file("debug");
  cfg.MaxString = 40;  // cuts the long task notes
  auto log = tracing::Logger::New(cfg);
  ASSERT_TRUE(log.has_value());
  auto zone = loadZone("Europe/Berlin");
  ASSERT_TRUE(zone.has_value());
  FixedClock clock(instant("2026-03-10T12:00:00+01:00"));

  // Without kept list encodings, then twice with them: first filled, then copied from.
  AutomationTraceLists kept;
  const std::vector<AutomationTraceLists*> runs = {nullptr, &kept, &kept};
  for (AutomationTraceLists* lists : runs) {
    AutomationCounts counts =
        runHomeAutomations(AutomationDeps{**store, log->get(), *zone, clock, lists},
                           Context::Background().WithTrace("automation_fixed"), "manual");
    EXPECT_EQ(counts.groceries + counts.reminders + counts.kanban, 0) << "the fixture is in step";
  }

  auto events = (*log)->Events(0);
  ASSERT_EQ(events.size(), 2 * runs.size());
  EXPECT_NE(events[0].find(R"("trace_id":"automation_fixed","component":"automation",)"
                           R"("stage":"home_sync","direction":"input","level":"info","data":)"),
            std::string::npos)
      << events[0];
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    expectGolden("trace_home_sync_input.json", dataOf(events[2 * run]));
    expectGolden("trace_home_sync_output.json", dataOf(events[2 * run + 1]));
  }
}

TEST_F(FileBytesTest, StateDigestTraceRecord) {
  tracing::Config cfg;
  cfg.Enabled = true;
  cfg.Dir = dir_.file("debug");
  cfg.MaxString = 40;
  auto log = tracing::Logger::New(cfg);
  ASSERT_TRUE(log.has_value());
  const State state = fixedState();
  trace(log->get(), Context::Background().WithTrace("digest_fixed"), "command", "state",
        tracing::Direction::Input, debugStateSnapshot(state));
  // Written straight from the records, the digest is the same line.
  traceWith(log->get(), Context::Background().WithTrace("digest_fixed"), "command", "state",
            tracing::Direction::Input, [&](json::Writer& w) { writeDebugStateSnapshot(w, state); });
  auto events = (*log)->Events(0);
  ASSERT_EQ(events.size(), 2u);
  expectGolden("trace_state_digest.json", dataOf(events[0]));
  expectGolden("trace_state_digest.json", dataOf(events[1]));
}

}  // namespace
}  // namespace orvane::testing
