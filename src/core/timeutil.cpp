/*
 * Converts between text, instants and calendar dates. The parsers check shape and ranges by hand
 * and return nullopt on a mismatch. The formatters and localDate first find the offset in force at
 * the instant, add it, and then treat the sum as wall time; zonedTime goes the other way and
 * subtracts it. A null Zone stands for the process's local zone throughout.
 */
#include "core/timeutil.h"

#include <fmt/format.h>

#include <ctime>

#include "core/clock.h"

namespace orvane {

namespace {

// Accepts exactly n digits with no sign or blank, and writes *out only on success.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::optional<date::year_month_day> makeDate(int y, int m, int d) {
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(m)),
                           date::day(static_cast<unsigned>(d))};
  // ok() knows the month lengths and leap years, so 2023-02-29 is refused.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string offsetText(std::chrono::seconds offset) {
  if (offset.count() == 0) return "Z";
  // Whole minutes are all the format can hold, so leftover seconds are dropped. Example: -12600
  // seconds is -210 minutes and gives "-03:30".
  long total = static_cast<long>(offset.count()) / 60;
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  return fmt::format("{}{:02}:{:02}", sign, total / 60, total % 60);
}

}  // namespace

std::optional<date::year_month_day> parseDate(std::string_view s) {
  int y, m, d;
  // The size test comes first, which keeps the fixed indexes in bounds.
  if (s.size() != 10 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &m) ||
      s[7] != '-' || !digits(s, 8, 2, &d))
    return std::nullopt;
  return makeDate(y, m, d);
}

std::optional<ParsedTime> parseRFC3339(std::string_view s) {
  // The shortest valid form, with "Z" and no fraction, has 20 characters.
  if (s.size() < 20) return std::nullopt;
  auto day = parseDate(s.substr(0, 10));
  if (!day || s[10] != 'T') return std::nullopt;
  int hh, mm, ss;
  if (!digits(s, 11, 2, &hh) || s[13] != ':' || !digits(s, 14, 2, &mm) || s[16] != ':' ||
      !digits(s, 17, 2, &ss))
    return std::nullopt;
  // A leap second written as :60 is refused.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000.
    // After nine digits the scale is 0, and further digits are accepted without effect.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return std::nullopt;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // The offset must be the last six characters, so trailing text fails here.
    if (s.size() != i + 6 || !digits(s, i + 1, 2, &oh) || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om);
    if (s[i] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto local = date::sys_days(*day) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
               std::chrono::seconds(ss) + std::chrono::nanoseconds(nanos);
  // The written time is ahead of UTC by the offset: 12:00+02:00 is the instant 10:00 UTC.
  return ParsedTime{SysTime(local - offset), offset};
}

SysTime nowOf(const Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now());
}

Result<Zone> loadZone(const std::string& name) {
  // The date library reports an unknown zone by throwing; that becomes an error result here.
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return fail(std::string("unknown time zone ") + name);
  }
}

std::string zoneName(Zone zone) { return zone ? std::string(zone->name()) : "Local"; }

std::string formatRFC3339Offset(SysTime t, std::chrono::seconds offset) {
  // floor rounds down for times before 1970 too, so half a second before the epoch prints as
  // 23:59:59 and not as 00:00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto local = date::local_seconds((secs + offset).time_since_epoch());
  return date::format("%Y-%m-%dT%H:%M:%S", local) + offsetText(offset);
}

std::string formatRFC3339(SysTime t, Zone zone) {
  if (zone == nullptr) return formatRFC3339Local(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto info = zone->get_info(secs);
  return formatRFC3339Offset(t, info.offset);
}

std::string formatRFC3339Local(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = secs.time_since_epoch().count();
  std::tm local{};
  localtime_r(&tt, &local);
  // tm_gmtoff is the offset at this very instant, so daylight saving time is taken into account.
  return formatRFC3339Offset(t, std::chrono::seconds(local.tm_gmtoff));
}

std::string formatDate(date::year_month_day d) { return date::format("%Y-%m-%d", d); }

date::year_month_day localDate(SysTime t, Zone zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::chrono::seconds offset{0};
  if (zone) {
    offset = zone->get_info(secs).offset;
  } else {
    std::time_t tt = secs.time_since_epoch().count();
    std::tm local{};
    localtime_r(&tt, &local);
    offset = std::chrono::seconds(local.tm_gmtoff);
  }
  // The offset goes in before the cut to days: 23:30 UTC at +02:00 is 01:30 and belongs to the
  // next date.
  auto local_days = date::floor<date::days>(secs + offset);
  return date::year_month_day(date::sys_days(local_days.time_since_epoch()));
}

SysTime zonedTime(date::local_time<std::chrono::seconds> local, Zone zone) {
  if (zone == nullptr) zone = date::current_zone();
  auto info = zone->get_info(local);
  switch (info.result) {
    case date::local_info::unique:
      return SysTime(local.time_since_epoch() - info.first.offset);
    // first holds the offset before the clocks go back, which gives the earlier instant: 02:30 in
    // a change from +02:00 to +01:00 is 00:30 UTC.
    case date::local_info::ambiguous:
      return SysTime(local.time_since_epoch() - info.first.offset);
    // Example: when 02:00 jumps to 03:00, from +01:00 to +02:00, 02:30 becomes 01:30 UTC, which
    // the clocks show as 03:30.
    case date::local_info::nonexistent:
    default:
      // A wall time in a gap moves forward by the gap, as the clocks do.
      return SysTime(local.time_since_epoch() - info.first.offset);
  }
}

// Where the clocks skip midnight, zonedTime moves the result past the gap, so the local time need
// not be 00:00.
SysTime zonedMidnight(date::year_month_day d, Zone zone) {
  return zonedTime(date::local_seconds(date::local_days(d).time_since_epoch()), zone);
}

unsigned weekdayIndex(date::year_month_day d) {
  return date::weekday(date::sys_days(d)).c_encoding();
}

}  // namespace orvane
