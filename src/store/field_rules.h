// Field rules shared by the REST handlers, the agent tools and the background jobs: which
// values are valid, how they are normalised, and the record writers used inside an Update.
// Pure functions (the writers change only the state they are given); thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"
#include "store/records.h"

namespace orvane {

bool validRFC3339(std::string_view v);
bool validDate(std::string_view v);
bool validTimeOrDate(std::string_view v);
// "low" and "high" stay, everything else becomes "normal" (trimmed, lower-cased first).
std::string normalizePriority(std::string_view v);
// "inbox", "next", "doing", "waiting", "done" stay, everything else becomes "inbox".
std::string normalizeColumn(std::string_view v);
// "breakfast", "lunch", "snack" or "dinner" (German names accepted).
std::string normalizeMeal(std::string_view v);
// A new list sorted by Start as text (date-only starts before times of the same day).
std::vector<CalendarEvent> sortedEvents(const std::vector<CalendarEvent>& events);
std::vector<CalendarEvent> sortedEvents(const CowList<CalendarEvent>& events);
// The event's start: RFC 3339 expressed in the zone, else a plain date at midnight in the zone.
// A null zone means the process's local zone.
Result<SysTime> parseEventTime(Zone zone, const CalendarEvent& event);
// Trimmed, lower-cased, inner white-space runs collapsed to one blank.
std::string normalizeTask(std::string_view s);
// First 12 bytes of SHA-256 of the text as 24 lower-case hex digits.
std::string fingerprint(std::string_view s);

// Record writers: replace the first record with the same id (taking over its createdAt when
// the new one has none) or append at the end.
void upsertEvent(State& s, CalendarEvent record);
void upsertReminder(State& s, Reminder record);
void upsertGrocery(State& s, GroceryItem record);
void upsertRecipe(State& s, Recipe record);
void upsertMealPlan(State& s, MealPlan record);
void upsertKanban(State& s, KanbanCard record);
// Tasks: the first task with the same id is replaced whole (its createdAt is not taken over),
// else the task is put first.
void placeTask(State& s, Task record);

// Removes every record of the list whose id equals `id`; returns how many went.
template <class R>
std::size_t removeByID(CowList<R>& list, std::string_view id) {
  return erase_if(list, [&](const R& r) { return r.ID == id; });
}

// Deletes with their cascades, each inside the caller's Update; each returns how many records
// of the named kind went (0: nothing changed).
// A task takes every card linked to it, manual or not.
std::size_t removeTask(State& s, std::string_view id);
// An event deleted on the dashboard takes the reminders the home rules made for it (aiManaged,
// linkedType "event", linkedId = id); reminders the household linked to it by hand stay.
std::size_t removeEvent(State& s, std::string_view id);
// An event deleted by the agent's tool takes every reminder linked to it (linkedType "event",
// linkedId = id), whoever made it.
std::size_t removeEventWithLinkedReminders(State& s, std::string_view id);
// A recipe leaves the meal plans that cook it in place, with their title and an empty recipeId.
std::size_t removeRecipe(State& s, std::string_view id);

// The rule of a reminder's `notifiedAt` when a writer replaces the stored record: a reminder
// whose `at` moved, or that was reopened (done before, not done now), is due again and loses
// the mark; otherwise a replacement sent without the mark keeps the stored one, so editing the
// notes of a fired reminder does not fire it again. upsertReminder applies it; writers that
// change a stored reminder in place call it with a copy taken before the change.
void settleReminderNotice(const Reminder& stored, Reminder& updated);
// Two `at` texts naming the same instant (equal text, or both RFC 3339 and equal in time).
bool sameReminderTime(std::string_view a, std::string_view b);

}  // namespace orvane
