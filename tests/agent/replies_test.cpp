// The commit and read replies and the date formatting, as tables of tool results and texts.
#include "agent/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "tools/tool_result.h"

namespace orvane {
namespace {

// The zone is dereferenced without a check, so the tests in this file need zone data for
// Europe/Berlin on the machine that runs them.
Zone berlin() { return *loadZone("Europe/Berlin"); }

// The data text must be valid JSON, because the parse result is dereferenced at once. The record
// type and id are fixed fillers, so the expected replies can differ only through the tool name and
// the data.
toolResult committed(std::string tool, std::string data) {
  return mutatedTool(tool, "tool_1", *json::parse(data), "x", "x_1");
}

// The id is built from the date, so two meals on one day share it. The case with two entries on
// 2025-03-14 relies on both still getting their own line.
toolResult meal(std::string date, std::string mealValue, std::string title) {
  json::Value data{{"id", "meal_" + date}, {"date", date}, {"meal", mealValue}, {"title", title}};
  return mutatedTool("mealplan_create", "tool_1", data, "meal_plan", "meal_" + date);
}

// A full time stamp is first moved into the given zone, and the weekday and date are taken after
// that: 22:15 UTC on 1 July is 00:15 on 2 July at +02:00, hence Mittwoch. A bare date is printed
// without a clock time even when the flag is false. Text that reads as neither comes back
// unchanged.
TEST(FormatDateTime, Table) {
  struct Case {
    const char* name;
    const char* value;
    bool allDay;
    const char* want;
  } cases[] = {
      {"timed, converted to Berlin", "2025-03-14T15:30:00+01:00", false,
       "Freitag, 14.03.2025 um 15:30 Uhr"},
      {"UTC instant shown in Berlin summer time", "2025-07-01T22:15:00Z", false,
       "Mittwoch, 02.07.2025 um 00:15 Uhr"},
      {"all-day flag drops the clock time", "2025-12-24T18:00:00+01:00", true,
       "Mittwoch, 24.12.2025"},
      {"plain date", "2025-12-24", false, "Mittwoch, 24.12.2025"},
      {"Sunday is index 0", "2025-03-16", true, "Sonntag, 16.03.2025"},
      {"not a time", "morgen früh", false, "morgen früh"},
      {"no zone offset is not RFC 3339", "2025-03-14T15:30:00", false, "2025-03-14T15:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDateTime(c.value, c.allDay, berlin()), c.want);
  }
}

// Lines follow the order of the results and are joined by a newline, with none at the end. Results
// that failed or changed nothing are passed over. The generic sentence appears when a change was
// committed but no line could be made from it, either because a field has the wrong type (title
// 17) or because the tool has no wording of its own.
TEST(CommitReply, OneLinePerCommittedResult) {
  struct Case {
    const char* name;
    std::vector<toolResult> results;
    const char* want;
  } cases[] = {
      {"task and kanban move",
       {committed("tasks_create", R"({"id":"t","title":"Müll rausbringen"})"),
        committed("kanban_move", R"({"id":"k","title":"Steuer","column":"doing"})")},
       "Aufgabe gespeichert: „Müll rausbringen“.\nKanban: „Steuer“ → DOING."},
      {"two meal entries use the single form",
       {meal("2025-03-14", "dinner", "Lasagne"), meal("2025-03-14", "abendessen", "Salat")},
       "Essensplan: „Lasagne“ · Freitag, 14.03.2025 · Abendessen.\n"
       "Essensplan: „Salat“ · Freitag, 14.03.2025 · Abendessen."},
      {"all-day and timed events",
       {committed("calendar_create",
                  R"({"id":"e","title":"Heiligabend","start":"2025-12-24","allDay":true})"),
        committed("calendar_update",
                  R"({"id":"e","title":"Bescherung","start":"2025-12-24T18:00:00+01:00"})")},
       "Kalender: „Heiligabend“ · Mittwoch, 24.12.2025.\n"
       "Kalender: „Bescherung“ · Mittwoch, 24.12.2025 um 18:00 Uhr."},
      {"reminder, grocery, recipe and the deletions",
       {committed("reminders_create",
                  R"({"id":"r","title":"Blumen gießen","at":"2025-03-14T08:00:00+01:00"})"),
        committed("groceries_add", R"({"id":"g","name":"Milch"})"),
        committed("recipes_create", R"({"id":"r","title":"Linsensuppe"})"),
        committed("tasks_delete", "{}"), committed("kanban_delete", "{}"),
        committed("groceries_remove", "{}"), committed("mealplan_delete", "{}"),
        committed("calendar_delete", "{}"), committed("reminders_delete", "{}")},
       "Erinnerung: „Blumen gießen“ · Freitag, 14.03.2025 um 08:00 Uhr.\n"
       "Einkauf gespeichert: „Milch“.\nRezept gespeichert: „Linsensuppe“.\nAufgabe gelöscht.\n"
       "Kanban-Karte gelöscht.\nEinkaufsartikel entfernt.\nEssensplan-Eintrag gelöscht.\n"
       "Kalendertermin gelöscht.\nErinnerung gelöscht."},
      {"a failed and a read-only result add nothing",
       {committed("tasks_create", R"({"id":"t","title":"Fenster putzen"})"),
        failTool("tasks_update", "tool_2", "NOT_FOUND", "Keine Aufgabe gefunden"),
        okTool("tasks_list", "tool_3", json::Value::array())},
       "Aufgabe gespeichert: „Fenster putzen“."},
      {"data that does not read back as its record is the generic sentence",
       {committed("tasks_create", R"({"id":"t","title":17})")},
       "Die angeforderte Änderung wurde über das Tool-System ausgeführt."},
      {"a committed tool without a line is the generic sentence",
       {committed("kanban_update", R"({"id":"k","title":"Steuer"})")},
       "Die angeforderte Änderung wurde über das Tool-System ausgeführt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolCommitReply(c.results, berlin()), c.want);
  }
}

// From three meals on, the reply turns from one line per entry into a heading with a list. The
// task put in front of the meals is missing from the expected text, so the list replaces the lines
// of the other results too.
TEST(CommitReply, ThreeOrMoreMealEntriesGiveTheBatchSortedByDate) {
  const char* dishes[] = {"Risotto", "Curry", "Pizza", "Suppe", "Tacos", "Gnocchi", "Fisch"};
  std::vector<toolResult> week;
  week.push_back(committed("tasks_create", R"({"id":"t","title":"Einkaufen"})"));
  for (int i = 6; i >= 0; --i) {  // created in reverse order
    // The index picks both the day and the dish, so each dish stays with its date: 6 gives 23
    // March and Fisch, 0 gives 17 March and Risotto. The expected list therefore runs opposite to
    // the order of insertion.
    week.push_back(meal("2025-03-" + std::to_string(17 + i), "dinner", dishes[i]));
  }
  EXPECT_EQ(toolCommitReply(week, berlin()),
            "Essensplan: 7 Abendessen geplant.\n• Montag, 17.03. · Risotto\n"
            "• Dienstag, 18.03. · Curry\n• Mittwoch, 19.03. · Pizza\n"
            "• Donnerstag, 20.03. · Suppe\n• Freitag, 21.03. · Tacos\n"
            "• Samstag, 22.03. · Gnocchi\n• Sonntag, 23.03. · Fisch");

  // Index 0 is the task and the meals count down from the 23rd, so index 3 is the dinner of the
  // 21st. Replacing it keeps the count at seven, but one lunch among the dinners is enough to
  // change the heading to the general word Mahlzeiten.
  week[3] = meal("2025-03-20", "lunch", "Suppe");
  // The heading with its newline is 34 bytes long and plain ASCII, so the cut falls exactly behind
  // it and the list is not compared.
  EXPECT_EQ(toolCommitReply(week, berlin()).substr(0, 34), "Essensplan: 7 Mahlzeiten geplant.\n");

  // Dates that cannot be read are printed as given and come after the readable one. Comparing the
  // date texts as strings already gives this order, since digits sort before letters.
  std::vector<toolResult> odd = {meal("bald", "dinner", "A"), meal("irgendwann", "dinner", "B"),
                                 meal("2025-03-17", "dinner", "C")};
  EXPECT_EQ(toolCommitReply(odd, berlin()),
            "Essensplan: 3 Abendessen geplant.\n• Montag, 17.03. · C\n• bald · A\n"
            "• irgendwann · B");
}

TEST(ReadReply, LooksAtTheLastResultOnly) {
  // The helper fills in an error record, so it is removed afterwards to reach the fallback
  // sentence for a failure that has no message.
  toolResult noError = failTool("tasks_list", "tool_9", "X", "y");
  noError.Error.reset();
  toolResult noData = okTool("tasks_list", "tool_3", json::Value());
  // Clearing the field makes the data absent, which differs from data that holds a JSON null. The
  // reply prints null for it.
  noData.Data.reset();
  struct Case {
    const char* name;
    std::vector<toolResult> results;
    const char* want;
  } cases[] = {
      {"none", {}, "Keine Tool-Ergebnisse vorhanden."},
      {"success with data",
       {failTool("calendar_list", "tool_1", "NOT_FOUND", "früher"),
        okTool("tasks_list", "tool_2", *json::parse(R"([{"title":"A<B"}])"))},
       R"(Tool-Ergebnis: [{"title":"A\u003cB"}])"},
      {"success without data", {noData}, "Tool-Ergebnis: null"},
      {"failure with a message",
       {failTool("calendar_list", "tool_4", "NOT_FOUND", "Kein Termin gefunden")},
       "Kein Termin gefunden"},
      {"failure without an error record", {noError}, "Tool-Anfrage fehlgeschlagen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolReadReply(c.results), c.want);
  }
}

}  // namespace
}  // namespace orvane
