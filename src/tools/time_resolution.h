// The symbolic time object that the model sends in "when" and "due", and its resolution into a
// concrete local time in the household zone.
//
// The model never computes dates itself: it names a kind (an absolute date, a number of days
// from today, or a weekday) and an optional clock time, and resolveWhen turns that into an
// instant. Day arithmetic is calendar arithmetic on dates, so midnight stays midnight across
// daylight-saving changes. Times are held in whole seconds, which keeps every four-digit year
// representable. Pure functions over the zone database; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace orvane {

struct temporalExpr {
  std::string Kind;  // "absolute", "relative" or "weekday"
  std::string Date;  // absolute: YYYY-MM-DD
  std::string Time;  // local HH:MM; empty means no time of day
  std::int64_t OffsetDays = 0;
  std::string Weekday;
  bool AllDay = false;
  bool ForceNext = false;  // weekday: today does not count
};

constexpr auto jsonFields(const temporalExpr*) {
  using R = temporalExpr;
  constexpr auto E = json::Omit::Empty;
  return std::make_tuple(
      json::field("kind", &R::Kind), json::field("date", &R::Date, E),
      json::field("time", &R::Time, E), json::field("offset_days", &R::OffsetDays, E),
      json::field("weekday", &R::Weekday, E), json::field("all_day", &R::AllDay, E),
      json::field("force_next", &R::ForceNext, E));
}

using ZonedSeconds = std::chrono::sys_seconds;

struct ResolvedTime {
  ZonedSeconds at;      // the instant; midnight of the day when allDay
  bool allDay = false;  // no time of day was given (or all_day was asked for)
};

// Resolves the object against `now` in `zone` (null: the process's local zone). Errors are the
// plain German texts shown to the model: "date fehlt", "date muss YYYY-MM-DD sein",
// "offset_days darf nicht negativ sein", "offset_days zu groß" (beyond the year 9999),
// "weekday ungültig", "kind muss absolute, relative oder weekday sein", "time muss HH:MM sein",
// "time ungültig".
Result<ResolvedTime> resolveWhen(const temporalExpr& when, Zone zone, Clock::TimePoint now);

// Sunday 0 .. Saturday 6 for an English or German weekday name (folded: case, umlauts and
// surrounding blanks do not matter); nullopt for anything else, abbreviations included.
std::optional<int> parseWeekday(std::string_view text);

// "sunday" .. "saturday" for 0 .. 6.
std::string_view weekdayName(int weekday);

// RFC 3339 with whole seconds and the zone's offset at that instant ("Z" for a zero offset).
std::string formatZoned(ZonedSeconds t, Zone zone);
// RFC 3339 with whole seconds written in a fixed offset.
std::string formatWithOffset(ZonedSeconds t, std::chrono::minutes offset);
// The calendar date of an instant in the zone.
date::year_month_day zonedDate(ZonedSeconds t, Zone zone);
// False when adding `minutes` to t would leave the four-digit years.
bool fitsAfterMinutes(ZonedSeconds t, std::int64_t minutes);

}  // namespace orvane
