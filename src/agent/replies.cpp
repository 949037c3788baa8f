/*
 * Words the German replies that the agent builds itself from tool results. toolCommitReply reports
 * committed changes, either as one meal-plan summary or as a line per result through commitLine,
 * while toolReadReply reports just the last result. Both work from the data the tools returned,
 * not from the model's text. Dates pass through helpers that hand back unreadable input unchanged,
 * so a malformed date shows up in the reply instead of failing it.
 */
#include "agent/replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/strings.h"
#include "store/field_rules.h"
#include "store/records.h"

namespace orvane {

namespace {

// Sunday comes first, so the order must match weekdayIndex: 0 for Sunday up to 6 for Saturday.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};

std::string_view weekdayName(date::year_month_day d) { return kWeekdays[weekdayIndex(d)]; }

std::string_view germanMeal(std::string_view meal) {
  std::string m = normalizeMeal(meal);
  if (m == "breakfast") return "Frühstück";
  if (m == "lunch") return "Mittagessen";
  if (m == "snack") return "Snack";
  // Also the answer for dinner and for whatever else normalizeMeal returns; there is no error
  // case.
  return "Abendessen";
}

std::string dateWithYear(std::string_view v) {
  // 5 March 2024 becomes "Dienstag, 05.03.2024".
  auto d = parseDate(v);
  if (!d) return std::string(v);
  return fmt::format("{}, {:02}.{:02}.{:04}", weekdayName(*d), unsigned(d->day()),
                     unsigned(d->month()), int(d->year()));
}

std::string dateWithoutYear(std::string_view v) {
  auto d = parseDate(v);
  if (!d) return std::string(v);
  return fmt::format("{}, {:02}.{:02}.", weekdayName(*d), unsigned(d->day()), unsigned(d->month()));
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the bytes of a to z change, so the multi-byte UTF-8 letters of a column name, such as
    // ä, pass through intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool committed(const toolResult& r) { return r.Success && r.Mutated; }

std::string titleInMarks(std::string_view title) { return "„" + std::string(title) + "“"; }

std::string mealPlanBatch(std::vector<MealPlan> entries) {
  // Compares the dates as text, which is chronological only for fixed-width dates with the year
  // first. Entries of the same day keep the order in which they were committed.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MealPlan& a, const MealPlan& b) { return a.Date < b.Date; });
  // One entry that is not a dinner switches the heading to the general word: seven dinners give "7
  // Abendessen", six dinners and a lunch give "7 Mahlzeiten".
  bool dinners = std::all_of(entries.begin(), entries.end(),
                             [](const MealPlan& m) { return normalizeMeal(m.Meal) == "dinner"; });
  std::string out = fmt::format("Essensplan: {} {} geplant.", entries.size(),
                                dinners ? "Abendessen" : "Mahlzeiten");
  for (const MealPlan& m : entries) {
    out += fmt::format("\n• {} · {}", dateWithoutYear(m.Date), m.Title);
  }
  return out;
}

// The confirmation line of one committed result, or none for tools without one and for data
// that does not read back as its record.
std::optional<std::string> commitLine(const toolResult& r, Zone zone) {
  const std::string& tool = r.Tool;
  if (tool == "tasks_create" || tool == "tasks_update") {
    auto task = decodeToolData<Task>(r.Data);
    if (!task) return std::nullopt;
    return "Aufgabe gespeichert: " + titleInMarks(task->Title) + ".";
  }
  // Deletions are confirmed without looking at the data, so they get their line whatever the tool
  // returned.
  if (tool == "tasks_delete") return "Aufgabe gelöscht.";
  if (tool == "kanban_create" || tool == "kanban_move") {
    auto card = decodeToolData<KanbanCard>(r.Data);
    if (!card) return std::nullopt;
    return fmt::format("Kanban: {} → {}.", titleInMarks(card->Title), asciiUpper(card->Column));
  }
  if (tool == "kanban_delete") return "Kanban-Karte gelöscht.";
  if (tool == "groceries_add" || tool == "groceries_update") {
    auto item = decodeToolData<GroceryItem>(r.Data);
    if (!item) return std::nullopt;
    return "Einkauf gespeichert: " + titleInMarks(item->Name) + ".";
  }
  if (tool == "groceries_remove") return "Einkaufsartikel entfernt.";
  if (tool == "recipes_create") {
    auto recipe = decodeToolData<Recipe>(r.Data);
    if (!recipe) return std::nullopt;
    return "Rezept gespeichert: " + titleInMarks(recipe->Title) + ".";
  }
  if (tool == "mealplan_create" || tool == "mealplan_update") {
    auto entry = decodeToolData<MealPlan>(r.Data);
    if (!entry) return std::nullopt;
    return fmt::format("Essensplan: {} · {} · {}.", titleInMarks(entry->Title),
                       dateWithYear(entry->Date), germanMeal(entry->Meal));
  }
  if (tool == "mealplan_delete") return "Essensplan-Eintrag gelöscht.";
  if (tool == "calendar_create" || tool == "calendar_update") {
    auto event = decodeToolData<CalendarEvent>(r.Data);
    if (!event) return std::nullopt;
    return fmt::format("Kalender: {} · {}.", titleInMarks(event->Title),
                       formatDateTime(event->Start, event->AllDay, zone));
  }
  if (tool == "calendar_delete") return "Kalendertermin gelöscht.";
  if (tool == "reminders_create") {
    auto reminder = decodeToolData<Reminder>(r.Data);
    if (!reminder) return std::nullopt;
    return fmt::format("Erinnerung: {} · {}.", titleInMarks(reminder->Title),
                       formatDateTime(reminder->At, false, zone));
  }
  if (tool == "reminders_delete") return "Erinnerung gelöscht.";
  return std::nullopt;
}

}  // namespace

std::string formatDateTime(std::string_view v, bool allDay, Zone zone) {
  if (auto t = parseRFC3339(v)) {
    // Fractions of a second are dropped by rounding down, which gives the whole seconds that
    // to_local works on.
    auto seconds = std::chrono::floor<std::chrono::seconds>(t->instant);
    // Without a zone the time is shown in the machine's own time zone.
    auto local =
        zone != nullptr ? zone->to_local(seconds) : date::current_zone()->to_local(seconds);
    // The day is cut from the local time, not from UTC: 23:30 UTC on 5 March 2024 reads "Mittwoch,
    // 06.03.2024 um 00:30 Uhr" in a zone one hour ahead.
    auto day = date::floor<date::days>(local);
    date::year_month_day d{day};
    date::hh_mm_ss clock{local - day};
    if (allDay) {
      return fmt::format("{}, {:02}.{:02}.{:04}", weekdayName(d), unsigned(d.day()),
                         unsigned(d.month()), int(d.year()));
    }
    return fmt::format("{}, {:02}.{:02}.{:04} um {:02}:{:02} Uhr", weekdayName(d),
                       unsigned(d.day()), unsigned(d.month()), int(d.year()), clock.hours().count(),
                       clock.minutes().count());
  }
  // A plain date has no time to show, so it takes the date form even when allDay is false.
  if (parseDate(v)) return dateWithYear(v);
  return std::string(v);
}

std::string toolCommitReply(const std::vector<toolResult>& results, Zone zone) {
  std::vector<MealPlan> entries;
  for (const toolResult& r : results) {
    if (!committed(r) || (r.Tool != "mealplan_create" && r.Tool != "mealplan_update")) continue;
    // Entries whose data does not decode are left out, so they do not count towards the threshold
    // of three below.
    if (auto entry = decodeToolData<MealPlan>(r.Data)) entries.push_back(std::move(*entry));
  }
  // Two meal entries still get a full line each, with year and meal; from three on the shorter
  // list form is used.
  if (entries.size() >= 3) return mealPlanBatch(std::move(entries));

  std::vector<std::string> lines;
  for (const toolResult& r : results) {
    if (!committed(r)) continue;
    if (auto line = commitLine(r, zone)) lines.push_back(std::move(*line));
  }
  // Covers commits without a readable record or a wording of their own, and also a list with no
  // commits, so the reply is never empty.
  if (lines.empty()) return "Die angeforderte Änderung wurde über das Tool-System ausgeführt.";
  return join(lines, "\n");
}

std::string toolReadReply(const std::vector<toolResult>& results) {
  if (results.empty()) return "Keine Tool-Ergebnisse vorhanden.";
  const toolResult& last = results.back();
  if (last.Success) {
    // Missing data prints as "null", the way a JSON null would.
    return "Tool-Ergebnis: " + (last.Data ? json::encodeValue(*last.Data) : std::string("null"));
  }
  if (last.Error) return last.Error->Message;
  return "Tool-Anfrage fehlgeschlagen.";
}

}  // namespace orvane
