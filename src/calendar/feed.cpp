#include "calendar/feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "calendar/ical.h"
#include "core/timeutil.h"

namespace orvane::calendar {

namespace {

using std::chrono::seconds;

icaltimetype utcTime(SysTime t) {
  auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  return icaltime_from_timet_with_zone(static_cast<time_t>(secs), 0,
                                       icaltimezone_get_utc_timezone());
}

// The wall-clock time of an instant in the household zone, written as a local time that the
// caller labels with the zone's TZID.
icaltimetype localTime(SysTime t, Zone zone) {
  auto local = date::make_zoned(zone, std::chrono::floor<seconds>(t)).get_local_time();
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss hms(local - day);
  icaltimetype out = icaltime_null_time();
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(hms.hours().count());
  out.minute = static_cast<int>(hms.minutes().count());
  out.second = static_cast<int>(hms.seconds().count());
  return out;
}

icaltimetype dateValue(date::year_month_day d) {
  icaltimetype out = icaltime_null_date();
  out.year = static_cast<int>(d.year());
  out.month = static_cast<int>(static_cast<unsigned>(d.month()));
  out.day = static_cast<int>(static_cast<unsigned>(d.day()));
  return out;
}

// A date written alone, or the household-zone date of a date-time.
std::optional<date::year_month_day> dayOf(const std::string& text, Zone zone) {
  if (auto d = parseDate(text)) return d;
  if (auto t = parseRFC3339(text)) return localDate(t->instant, zone);
  return std::nullopt;
}

std::optional<SysTime> instantOf(const std::string& text) {
  if (auto t = parseRFC3339(text)) return t->instant;
  return std::nullopt;
}

// A local time with the household zone's TZID, except in the hour that the autumn change
// repeats: there a local time names the first of the two instants (RFC 5545), so the second one
// is written in UTC.
void addTime(icalcomponent* ev, icalproperty* (*make)(icaltimetype), SysTime t, Zone zone,
             const std::string& tzid) {
  auto local = date::make_zoned(zone, std::chrono::floor<seconds>(t)).get_local_time();
  if (zonedTime(local, zone) != std::chrono::floor<seconds>(t)) {
    icalcomponent_add_property(ev, make(utcTime(t)));
    return;
  }
  icalproperty* prop = make(localTime(t, zone));
  icalproperty_add_parameter(prop, icalparameter_new_tzid(tzid.c_str()));
  icalcomponent_add_property(ev, prop);
}

// UID, DTSTAMP, CREATED, LAST-MODIFIED and SEQUENCE from the record's id and time stamps.
// DTSTAMP is the last revision (RFC 5545 for objects outside a scheduling exchange), so an
// unchanged record is written with the same bytes on every request. SEQUENCE counts the
// seconds between creation and the last change: it grows with every change without a counter
// of its own in the record.
void addIdentity(icalcomponent* ev, const std::string& id, const std::string& created,
                 const std::string& updated) {
  icalcomponent_add_property(ev, icalproperty_new_uid((id + "@orvane").c_str()));
  auto made = instantOf(created);
  auto changed = instantOf(updated);
  SysTime stamp = changed ? *changed : made ? *made : SysTime{};
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utcTime(stamp)));
  if (made) icalcomponent_add_property(ev, icalproperty_new_created(utcTime(*made)));
  if (changed) icalcomponent_add_property(ev, icalproperty_new_lastmodified(utcTime(*changed)));
  long long sequence = 0;
  if (made && changed && *changed > *made) {
    sequence = std::chrono::floor<seconds>(*changed - *made).count();
  }
  sequence = std::min<long long>(sequence, 2147483647);
  icalcomponent_add_property(ev, icalproperty_new_sequence(static_cast<int>(sequence)));
}

void addText(icalcomponent* ev, const std::string& title, const std::string& location,
             const std::string& notes) {
  icalcomponent_add_property(ev, icalproperty_new_summary(title.c_str()));
  if (!location.empty()) {
    icalcomponent_add_property(ev, icalproperty_new_location(location.c_str()));
  }
  if (!notes.empty()) {
    icalcomponent_add_property(ev, icalproperty_new_description(notes.c_str()));
  }
}

// The event, or null when its start cannot be read.
icalcomponent* eventComponent(const CalendarEvent& e, Zone zone, const std::string& tzid) {
  auto start = instantOf(e.Start);
  bool all_day = e.AllDay || !start;
  std::optional<date::year_month_day> first;
  if (all_day) {
    first = dayOf(e.Start, zone);
    if (!first) return nullptr;
  }
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  addIdentity(ev, e.ID, e.CreatedAt, e.UpdatedAt);
  if (all_day) {
    // DTEND of a DATE value is exclusive: the day after the stored (inclusive) last day.
    date::sys_days last = date::sys_days(*first);
    if (auto end = dayOf(e.End, zone); end && date::sys_days(*end) > last) {
      last = date::sys_days(*end);
    }
    icalcomponent_add_property(ev, icalproperty_new_dtstart(dateValue(*first)));
    icalcomponent_add_property(
        ev, icalproperty_new_dtend(dateValue(date::year_month_day(last + date::days(1)))));
  } else {
    SysTime end = *start + std::chrono::minutes(kDefaultEventMinutes);
    if (auto stored = instantOf(e.End); stored && *stored > *start) end = *stored;
    addTime(ev, icalproperty_new_dtstart, *start, zone, tzid);
    addTime(ev, icalproperty_new_dtend, end, zone, tzid);
  }
  addText(ev, e.Title, e.Location, e.Notes);
  return ev;
}

icalcomponent* reminderComponent(const Reminder& r, Zone zone, const std::string& tzid) {
  auto at = instantOf(r.At);
  if (!at) return nullptr;
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  addIdentity(ev, r.ID, r.CreatedAt, r.UpdatedAt);
  addTime(ev, icalproperty_new_dtstart, *at, zone, tzid);
  addTime(ev, icalproperty_new_dtend, *at + std::chrono::minutes(kReminderMinutes), zone, tzid);
  addText(ev, r.Title, "", r.Notes);
  icalcomponent_add_property(ev, icalproperty_new_categories("Erinnerung"));
  // A reminder blocks no time in the phone's calendar.
  icalcomponent_add_property(ev, icalproperty_new_transp(ICAL_TRANSP_TRANSPARENT));
  return ev;
}

// Reminders the reminder rule keeps for an event only repeat that event in the feed.
bool derivedFromEvent(const Reminder& r) { return r.AIManaged && r.LinkedType == "event"; }

// The earliest instant the feed shows, so that the VTIMEZONE covers every time in it.
SysTime earliest(const State& state, Zone zone, SysTime fallback) {
  std::optional<SysTime> first;
  auto consider = [&](SysTime t) {
    if (!first || t < *first) first = t;
  };
  for (const CalendarEvent& e : state.Events) {
    if (auto t = instantOf(e.Start))
      consider(*t);
    else if (auto d = parseDate(e.Start))
      consider(zonedMidnight(*d, zone));
  }
  for (const Reminder& r : state.Reminders) {
    if (r.Done || derivedFromEvent(r)) continue;
    if (auto t = instantOf(r.At)) consider(*t);
  }
  return first.value_or(fallback);
}

}  // namespace

Result<std::string> encodeFeed(const State& state, const std::string& zone_name) {
  auto zone = loadZone(zone_name);
  if (!zone) return fail(zone.error().message);
  auto lock = icalLock();
  icaltimezone* builtin = zoneByName(zone_name);
  if (!builtin) return fail(fmt::format("Zeitzone {} ist unbekannt", zone_name));

  ComponentPtr cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//ORVANE//Home Core//DE"));
  icalcomponent_add_property(cal.get(), icalproperty_new_calscale("GREGORIAN"));
  icalcomponent_add_property(cal.get(), icalproperty_new_method(ICAL_METHOD_PUBLISH));
  icalproperty* name = icalproperty_new_x("ORVANE Haushalt");
  icalproperty_set_x_name(name, "X-WR-CALNAME");
  icalcomponent_add_property(cal.get(), name);
  icalproperty* tzname = icalproperty_new_x(zone_name.c_str());
  icalproperty_set_x_name(tzname, "X-WR-TIMEZONE");
  icalcomponent_add_property(cal.get(), tzname);

  // The zone's rules from the first instant shown on: a VTIMEZONE of a few hundred bytes with
  // RRULEs for both changes instead of every transition since 1893. Calendars built from the
  // zone database name the zone by its Olson name, which is what the events refer to.
  icalcomponent* vtz = icalcomponent_new_clone(icaltimezone_get_component(builtin));
  // An empty feed still gets the rules of recent years.
  const SysTime fallback = date::sys_days(date::year(2020) / 1 / 1);
  icaltimetype from = utcTime(earliest(state, *zone, fallback) - date::days(366));
  icaltimezone_truncate_vtimezone(vtz, from, icaltime_null_time(), 1);
  if (icalproperty* tzid = icalcomponent_get_first_property(vtz, ICAL_TZID_PROPERTY)) {
    icalproperty_set_tzid(tzid, zone_name.c_str());
  }
  icalcomponent_add_component(cal.get(), vtz);

  for (const CalendarEvent& e : state.Events) {
    if (icalcomponent* ev = eventComponent(e, *zone, zone_name)) {
      icalcomponent_add_component(cal.get(), ev);
    }
  }
  for (const Reminder& r : state.Reminders) {
    if (r.Done || derivedFromEvent(r)) continue;
    if (icalcomponent* ev = reminderComponent(r, *zone, zone_name)) {
      icalcomponent_add_component(cal.get(), ev);
    }
  }
  char* text = icalcomponent_as_ical_string_r(cal.get());
  std::string out = text ? text : "";
  icalmemory_free_buffer(text);
  return out;
}

}  // namespace orvane::calendar
