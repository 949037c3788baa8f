// Time stamps and calendar helpers: RFC 3339 parsing and formatting, plain dates, zone lookup.
// Pure functions over the zone database; thread-safe.
#pragma once

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

class Clock;

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Zone = const date::time_zone*;

struct ParsedTime {
  SysTime instant;
  std::chrono::minutes offset{0};  // the zone offset as written
};

// Strict RFC 3339: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM), existing date, upper-case T and Z.
std::optional<ParsedTime> parseRFC3339(std::string_view s);
// Exactly YYYY-MM-DD with an existing day.
std::optional<date::year_month_day> parseDate(std::string_view s);

// The clock's current time.
SysTime nowOf(const Clock& clock);

// Loads a zone by IANA name; "" and "UTC" give UTC, "Local" the system zone.
Result<Zone> loadZone(const std::string& name);
// The zone's display name ("UTC" for UTC).
std::string zoneName(Zone zone);

// RFC 3339 with whole seconds in the given zone ("Z" when the offset is zero).
std::string formatRFC3339(SysTime t, Zone zone);
// RFC 3339 with whole seconds in the process's local zone (TZ / the system setting).
std::string formatRFC3339Local(SysTime t);
// Formats with an explicit offset.
std::string formatRFC3339Offset(SysTime t, std::chrono::seconds offset);

std::string formatDate(date::year_month_day d);
// The calendar date of an instant in a zone.
date::year_month_day localDate(SysTime t, Zone zone);
// The instant of a wall-clock time in a zone (earliest in an overlap, shifted past a gap).
SysTime zonedTime(date::local_time<std::chrono::seconds> local, Zone zone);
SysTime zonedMidnight(date::year_month_day d, Zone zone);
// Weekday 0 = Sunday .. 6 = Saturday of a date.
unsigned weekdayIndex(date::year_month_day d);

}  // namespace orvane
