/*
 * Turns a symbolic time into an instant and writes instants as RFC 3339 text. resolveWhen finds
 * today's date in the zone, derives a base day from the kind and adds the clock time while still
 * in local time. Only the last step, zonedAt, converts to an instant, which keeps daylight-saving
 * changes out of the day arithmetic. The formatters go the other way, from instant to wall clock
 * plus offset.
 */
#include "tools/time_resolution.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "core/strings.h"
#include "text/fold.h"

namespace orvane {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The index is the weekday number, Sunday being 0. Both tables must keep this order, because
// resolveWhen subtracts the number date::weekday gives for today.
constexpr std::array<std::string_view, 7> kEnglishDays = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 7> kGermanDays = {
    "sonntag", "montag", "dienstag", "mittwoch", "donnerstag", "freitag", "samstag"};

// The last day the RFC 3339 texts can hold.
constexpr date::sys_days kLastDay = date::sys_days(date::year(9999) / 12 / 31);
constexpr ZonedSeconds kLastSecond = kLastDay + std::chrono::hours(23) + minutes(59) + seconds(59);

Zone effectiveZone(Zone zone) { return zone ? zone : date::current_zone(); }

// Midnight of the day in the zone; a midnight that falls into a gap moves forward with the
// clocks, an ambiguous one takes the earlier instant.
ZonedSeconds zonedAt(date::local_seconds local, Zone zone) {
  // For a gap or an overlap, first describes the offset before the change. With clocks going from
  // +01:00 to +02:00 at 02:00, a local 02:30 becomes 01:30Z, which reads 03:30. In an autumn
  // overlap the same 02:30 takes +02:00, the earlier instant.
  auto info = effectiveZone(zone)->get_info(local);
  return ZonedSeconds(local.time_since_epoch() - info.first.offset);
}

// A decimal integer with an optional sign and nothing else (no blanks).
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus. The digit check below then
  // also refuses a second sign, as in "+-5".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too many digits for 64 bits end here as nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Empty parts are kept, so "7:" gives "7" and "", and "12:30:00" gives three parts. The views
// point into s, which must outlive them.
std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(':', start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::optional<int> parseWeekday(std::string_view text) {
  std::string folded = foldCommand(text);
  for (int i = 0; i < 7; ++i) {
    if (folded == kEnglishDays[i] || folded == kGermanDays[i]) return i;
  }
  return std::nullopt;
}

std::string_view weekdayName(int weekday) { return kEnglishDays.at(weekday % 7); }

date::year_month_day zonedDate(ZonedSeconds t, Zone zone) {
  auto local = effectiveZone(zone)->to_local(t);
  return date::year_month_day(date::floor<date::days>(local));
}

std::string formatWithOffset(ZonedSeconds t, minutes offset) {
  // Shifting the instant by the offset makes the formatter print the wall clock of that offset.
  auto local = date::local_seconds((t + offset).time_since_epoch());
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", local);
  if (offset.count() == 0) return out + "Z";
  auto total = offset.count();
  char sign = total < 0 ? '-' : '+';
  // The sign is removed before dividing, since a negative remainder would be negative too: -90
  // gives "-", 1 and 30, so "-01:30".
  if (total < 0) total = -total;
  return out + fmt::format("{}{:02}:{:02}", sign, total / 60, total % 60);
}

std::string formatZoned(ZonedSeconds t, Zone zone) {
  auto info = effectiveZone(zone)->get_info(t);
  // Offsets with seconds are cut to whole minutes. The clock time is shifted by the same cut
  // value, so the text still names the same instant.
  return formatWithOffset(t, std::chrono::duration_cast<minutes>(info.offset));
}

bool fitsAfterMinutes(ZonedSeconds t, std::int64_t add) {
  if (add < 0) return false;
  // Comparing against the minutes left avoids overflowing t + add. From 23:58:30 on the last day
  // 89 seconds remain, so 1 fits and 2 does not.
  auto room = (kLastSecond - t).count() / 60;
  return add <= room;
}

Result<ResolvedTime> resolveWhen(const temporalExpr& when, Zone zone, Clock::TimePoint now) {
  auto now_seconds = std::chrono::floor<seconds>(now);
  // Today is the zone's date, not the UTC one: at 23:30Z a zone at +01:00 is already on the next
  // day.
  auto today = date::sys_days(zonedDate(ZonedSeconds(now_seconds), zone));

  std::string kind = unicodeLower(trimSpace(when.Kind));
  date::sys_days base;
  if (kind == "absolute") {
    auto text = trimSpace(when.Date);
    if (text.empty()) return fail("date fehlt");
    auto day = parseDate(text);
    if (!day) return fail("date muss YYYY-MM-DD sein");
    base = date::sys_days(*day);
  } else if (kind == "relative") {
    if (when.OffsetDays < 0) return fail("offset_days darf nicht negativ sein");
    // Checked in 64 bits before the cast to int below, which could otherwise change a huge value.
    if (when.OffsetDays > (kLastDay - today).count()) return fail("offset_days zu groß");
    base = today + date::days(static_cast<int>(when.OffsetDays));
  } else if (kind == "weekday") {
    auto target = parseWeekday(when.Weekday);
    if (!target) return fail("weekday ungültig");
    int current = static_cast<int>(date::weekday(today).c_encoding());
    // Adding 7 keeps the remainder from going negative: from Wednesday (3) to Monday (1) is (1 - 3
    // + 7) % 7 = 5 days. The same weekday gives 0, meaning today, unless ForceNext makes it 7.
    int distance = (*target - current + 7) % 7;
    if (distance == 0 && when.ForceNext) distance = 7;
    base = today + date::days(distance);
  } else {
    return fail("kind muss absolute, relative oder weekday sein");
  }

  auto midnight = date::local_days(base.time_since_epoch());
  auto time_text = trimSpace(when.Time);
  // AllDay wins over a time that was also given, and that time is then not even checked.
  if (when.AllDay || time_text.empty()) {
    return ResolvedTime{zonedAt(date::local_seconds(midnight), zone), true};
  }

  auto parts = splitColons(time_text);
  if (parts.size() != 2) return fail("time muss HH:MM sein");
  auto hour = parseDecimal(parts[0]);
  auto minute = parseDecimal(parts[1]);
  // Single digits pass, so "7:5" means 07:05, while "24:00" and blanks around the colon are
  // refused.
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
    return fail("time ungültig");
  }
  // The clock time is added to the local day, so 08:00 stays 08:00 on a day when the clocks
  // change.
  auto local = date::local_seconds(midnight) + std::chrono::hours(*hour) + minutes(*minute);
  return ResolvedTime{zonedAt(local, zone), false};
}

}  // namespace orvane
