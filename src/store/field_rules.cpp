/*
 * Checks and normalises field values, and writes or removes records in a State. The normalizers do
 * not fail: input they do not know becomes a default. The upserts share one template that replaces
 * by ID or appends; a reminder first passes through settleReminderNotice, which compares it with
 * the stored one. The removers also deal with the records that pointed at the deleted one.
 */
#include "store/field_rules.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/strings.h"

namespace orvane {

bool validRFC3339(std::string_view v) { return parseRFC3339(trimSpace(v)).has_value(); }

bool validDate(std::string_view v) { return parseDate(trimSpace(v)).has_value(); }

bool validTimeOrDate(std::string_view v) { return validRFC3339(v) || validDate(v); }

std::string normalizePriority(std::string_view v) {
  // The stored values are nearly always one of the three already.
  if (v == "low" || v == "high" || v == "normal") return std::string(v);
  // Other spellings are folded here: " HIGH " gives "high", while "urgent" or an empty text ends
  // as "normal".
  std::string p = unicodeLower(trimSpace(v));
  if (p == "low" || p == "high") return p;
  return "normal";
}

std::string normalizeColumn(std::string_view v) {
  std::string c = unicodeLower(trimSpace(v));
  if (c == "inbox" || c == "next" || c == "doing" || c == "waiting" || c == "done") return c;
  return "inbox";
}

std::string normalizeMeal(std::string_view v) {
  std::string m = unicodeLower(trimSpace(v));
  if (m == "breakfast" || m == "fruehstueck" || m == "frühstück") return "breakfast";
  if (m == "lunch" || m == "mittag" || m == "mittagessen") return "lunch";
  if (m == "snack") return "snack";
  // Reached by "dinner" itself as well as by unknown or empty text.
  return "dinner";
}

std::vector<CalendarEvent> sortedEvents(const std::vector<CalendarEvent>& events) {
  std::vector<CalendarEvent> out = events;
  // Stable, so events with equal Start texts keep the order they had in the list.
  std::stable_sort(out.begin(), out.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    return a.Start < b.Start;
  });
  return out;
}

std::vector<CalendarEvent> sortedEvents(const CowList<CalendarEvent>& events) {
  std::vector<CalendarEvent> out = events.toVector();
  std::stable_sort(out.begin(), out.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    return a.Start < b.Start;
  });
  return out;
}

Result<SysTime> parseEventTime(Zone zone, const CalendarEvent& event) {
  // A full time carries its own offset and fixes the instant, so the zone matters only for the
  // plain date tried next.
  if (auto t = parseRFC3339(event.Start)) return t->instant;
  if (auto d = parseDate(event.Start)) return zonedMidnight(*d, zone);
  return fail("parsing time " + quote(event.Start) + " as \"2006-01-02\": cannot parse");
}

// "  Buy   MILK " and "buy milk" give the same text, which makes the results comparable.
std::string normalizeTask(std::string_view s) {
  return join(fields(unicodeLower(trimSpace(s))), " ");
}

std::string fingerprint(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // High half first: byte 0x3c adds "3", then "c".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {
template <class R>
void upsertInto(CowList<R>& list, R record) {
  // Searching goes through a const reference because non-const access to a copy-on-write list can
  // detach it from its other holders.
  const CowList<R>& read = list;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].ID == record.ID) {
      // Must come before the set below, which replaces the record that read[i] refers to.
      if (record.CreatedAt.empty()) record.CreatedAt = read[i].CreatedAt;
      list.set(i, std::move(record));
      return;
    }
  }
  list.push_back(std::move(record));
}

bool linkedToEvent(const Reminder& r, std::string_view id) {
  return r.LinkedType == "event" && r.LinkedID == id;
}
}  // namespace

void upsertEvent(State& s, CalendarEvent r) { upsertInto(s.Events, std::move(r)); }
// The notice is settled while the stored record is still there to compare with. Both searches stop
// at the first equal ID, so they mean the same record; a new ID keeps the NotifiedAt it came with.
void upsertReminder(State& s, Reminder r) {
  for (const auto& existing : s.Reminders) {
    if (existing.ID == r.ID) {
      settleReminderNotice(existing, r);
      break;
    }
  }
  upsertInto(s.Reminders, std::move(r));
}

bool sameReminderTime(std::string_view a, std::string_view b) {
  // Equal texts count as the same time even if they do not parse, so an unchanged value never
  // looks moved.
  if (a == b) return true;
  auto x = parseRFC3339(trimSpace(a));
  auto y = parseRFC3339(trimSpace(b));
  // On one day, 09:00+02:00 and 07:00Z are the same instant. A text that does not parse matches
  // only itself.
  return x && y && x->instant == y->instant;
}

void settleReminderNotice(const Reminder& stored, Reminder& updated) {
  if (!sameReminderTime(stored.At, updated.At) || (stored.Done && !updated.Done)) {
    updated.NotifiedAt.clear();
  } else if (updated.NotifiedAt.empty()) {
    // A writer that does not know the field (an older client, a script) sent the record
    // without it: the reminder has still fired for this time.
    updated.NotifiedAt = stored.NotifiedAt;
  }
}
void upsertGrocery(State& s, GroceryItem r) { upsertInto(s.Groceries, std::move(r)); }
void upsertRecipe(State& s, Recipe r) { upsertInto(s.Recipes, std::move(r)); }
void upsertMealPlan(State& s, MealPlan r) { upsertInto(s.MealPlans, std::move(r)); }
void upsertKanban(State& s, KanbanCard r) { upsertInto(s.Kanban, std::move(r)); }

void placeTask(State& s, Task task) {
  const CowList<Task>& read = s.Tasks;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].ID == task.ID) {
      s.Tasks.set(i, std::move(task));
      return;
    }
  }
  s.Tasks.insert(s.Tasks.cbegin(), std::move(task));
}

std::size_t removeTask(State& s, std::string_view id) {
  std::size_t removed = removeByID(s.Tasks, id);
  // The cards are not part of the returned count: removing one task with two cards gives 1.
  erase_if(s.Kanban, [&](const KanbanCard& c) { return c.TaskID == id; });
  return removed;
}

std::size_t removeEvent(State& s, std::string_view id) {
  std::size_t removed = removeByID(s.Events, id);
  erase_if(s.Reminders, [&](const Reminder& r) { return r.AIManaged && linkedToEvent(r, id); });
  return removed;
}

std::size_t removeEventWithLinkedReminders(State& s, std::string_view id) {
  std::size_t removed = removeByID(s.Events, id);
  erase_if(s.Reminders, [&](const Reminder& r) { return linkedToEvent(r, id); });
  return removed;
}

std::size_t removeRecipe(State& s, std::string_view id) {
  std::size_t removed = removeByID(s.Recipes, id);
  const CowList<MealPlan>& plans = s.MealPlans;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    // Only a matching plan is reached through the mutable list, so the others stay shared with
    // other copies of the State.
    if (plans[i].RecipeID == id) s.MealPlans[i].RecipeID.clear();
  }
  return removed;
}

}  // namespace orvane
