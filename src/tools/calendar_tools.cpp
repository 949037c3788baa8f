/*
 * Carries out the four calendar operations: list, create, update and delete. Each checks its
 * arguments first and returns a failed result before anything is changed. Reads go through a store
 * snapshot, while changes are handed over as a lambda that edits the State. Times given by the
 * caller are resolved against the configured zone and the current clock, then stored as text,
 * which is why later comparisons parse them again.
 */
#include <chrono>
#include <cstdint>

#include "core/strings.h"
#include "store/field_rules.h"
#include "store/store.h"
#include "text/similarity.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

namespace {

// Low on purpose, since a query is compared with title, location and notes together: one shared
// word among five distinct ones is just enough.
constexpr double kEventListMatch = 0.2;
// Three shared words out of four distinct ones reach this value; two out of three (0.67) do not.
constexpr double kSameTitle = 0.75;
constexpr auto kSameStart = std::chrono::minutes(5);

struct CalendarCreateArgs {
  std::string Title;
  temporalExpr When;
  std::int64_t DurationMinutes = 0;
  std::string Location;
  std::string Notes;
};

// The pointer parameter only selects the overload by type and is never read. The strings are the
// argument names callers send, so renaming one changes the tool's interface.
constexpr auto jsonFields(const CalendarCreateArgs*) {
  using R = CalendarCreateArgs;
  return std::make_tuple(json::field("title", &R::Title), json::field("when", &R::When),
                         json::field("duration_minutes", &R::DurationMinutes),
                         json::field("location", &R::Location), json::field("notes", &R::Notes));
}

}  // namespace

bool eventEquivalent(Zone zone, const CalendarEvent& existing, const CalendarEvent& candidate) {
  // Both conditions must hold; the start comparison is far cheaper than the title comparison,
  // so it goes first and spares the similarity for almost every stored event.
  auto a = parseEventTime(zone, existing);
  auto b = parseEventTime(zone, candidate);
  bool sameStart = false;
  // If either start cannot be parsed, no distance can be computed, so the stored texts must be
  // identical.
  if (!a || !b) {
    sameStart = existing.Start == candidate.Start;
  } else {
    // Subtracting the earlier from the later time makes the order of the arguments irrelevant. The
    // limit is inclusive: 10:00 and 10:05 count as the same start, 10:06 does not.
    auto apart = *a > *b ? *a - *b : *b - *a;
    sameStart = apart <= kSameStart;
  }
  // Stop words do not count, so "Zahnarzt Termin" and "Zahnarzt" score 1.0.
  return sameStart && textSimilarity(existing.Title, candidate.Title) >= kSameTitle;
}

toolResult calendarList(const ToolDeps& deps, const Context&, const std::string& requestID,
                        const json::Value& args) {
  constexpr std::string_view kName = "calendar_list";
  std::string query = getString(args, "query");
  std::int64_t limit = getInt(args, "limit", 20);
  TemporalArg when = getTemporal(args, "when");
  if (when.error) return failTool(kName, requestID, kCodeInvalidArguments, when.error->message);

  // Only the local date of the resolved time is kept, so a "when" that names an hour still selects
  // the whole day. Without "when" the day filter is off.
  std::optional<date::year_month_day> day;
  if (when.present) {
    auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
    if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
    day = zonedDate(resolved->at, deps.timezone);
  }

  std::vector<CalendarEvent> out;
  for (const auto& event : sortedEvents(deps.db.Snapshot()->Events)) {
    if (day) {
      auto start = parseEventTime(deps.timezone, event);
      // An event with an unreadable start cannot be assigned to a day and is left out here, though
      // it still appears in a list without a day.
      if (!start || localDate(*start, deps.timezone) != *day) continue;
    }
    // The score divides by all distinct words of both sides, so long notes lower it: "Zahnarzt"
    // against an event with three distinct words including it gives 0.33 and stays, against six it
    // gives 0.17 and is skipped.
    if (!query.empty() && textSimilarity(query, event.Title + " " + event.Location + " " +
                                                    event.Notes) < kEventListMatch) {
      continue;
    }
    out.push_back(event);
    // The walk follows the order of sortedEvents, which therefore decides which matches survive
    // the limit.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return okTool(kName, requestID, recordData(out));
}

toolResult calendarCreate(const ToolDeps& deps, const Context&, const std::string& requestID,
                          const json::Value& args) {
  constexpr std::string_view kName = "calendar_create";
  CalendarCreateArgs in;
  auto decoded = decodeArgs(args, in);
  std::string title(trimSpace(in.Title));
  if (!decoded || title.empty()) {
    return failTool(kName, requestID, kCodeInvalidArguments, "title und when sind erforderlich");
  }
  // A missing "when" arrives with an empty kind and is refused by the resolver.
  auto resolved = resolveWhen(in.When, deps.timezone, deps.clock.Now());
  if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);

  auto event = newToolRecord<CalendarEvent>("event_tool", deps.clock);
  event.Title = title;
  event.Start = formatZoned(resolved->at, deps.timezone);
  // An all-day event ignores the duration, and a missing one stays 0 and sets no end. A start at
  // 10:00 with 90 minutes ends at 11:30.
  if (in.DurationMinutes >= 1 && !resolved->allDay) {
    // The check has to precede the addition below, because the count comes straight from the
    // arguments and a huge one could overflow the time arithmetic.
    if (!fitsAfterMinutes(resolved->at, in.DurationMinutes)) {
      return failTool(kName, requestID, kCodeInvalidArguments, "duration_minutes zu groß");
    }
    event.End = formatZoned(resolved->at + std::chrono::minutes(in.DurationMinutes), deps.timezone);
  }
  event.AllDay = resolved->allDay;
  event.Location = std::string(trimSpace(in.Location));
  event.Notes = std::string(trimSpace(in.Notes));

  // Repeating a request adds no second entry: the first equivalent event is returned as a success
  // with a warning and its own ID, and the new record is dropped. The full candidate is built
  // beforehand because the comparison needs its formatted start.
  for (const auto& stored : deps.db.Snapshot()->Events) {
    if (eventEquivalent(deps.timezone, stored, event)) {
      toolResult r = okTool(kName, requestID, recordData(stored));
      r.Warnings.push_back("ALREADY_EXISTS");
      r.Entity = toolEntity{"event", stored.ID};
      return r;
    }
  }

  // The lambda refers to the local event, so it must run before this function returns.
  return saveChange(deps, kName, requestID, recordData(event), "event", event.ID,
                    [&](State& s) { s.Events.push_back(event); });
}

toolResult calendarUpdate(const ToolDeps& deps, const Context&, const std::string& requestID,
                          const json::Value& args) {
  constexpr std::string_view kName = "calendar_update";
  std::string eventID = getString(args, "id");
  if (eventID.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "id fehlt");
  auto found = findByID(deps.db.Snapshot()->Events, eventID);
  if (!found) return failTool(kName, requestID, kCodeNotFound, "Kalendertermin nicht gefunden");

  // Edits go to a copy, so a failure further down leaves the stored event as it was.
  CalendarEvent event = *found;
  // An empty value means "keep", so these three fields can be replaced but not blanked.
  if (auto v = getString(args, "title"); !v.empty()) event.Title = v;
  if (auto v = getString(args, "location"); !v.empty()) event.Location = v;
  if (auto v = getString(args, "notes"); !v.empty()) event.Notes = v;

  // The time is handled before the duration, since the new end counts from the new start: moving
  // an event to 14:00 with 30 minutes ends it at 14:30.
  TemporalArg when = getTemporal(args, "when");
  if (when.error) return failTool(kName, requestID, kCodeInvalidArguments, when.error->message);
  if (when.present) {
    auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
    if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
    event.Start = formatZoned(resolved->at, deps.timezone);
    event.AllDay = resolved->allDay;
    event.End.clear();  // a new time without a duration has no end
  }

  std::int64_t duration = getInt(args, "duration_minutes", 0);
  // AllDay may have just been set by the new time, in which case the duration is ignored.
  if (duration > 0 && !event.AllDay) {
    // The end follows the start in the offset the start is written in; a date-only start has
    // no clock time to count from and keeps its end.
    if (auto start = parseRFC3339(event.Start)) {
      // Fractions of a second in the stored start are dropped, also for times before 1970, where
      // floor rounds to the earlier second.
      auto at = std::chrono::floor<std::chrono::seconds>(start->instant);
      if (!fitsAfterMinutes(at, duration)) {
        return failTool(kName, requestID, kCodeInvalidArguments, "duration_minutes zu groß");
      }
      event.End = formatWithOffset(at + std::chrono::minutes(duration), start->offset);
    }
  }
  event.UpdatedAt = Store::Now(deps.clock);

  return saveChange(deps, kName, requestID, recordData(event), "event", eventID,
                    [&](State& s) { upsertEvent(s, event); });
}

toolResult calendarDelete(const ToolDeps& deps, const Context&, const std::string& requestID,
                          const json::Value& args) {
  constexpr std::string_view kName = "calendar_delete";
  std::string eventID = getString(args, "id");
  if (eventID.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "id fehlt");
  // The reminders linked to the event go with it.
  return deleteByID(deps, kName, requestID, eventID, &State::Events, "event",
                    "Kalendertermin nicht gefunden",
                    [&](State& s) { removeEventWithLinkedReminders(s, eventID); });
}

}  // namespace orvane
