/*
 * Turns the text of an iCalendar file into event records within a time window and merges them into
 * the household state. parseCalendar checks the frame, lets libical parse the text under icalLock,
 * splits VEVENTs into masters and overrides, expands recurring masters into single starts and
 * collects the results by id. applyImport then compares those records with the stored ones of the
 * same source: it removes, updates and adds. Both steps need the same key and window, because ids
 * are hashed from the key and removal spares events that began before the window.
 */
#include "calendar/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "calendar/ical.h"
#include "core/ids.h"
#include "core/strings.h"
#include "store/field_rules.h"

namespace orvane::calendar {

namespace {

using std::chrono::seconds;

constexpr std::string_view kTimeExceeded =
    "Kalenderimport abgebrochen: die Datei ist zu aufwendig (Zeit überschritten)";
// These texts are both the message shown and the key that countSkip matches on, so two reasons
// with the same wording would be counted as one.
constexpr std::string_view kSkipTodo = "Aufgabe (VTODO)";
constexpr std::string_view kSkipJournal = "Notiz (VJOURNAL)";
constexpr std::string_view kSkipFreeBusy = "Frei/Belegt-Angabe (VFREEBUSY)";
constexpr std::string_view kSkipOther = "unbekannter Bestandteil";
constexpr std::string_view kSkipNoStart = "ohne Beginn (DTSTART)";
constexpr std::string_view kSkipCancelled = "abgesagt";
constexpr std::string_view kSkipOutside = "außerhalb des Zeitraums";
constexpr std::string_view kSkipTooMany = "zu viele Wiederholungen";
constexpr std::string_view kSkipTooManyEvents = "zu viele Termine in der Datei";

// Searches linearly and appends a new reason at the end, so the list stays in order of first
// occurrence; summaryMessage prints it in that order.
void countSkip(SkipCounts& counts, std::string_view reason, int n = 1) {
  for (auto& [r, c] : counts) {
    if (r == reason) {
      c += n;
      return;
    }
  }
  counts.emplace_back(std::string(reason), n);
}

// One start of an event: an instant for timed events, a calendar day for all-day ones (kept
// as the file wrote it: a DATE value has no zone).
struct Occurrence {
  bool all_day = false;
  date::sys_days day{};
  std::int64_t utc = 0;  // seconds; for an all-day occurrence its midnight in the household zone

  // Comparison looks at utc alone. In the set of an Expansion, a start reached twice, say as
  // DTSTART and again as the rule's first occurrence, is therefore stored once.
  auto operator<=>(const Occurrence& o) const { return utc <=> o.utc; }
  bool operator==(const Occurrence& o) const { return utc == o.utc; }
};

struct Reader {
  // Borrowed from the parsed tree and set anew for each VCALENDAR, since a TZID is resolved
  // against the calendar it stands in.
  icalcomponent* root = nullptr;  // the VCALENDAR, for its VTIMEZONEs
  // The same zone as `zone` below, in libical's form: this one converts file times, the other
  // gives midnights, local dates and the written offsets.
  icaltimezone* household = nullptr;
  Zone zone = nullptr;
};

// The zone of a time value: the VTIMEZONE libical resolved, else the TZID looked up in the
// zone database or in the Windows names, else (floating times, unknown names) the household's.
icaltimezone* zoneOf(const Reader& r, icalproperty* prop, icaltimetype t) {
  if (icaltime_is_utc(t)) return icaltimezone_get_utc_timezone();
  if (t.zone) return const_cast<icaltimezone*>(t.zone);
  if (prop) {
    if (icalparameter* p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER)) {
      if (const char* tzid = icalparameter_get_tzid(p)) {
        // A VTIMEZONE in the file goes before the zone database, so rules that the file defines
        // under its own name are the ones applied.
        if (icaltimezone* z = icalcomponent_get_timezone(r.root, tzid)) return z;
        if (icaltimezone* z = zoneByName(tzid)) return z;
      }
    }
  }
  return r.household;
}

// `zone` matters for timed values alone. A DATE takes its midnight in the household zone:
// 2024-07-01 in Europe/Berlin gives utc 1719784800, which is 22:00 UTC on 30 June. That puts
// all-day and timed starts on one scale for sorting and the window test.
Occurrence occurrenceOf(const Reader& r, icaltimetype t, icaltimezone* zone) {
  Occurrence o;
  if (t.is_date) {
    o.all_day = true;
    o.day = date::sys_days(date::year(t.year) / t.month / t.day);
    o.utc = std::chrono::floor<seconds>(zonedMidnight(date::year_month_day(o.day), r.zone))
                .time_since_epoch()
                .count();
  } else {
    o.utc = static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, zone));
  }
  return o;
}

// The identity of an occurrence as a RECURRENCE-ID names it.
std::string occurrenceKey(const Occurrence& o) {
  // A day is written as a date and an instant as its seconds, so a RECURRENCE-ID matches whichever
  // zone it was written in: 10:00 in Berlin and 08:00 UTC on 2024-07-01 both give "1719820800".
  // The key also goes into the event id, so its format must stay stable.
  if (o.all_day) return formatDate(date::year_month_day(o.day));
  return std::to_string(o.utc);
}

SysTime fromUtcSeconds(std::int64_t utc) { return SysTime(seconds(utc)); }

// The length of an event: from DTEND, else DURATION, else none (0). All-day events without an
// end last one day.
struct Length {
  // Timed events use `secs` and all-day events use `days`; the other field keeps its default.
  std::int64_t secs = 0;
  int days = 1;
};

Length lengthOf(const Reader& r, icalcomponent* ev, const Occurrence& start, icaltimetype dtstart) {
  Length len;
  if (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
    icaltimetype end = icalproperty_get_dtend(p);
    if (!icaltime_is_null_time(end)) {
      if (start.all_day && end.is_date) {
        auto last = date::sys_days(date::year(end.year) / end.month / end.day);
        // DTEND is exclusive for dates: a start on 1 July with DTEND 3 July is 2 days. A DTEND on
        // or before the start still counts as one day.
        len.days = std::max(1, static_cast<int>((last - start.day).count()));
      } else if (!start.all_day) {
        // The end is read in its own zone, which may differ from the start's, so the length is
        // elapsed time and not a difference of clock times. An end before the start becomes 0.
        Occurrence e = occurrenceOf(r, end, zoneOf(r, p, end));
        len.secs = std::max<std::int64_t>(0, e.utc - start.utc);
      }
      // A readable DTEND settles the matter even if its kind differs from the start's; the
      // defaults then stand and DURATION is not consulted.
      return len;
    }
  }
  if (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
    icaldurationtype d = icalproperty_get_duration(p);
    int secs = icaldurationtype_as_int(d);
    if (start.all_day) {
      // Whole days, rounded down, at least one: a duration of 36 hours is 129600 / 86400 = 1 day.
      len.days = std::max(1, secs / 86400);
    } else {
      len.secs = std::max(0, secs);
    }
  }
  (void)dtstart;
  return len;
}

// A missing property, one without a value and a kind not listed here all give "", so callers test
// for empty and nothing else.
std::string textOf(icalcomponent* ev, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(ev, kind);
  if (!p) return "";
  const char* v = nullptr;
  switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
      v = icalproperty_get_summary(p);
      break;
    case ICAL_DESCRIPTION_PROPERTY:
      v = icalproperty_get_description(p);
      break;
    case ICAL_LOCATION_PROPERTY:
      v = icalproperty_get_location(p);
      break;
    default:
      break;
  }
  return v ? v : "";
}

std::string trimmed(std::string s) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Equal key, UID and instance give an equal id on every import, which is how applyImport
// recognises a stored event. A change to the recipe would make the next import remove the stored
// events from the window on and add them again under new ids. The first 16 hex digits of the
// digest are 64 bits, just what std::uint64_t holds.
std::string eventId(const std::string& key, const std::string& uid, const std::string& rid) {
  std::string digest = fingerprint(key + "\n" + uid + "\n" + rid);
  std::uint64_t v = std::stoull(digest.substr(0, 16), nullptr, 16);
  return "event_ics_" + base36(v);
}

// A VEVENT read once: its start, length and texts.
struct Master {
  // Borrowed from the parsed tree: a Master must not outlive it.
  icalcomponent* ev = nullptr;
  icaltimetype dtstart{};
  icaltimezone* zone = nullptr;
  Occurrence start;
  Length length;
  int sequence = 0;
};

// Texts and length come from the component, the time from `at`, so one master serves all its
// instances. ID, source and time stamps stay unset here; keep() and applyImport fill them in.
CalendarEvent eventAt(const Reader& r, const Master& m, const Occurrence& at) {
  CalendarEvent e;
  e.Title = trimmed(textOf(m.ev, ICAL_SUMMARY_PROPERTY));
  if (e.Title.empty()) e.Title = "Ohne Titel";
  e.Location = trimmed(textOf(m.ev, ICAL_LOCATION_PROPERTY));
  e.Notes = trimmed(textOf(m.ev, ICAL_DESCRIPTION_PROPERTY));
  if (at.all_day) {
    e.AllDay = true;
    e.Start = formatDate(date::year_month_day(at.day));
    if (m.length.days > 1) {
      // The stored last day is inclusive, hence the minus one: 2 days from 1 July end on 2 July. A
      // one-day event gets no End.
      e.End = formatDate(date::year_month_day(at.day + date::days(m.length.days - 1)));
    }
  } else {
    e.Start = formatRFC3339(fromUtcSeconds(at.utc), r.zone);
    if (m.length.secs > 0) e.End = formatRFC3339(fromUtcSeconds(at.utc + m.length.secs), r.zone);
  }
  return e;
}

// True for an overlap with the window, both borders included. An event that began an hour before
// `from` and lasts two hours is in; an event without length counts by its start.
bool inWindow(const Occurrence& at, const Length& len, const ImportWindow& w) {
  std::int64_t from = std::chrono::floor<seconds>(w.from).time_since_epoch().count();
  std::int64_t to = std::chrono::floor<seconds>(w.to).time_since_epoch().count();
  std::int64_t end = at.all_day ? at.utc + std::int64_t{86400} * len.days : at.utc + len.secs;
  return at.utc <= to && std::max(end, at.utc) >= from;
}

struct Expansion {
  // When too_many is set, these are the starts gathered up to the limit; parseCalendar still
  // imports them and reports the series as cut short.
  std::set<Occurrence> starts;
  bool too_many = false;
};

// Every start of a recurring master within the window: DTSTART, the RRULEs' occurrences and
// the RDATEs, less the EXDATEs. The rule is stepped with libical's iterator, bounded in steps
// and in instances.
Result<Expansion> expand(const Context& ctx, const Reader& r, const Master& m,
                         const ImportWindow& w) {
  Expansion out;
  auto consider = [&](const Occurrence& o) {
    if (!inWindow(o, m.length, w)) return;
    if (out.starts.size() >= kMaxInstancesPerSeries) {
      out.too_many = true;
      return;
    }
    out.starts.insert(o);
  };
  // DTSTART is an instance in its own right, even where the rule would not produce it.
  consider(m.start);
  std::int64_t to = std::chrono::floor<seconds>(w.to).time_since_epoch().count();
  for (icalproperty* p = icalcomponent_get_first_property(m.ev, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(m.ev, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    icaltimetype first = m.dtstart;
    // An all-day series is stepped as plain calendar days, without a zone.
    first.zone = m.start.all_day ? nullptr : m.zone;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, first);
    // A rule that libical cannot iterate adds nothing; DTSTART, other rules and RDATEs still
    // count.
    if (!it) continue;
    std::size_t steps = 0;
    for (icaltimetype next = icalrecur_iterator_next(it); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(it)) {
      // Steps before the window count too, though consider() drops their starts, so a rule that
      // began long ago uses up part of the limit. Once too_many is set, any further rule stops at
      // its first step.
      if (++steps > kMaxRuleSteps || out.too_many) {
        out.too_many = true;
        break;
      }
      // Asks for cancellation once in 65536 steps, as a rule may run long without yielding a start
      // in the window. The iterator is a raw pointer and has to be freed before this early return.
      if ((steps & 0xffff) == 0 && ctx.Done()) {
        icalrecur_iterator_free(it);
        return fail(std::string(kTimeExceeded), std::string(kErrorMalformed));
      }
      next.zone = first.zone;
      // Each start is converted separately, so a series keeps its clock time across a clock
      // change: 10:00 in Berlin is 08:00 UTC in summer and 09:00 UTC in winter.
      Occurrence o = occurrenceOf(r, next, m.zone);
      // The iterator runs forward in time, so the first start past the window ends the rule.
      // Without this, a rule with no end would run on to the step limit.
      if (o.utc > to) break;
      consider(o);
    }
    icalrecur_iterator_free(it);
  }
  for (icalproperty* p = icalcomponent_get_first_property(m.ev, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(m.ev, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
    // An RDATE may hold a period instead of a time. Its start is taken; the length remains the
    // master's.
    icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
    if (icaltime_is_null_time(t)) continue;
    consider(occurrenceOf(r, t, zoneOf(r, p, t)));
  }
  // Exceptions come last so that they also remove DTSTART and RDATE starts. Starts removed here
  // have already counted towards the instance limit.
  for (icalproperty* p = icalcomponent_get_first_property(m.ev, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(m.ev, ICAL_EXDATE_PROPERTY)) {
    icaltimetype t = icalproperty_get_exdate(p);
    if (icaltime_is_null_time(t)) continue;
    Occurrence ex = occurrenceOf(r, t, zoneOf(r, p, t));
    // An EXDATE written as a DATE removes that day's start of a timed series as well.
    std::erase_if(out.starts, [&](const Occurrence& o) {
      // The day is compared in the household zone: an EXDATE of 1 July removes a start at 22:30
      // UTC on 30 June when the household is in Berlin, where it is 00:30 on 1 July.
      if (ex.all_day && !o.all_day) {
        return localDate(fromUtcSeconds(o.utc), r.zone) == date::year_month_day(ex.day);
      }
      return o.utc == ex.utc;
    });
  }
  return out;
}

// Serves overrides as well as masters. The start has to be read before the length, which is
// measured from it; the property itself is needed because zoneOf reads its TZID parameter. Nothing
// is returned without a readable DTSTART.
std::optional<Master> readMaster(const Reader& r, icalcomponent* ev) {
  icalproperty* p = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
  if (!p) return std::nullopt;
  Master m;
  m.ev = ev;
  m.dtstart = icalcomponent_get_dtstart(ev);
  if (icaltime_is_null_time(m.dtstart)) return std::nullopt;
  m.zone = zoneOf(r, p, m.dtstart);
  m.start = occurrenceOf(r, m.dtstart, m.zone);
  m.length = lengthOf(r, ev, m.start, m.dtstart);
  m.sequence = icalcomponent_get_sequence(ev);
  return m;
}

bool cancelled(icalcomponent* ev) { return icalcomponent_get_status(ev) == ICAL_STATUS_CANCELLED; }

// RDATEs alone make a series too; its instances then get ids that include their own start.
bool recurring(icalcomponent* ev) {
  return icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY) ||
         icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY);
}

// What a file with this text could be, for the error message: iCalendar data starts with
// BEGIN:VCALENDAR (after an optional byte-order mark and blank lines) and ends with
// END:VCALENDAR.
Result<void> checkFrame(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  // 15 is the length of "BEGIN:VCALENDAR". A shorter or empty text compares unequal and is refused
  // here.
  if (asciiLower(text.substr(0, 15)) != "begin:vcalendar") {
    return fail("Keine iCalendar-Datei: sie beginnt nicht mit BEGIN:VCALENDAR",
                std::string(kErrorMalformed));
  }
  // Searches the last 4096 bytes: for a text of 10000 bytes that is from offset 5904 on. An
  // END:VCALENDAR followed by more than that much other data counts as missing.
  std::string tail = asciiLower(text.substr(text.size() > 4096 ? text.size() - 4096 : 0));
  if (tail.find("end:vcalendar") == std::string::npos) {
    return fail("Unvollständige iCalendar-Datei: END:VCALENDAR fehlt",
                std::string(kErrorMalformed));
  }
  return ok();
}

struct Collected {
  std::map<std::string, CalendarEvent> by_id;  // sorted by id: stable order in the state
  // Holds the SEQUENCE of the copy in by_id. Both maps have the same keys, as keep() writes them
  // together.
  std::map<std::string, int> sequence_of;
};

}  // namespace

ImportWindow ImportWindow::around(SysTime now) {
  return ImportWindow{now - date::days(kWindowDaysBack), now + date::days(kWindowDaysAhead)};
}

// The mark stored in an event's Source. applyImport leaves events with another source alone.
std::string sourceOf(const std::string& key) { return "ics:" + key; }

// Makes a short ASCII key from a display name: "Müll & Papier" becomes "muell-papier". Ids and the
// source mark are built from the key, so a change to these steps would detach events already
// imported.
std::string calendarKey(std::string_view name) {
  // German letters keep their usual spelling in ASCII ("Müll" is "muell", not "m-ll").
  static constexpr std::pair<std::string_view, std::string_view> kFolds[] = {
      {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"Ä", "ae"}, {"Ö", "oe"}, {"Ü", "ue"}, {"ß", "ss"}};
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    bool replaced = false;
    for (auto [from, to] : kFolds) {
      if (name.substr(i).starts_with(from)) {
        folded += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) folded += name[i++];
  }
  std::string out;
  bool dash = false;
  // A run of other characters, including the bytes of letters not folded above, becomes one dash,
  // and none is written at the front. The limit of 24 applies after folding and may leave a dash
  // at the end, which is then stripped.
  for (unsigned char c : folded) {
    if (out.size() >= 24) break;
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      dash = false;
    } else if (!out.empty() && !dash) {
      out += '-';
      dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "kalender" : out;
}

Result<ParsedCalendar> parseCalendar(const Context& ctx, std::string_view text,
                                     const std::string& key, const std::string& zone_name,
                                     const ImportWindow& window) {
  if (auto framed = checkFrame(text); !framed) return std::unexpected(framed.error());
  auto zone = loadZone(zone_name);
  if (!zone) return fail(zone.error().message);
  // Taken before zoneByName, which requires it, and declared before `parsed`, so that the
  // component tree is freed while the lock is still held.
  auto lock = icalLock();
  Reader r;
  r.zone = *zone;
  r.household = zoneByName(zone_name);
  if (!r.household) return fail(fmt::format("Zeitzone {} ist unbekannt", zone_name));
  // The copy gives libical the terminating null that a string_view does not promise.
  ComponentPtr parsed(icalparser_parse_string(std::string(text).c_str()));
  if (!parsed) {
    return fail("Die iCalendar-Datei ist fehlerhaft und kann nicht gelesen werden",
                std::string(kErrorMalformed));
  }
  // Several calendars in one file arrive under an XROOT; take each of them.
  std::vector<icalcomponent*> calendars;
  if (icalcomponent_isa(parsed.get()) == ICAL_VCALENDAR_COMPONENT) {
    calendars.push_back(parsed.get());
  } else {
    for (icalcomponent* c =
             icalcomponent_get_first_component(parsed.get(), ICAL_VCALENDAR_COMPONENT);
         c; c = icalcomponent_get_next_component(parsed.get(), ICAL_VCALENDAR_COMPONENT)) {
      calendars.push_back(c);
    }
  }
  if (calendars.empty()) {
    return fail("Die Datei enthält keinen Kalender (VCALENDAR)", std::string(kErrorMalformed));
  }

  ParsedCalendar out;
  Collected got;
  bool capped = false;
  // Resolves two copies of one event by SEQUENCE: with 2 stored, a copy with 1 is dropped, while
  // one with 2 or 3 replaces it. The event limit applies to new ids, so a replacement still goes
  // through when the limit is reached.
  auto keep = [&](const std::string& id, CalendarEvent e, int sequence) {
    auto seq = got.sequence_of.find(id);
    if (seq != got.sequence_of.end() && seq->second > sequence) return;  // an older copy
    if (seq == got.sequence_of.end() && got.by_id.size() >= kMaxEventsPerFile) {
      capped = true;
      return;
    }
    e.ID = id;
    got.by_id[id] = std::move(e);
    got.sequence_of[id] = sequence;
  };

  for (icalcomponent* cal : calendars) {
    // Must precede the zoneOf calls below, which look up TZIDs in this calendar.
    r.root = cal;
    if (out.name.empty()) {
      for (icalproperty* p = icalcomponent_get_first_property(cal, ICAL_X_PROPERTY); p;
           p = icalcomponent_get_next_property(cal, ICAL_X_PROPERTY)) {
        const char* x = icalproperty_get_x_name(p);
        if (x && asciiLower(x) == "x-wr-calname") {
          if (const char* v = icalproperty_get_x(p)) out.name = trimmed(v);
          break;
        }
      }
    }
    // The overrides of each series (VEVENTs with a RECURRENCE-ID), by UID and instance.
    std::unordered_map<std::string, std::map<std::string, icalcomponent*>> overrides;
    // Components are sorted first and expanded afterwards, because an override may stand before
    // its master in the file.
    std::vector<icalcomponent*> masters;
    for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(cal, ICAL_ANY_COMPONENT)) {
      switch (icalcomponent_isa(c)) {
        case ICAL_VEVENT_COMPONENT: {
          icalproperty* rid = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
          if (!rid) {
            masters.push_back(c);
            break;
          }
          icaltimetype t = icalproperty_get_recurrenceid(rid);
          const char* uid = icalcomponent_get_uid(c);
          if (icaltime_is_null_time(t) || !uid) {
            countSkip(out.skipped, kSkipNoStart);
            break;
          }
          overrides[uid][occurrenceKey(occurrenceOf(r, t, zoneOf(r, rid, t)))] = c;
          break;
        }
        case ICAL_VTIMEZONE_COMPONENT:
          break;
        case ICAL_VTODO_COMPONENT:
          countSkip(out.skipped, kSkipTodo);
          break;
        case ICAL_VJOURNAL_COMPONENT:
          countSkip(out.skipped, kSkipJournal);
          break;
        case ICAL_VFREEBUSY_COMPONENT:
          countSkip(out.skipped, kSkipFreeBusy);
          break;
        default:
          countSkip(out.skipped, kSkipOther);
          break;
      }
    }

    std::set<std::string> series_seen;
    for (icalcomponent* ev : masters) {
      if (ctx.Done()) return fail(std::string(kTimeExceeded), std::string(kErrorMalformed));
      auto master = readMaster(r, ev);
      if (!master) {
        countSkip(out.skipped, kSkipNoStart);
        continue;
      }
      // Such an event gets a new id when its start or title changes, so the next import sees a
      // removal and an addition.
      const char* uid_text = icalcomponent_get_uid(ev);
      // Without a UID the event is still known again by its start and title.
      std::string uid = uid_text && *uid_text ? uid_text
                                              : "~" + occurrenceKey(master->start) + "~" +
                                                    textOf(ev, ICAL_SUMMARY_PROPERTY);
      if (cancelled(ev)) {
        countSkip(out.skipped, kSkipCancelled);
        continue;
      }
      if (!recurring(ev)) {
        if (!inWindow(master->start, master->length, window)) {
          countSkip(out.skipped, kSkipOutside);
          continue;
        }
        keep(eventId(key, uid, ""), eventAt(r, *master, master->start), master->sequence);
        continue;
      }
      series_seen.insert(uid);
      auto expanded = expand(ctx, r, *master, window);
      if (!expanded) return std::unexpected(expanded.error());
      if (expanded->too_many) countSkip(out.skipped, kSkipTooMany);
      // A series that hit a limit has its reason already and is not counted a second time as
      // outside.
      if (expanded->starts.empty() && !expanded->too_many) countSkip(out.skipped, kSkipOutside);
      auto found = overrides.find(uid);
      for (const Occurrence& at : expanded->starts) {
        std::string rid = occurrenceKey(at);
        // This also holds for a cancelled override: the master's instance is left out here and
        // nothing is kept below, which removes it.
        if (found != overrides.end() && found->second.count(rid)) continue;  // taken below
        keep(eventId(key, uid, rid), eventAt(r, *master, at), master->sequence);
      }
    }
    // Overrides replace the instance they name; a cancelled one removes it.
    for (auto& [uid, instances] : overrides) {
      for (auto& [rid, ev] : instances) {
        if (cancelled(ev)) {
          countSkip(out.skipped, kSkipCancelled);
          continue;
        }
        auto over = readMaster(r, ev);
        if (!over) {
          countSkip(out.skipped, kSkipNoStart);
          continue;
        }
        // The override's own time decides, so an instance moved into the window is taken even if
        // its original start lies outside. Its id still uses the original start, which keeps it
        // stable when the instance is moved again.
        if (!inWindow(over->start, over->length, window)) continue;
        // A RECURRENCE-ID of a series not in the file is an event of its own.
        keep(eventId(key, uid, series_seen.count(uid) ? rid : ""), eventAt(r, *over, over->start),
             over->sequence);
      }
    }
  }
  // Counted once per import, however many events the limit turned away.
  if (capped) countSkip(out.skipped, kSkipTooManyEvents);
  out.events.reserve(got.by_id.size());
  for (auto& [id, e] : got.by_id) out.events.push_back(std::move(e));
  return out;
}

// Gives, for example, "2 neu, 0 geändert, 1 entfernt, 3 übersprungen (3 abgesagt)"; the bracket is
// omitted when there are no reasons.
std::string summaryMessage(const ImportSummary& s) {
  std::string msg = fmt::format("{} neu, {} geändert, {} entfernt, {} übersprungen", s.added,
                                s.changed, s.removed, s.skipped);
  if (!s.reasons.empty()) {
    msg += " (";
    for (std::size_t i = 0; i < s.reasons.size(); ++i) {
      if (i) msg += ", ";
      msg += fmt::format("{} {}", s.reasons[i].second, s.reasons[i].first);
    }
    msg += ")";
  }
  return msg;
}

// Works in three passes: remove what the file no longer has, update what both have, add the rest.
// Events that are AIManaged or come from another source are neither removed nor changed.
ImportSummary applyImport(State& state, const std::string& key, const ParsedCalendar& parsed,
                          const ImportWindow& window, const std::string& now) {
  ImportSummary s;
  s.calendar = key;
  s.reasons = parsed.skipped;
  for (auto& [reason, n] : parsed.skipped) s.skipped += n;
  const std::string source = sourceOf(key);

  // Points into parsed.events, which stays unchanged for the whole call.
  std::unordered_map<std::string, const CalendarEvent*> incoming;
  for (const CalendarEvent& e : parsed.events) incoming[e.ID] = &e;
  std::unordered_map<std::string, bool> present;  // ids of this calendar already in the state

  // Events that began before the window are kept even if they are missing from the import, since
  // the parse leaves out what is over by then. An event whose start cannot be read counts as not
  // before the window and is removed when the import lacks it.
  auto before_window = [&](const CalendarEvent& e) {
    if (auto t = parseRFC3339(e.Start)) return t->instant < window.from;
    if (auto d = parseDate(e.Start))
      return date::sys_days(*d) < std::chrono::floor<date::days>(window.from);
    return false;
  };
  // The predicate may be asked more than once per event: it only decides, the count comes back.
  s.removed += static_cast<int>(state.Events.eraseIf([&](const CalendarEvent& e) {
    if (e.Source != source || e.AIManaged) return false;
    return !incoming.count(e.ID) && !before_window(e);
  }));
  for (CalendarEvent& e : state.Events) {
    if (e.Source != source || e.AIManaged) continue;
    auto in = incoming.find(e.ID);
    if (in == incoming.end()) continue;
    present[e.ID] = true;
    const CalendarEvent& want = *in->second;
    // An unchanged event keeps its UpdatedAt, so importing the same file twice reports no changes,
    // and the feed, which derives DTSTAMP and SEQUENCE from that stamp, stays the same.
    if (e.Title == want.Title && e.Start == want.Start && e.End == want.End &&
        e.AllDay == want.AllDay && e.Location == want.Location && e.Notes == want.Notes) {
      continue;
    }
    // Copied field by field so that the id, CreatedAt and whatever else the record holds survive
    // the update.
    e.Title = want.Title;
    e.Start = want.Start;
    e.End = want.End;
    e.AllDay = want.AllDay;
    e.Location = want.Location;
    e.Notes = want.Notes;
    e.UpdatedAt = now;
    ++s.changed;
  }
  for (const CalendarEvent& want : parsed.events) {
    if (present.count(want.ID)) continue;
    CalendarEvent e = want;
    e.Source = source;
    e.AIManaged = false;
    e.CreatedAt = now;
    e.UpdatedAt = now;
    state.Events.push_back(std::move(e));
    ++s.added;
  }
  // Comes last because the text is built from the finished counts.
  s.message = summaryMessage(s);
  return s;
}

}  // namespace orvane::calendar
