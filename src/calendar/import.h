// Reading an iCalendar file into the household's calendar: the events of the file, recurring
// ones expanded into single events over a window around today, and the merge of those events
// into the state under one calendar key.
//
// Instances are matched across imports by UID and RECURRENCE-ID: each becomes an event whose id
// is derived from the calendar key, the UID and the instance's original start, so a re-import
// finds the events it made before. Only events of the same calendar (source "ics:" + key) are
// ever changed or removed.
//
// Thread-safety: parseCalendar may be called from any thread (libical under its lock);
// applyImport runs inside a store update.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timeutil.h"
#include "store/records.h"

namespace orvane::calendar {

// parseCalendar: the text is not an iCalendar file, or too costly to read within the context's
// deadline (answered 422).
inline constexpr std::string_view kErrorMalformed = "calendar.malformed";

inline constexpr int kWindowDaysBack = 30;
inline constexpr int kWindowDaysAhead = 400;
// Instances kept of one recurring event, and events kept of one file; more are skipped.
inline constexpr std::size_t kMaxInstancesPerSeries = 10000;
inline constexpr std::size_t kMaxEventsPerFile = 20000;
// Steps of one rule's expansion, in or out of the window: bounds a rule that repeats every
// second from years ago.
inline constexpr std::size_t kMaxRuleSteps = 1000000;

struct ImportWindow {
  SysTime from;  // instances ending before this are left out
  SysTime to;    // instances starting after this are left out

  // 30 days back to 400 days ahead of now.
  static ImportWindow around(SysTime now);
};

// Skipped parts of the file by reason ("Aufgabe (VTODO)"), in the order first seen.
using SkipCounts = std::vector<std::pair<std::string, int>>;

struct ParsedCalendar {
  std::string name;  // X-WR-CALNAME, "" when none
  // Id, title, start, end, all-day flag, location and notes set; source and time stamps not.
  std::vector<CalendarEvent> events;
  SkipCounts skipped;
};

// The "ics:" source marker of a calendar key.
std::string sourceOf(const std::string& key);
// A short calendar key from a name: lower-case letters, digits and "-", at most 24 characters;
// "kalender" when nothing is left.
std::string calendarKey(std::string_view name);

// Parses `text` and expands its events within `window`, times written in the household zone
// `zone_name`. Errors: kErrorMalformed with a German message for text that is no iCalendar
// data, and for a file whose expansion outlasts the context ("Kalenderimport abgebrochen: ...").
Result<ParsedCalendar> parseCalendar(const Context& ctx, std::string_view text,
                                     const std::string& key, const std::string& zone_name,
                                     const ImportWindow& window);

struct ImportSummary {
  std::string calendar;  // the key
  int added = 0, changed = 0, removed = 0, skipped = 0;
  SkipCounts reasons;
  // "3 neu, 1 geändert, 0 entfernt, 2 übersprungen (1 Aufgabe (VTODO), 1 ohne Beginn (DTSTART))"
  std::string message;
};

// Merges the parsed events into state.Events as calendar `key`: new instances appended, changed
// ones updated in place (id and createdAt kept), instances of this calendar that start within
// the window but are no longer in the file removed. Earlier instances stay as the household's
// history. `now` is the store time stamp for createdAt/updatedAt.
ImportSummary applyImport(State& state, const std::string& key, const ParsedCalendar& parsed,
                          const ImportWindow& window, const std::string& now);

// The German summary sentence of the counts.
std::string summaryMessage(const ImportSummary& s);

}  // namespace orvane::calendar
