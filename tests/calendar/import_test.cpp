// The import on real files: the project's fixtures in the forms common exporters write, and the
// sample calendars that python3-icalendar ships, each with the window set around its dates.
#include "calendar/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane::calendar {
namespace {

// Binary mode hands the CRLF line ends to the parser unchanged. A file that can't be opened gives
// an empty string and no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Midnight in UTC, not in the household's zone.
SysTime day(int y, unsigned m, unsigned d) { return date::sys_days(date::year(y) / m / d); }

// A failed parse is recorded with EXPECT, since ASSERT can't be used in a function that returns a
// value. The caller then goes on with an empty calendar, so its own checks fail too instead of
// reading a missing result.
ParsedCalendar parse(const std::string& text, SysTime now, const std::string& key = "test") {
  auto parsed =
      parseCalendar(Context::Background(), text, key, "Europe/Berlin", ImportWindow::around(now));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : ParsedCalendar{};
}

// Compares the exact text, including the offset, and returns the first match or nullptr. The
// pointer leads into p.events, so it is valid only while that calendar lives and its list is
// unchanged.
const CalendarEvent* byStart(const ParsedCalendar& p, const std::string& start) {
  for (const auto& e : p.events) {
    if (e.Start == start) return &e;
  }
  return nullptr;
}

// The reason must match the importer's German text exactly. A reason that never occurred gives 0,
// and so does a misspelt one.
int skipped(const ParsedCalendar& p, const std::string& reason) {
  for (auto& [r, n] : p.skipped) {
    if (r == reason) return n;
  }
  return 0;
}

// The body must end with CRLF, or END:VCALENDAR would run on from its last line.
std::string calendarOf(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//DE\r\n" + body + "END:VCALENDAR\r\n";
}

// Outlook's form: a Windows zone name with no VTIMEZONE, a weekly series with an EXDATE, a moved
// instance, a cancelled one, a folded summary and a VTODO.
TEST(CalendarImport, OutlookSeriesWithWindowsZoneExceptionsAndOverrides) {
  auto p = parse(readFile(CALENDAR_FIXTURES "/outlook_windows_zone.ics"), day(2026, 12, 1));
  ASSERT_EQ(p.name, "Verein");
  // Ten Mondays, less the EXDATE of 28 December and the cancelled 18 January.
  EXPECT_EQ(p.events.size(), 8u);
  EXPECT_EQ(byStart(p, "2026-12-28T18:30:00+01:00"), nullptr);
  EXPECT_EQ(byStart(p, "2027-01-18T18:30:00+01:00"), nullptr);
  const CalendarEvent* first = byStart(p, "2026-12-07T18:30:00+01:00");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->End, "2026-12-07T20:00:00+01:00");
  EXPECT_EQ(first->Title, "Chorprobe im Gemeindehaus mit anschließendem gemütlichem Beisammensein");
  EXPECT_EQ(first->Location, "Gemeindehaus, Saal 2");
  EXPECT_EQ(first->Notes, "Noten mitbringen\nBitte pünktlich");
  EXPECT_FALSE(first->AllDay);
  // The moved instance stands at its new time under its own title. It is one of the eight events
  // counted above, so the original instance left in place beside it would make nine.
  const CalendarEvent* moved = byStart(p, "2027-01-11T19:00:00+01:00");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Title, "Chorprobe (verschoben)");
  EXPECT_EQ(skipped(p, "Aufgabe (VTODO)"), 1);
  // The excluded date and the cancelled instance are both gone from the events, but only the
  // cancelled one is counted under this reason.
  EXPECT_EQ(skipped(p, "abgesagt"), 1);
}

TEST(CalendarImport, AllDayHolidaysKeepTheirDatesAndAnInclusiveLastDay) {
  auto p = parse(readFile(CALENDAR_FIXTURES "/school_holidays.ics"), day(2026, 12, 1));
  // All-day events carry a plain date as Start, with no time or offset, so they are looked up by
  // the date alone.
  const CalendarEvent* ferien = byStart(p, "2026-12-23");
  ASSERT_NE(ferien, nullptr);
  EXPECT_TRUE(ferien->AllDay);
  EXPECT_EQ(ferien->End, "2027-01-06");  // DTEND 7 January is exclusive
  const CalendarEvent* neujahr = byStart(p, "2027-01-01");
  ASSERT_NE(neujahr, nullptr);
  EXPECT_EQ(neujahr->End, "");  // one day
  // Entries that are left out don't make the import fail; they are counted by reason.
  EXPECT_EQ(skipped(p, "außerhalb des Zeitraums"), 1);
  EXPECT_EQ(skipped(p, "ohne Beginn (DTSTART)"), 1);
}

// Times in other zones, in UTC and floating, across both daylight-saving changes.
TEST(CalendarImport, TimesAreConvertedToTheHouseholdZone) {
  struct Case {
    const char* name;
    const char* dtstart;
    const char* start;
  };
  // Each expected value goes through UTC. New York's 08:00 in January is 13:00 UTC and 14:00 in
  // Berlin; London's 08:00 in July is 07:00 UTC and 09:00 in Berlin; Tokyo's 17:00 is 08:00 UTC
  // and 09:00 in Berlin. With the vendor prefix, only the tail "Europe/London" names the zone.
  const Case cases[] = {
      {"utc in winter", "DTSTART:20270110T080000Z", "2027-01-10T09:00:00+01:00"},
      {"utc in summer", "DTSTART:20270710T080000Z", "2027-07-10T10:00:00+02:00"},
      {"floating is household time", "DTSTART:20270710T080000", "2027-07-10T08:00:00+02:00"},
      {"olson name without VTIMEZONE", "DTSTART;TZID=America/New_York:20270110T080000",
       "2027-01-10T14:00:00+01:00"},
      {"vendor prefix", "DTSTART;TZID=/mozilla.org/20050126_1/Europe/London:20270710T080000",
       "2027-07-10T09:00:00+02:00"},
      {"windows name", "DTSTART;TZID=Tokyo Standard Time:20270110T170000",
       "2027-01-10T09:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window has to reach the July cases as well: 400 days from 20 December 2026 end in
    // January 2028.
    auto p = parse(calendarOf(std::string("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:x\r\n") + c.dtstart +
                              "\r\nEND:VEVENT\r\n"),
                   day(2026, 12, 20));
    // Stops here on a wrong count, because events[0] is read next.
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].Start, c.start);
  }
}

TEST(CalendarImport, WeeklySeriesKeepsItsLocalTimeAcrossBothChanges) {
  auto p = parse(calendarOf("BEGIN:VEVENT\r\nUID:w\r\nSUMMARY:Training\r\n"
                            "DTSTART;TZID=Europe/Berlin:20270321T180000\r\n"
                            "DTEND;TZID=Europe/Berlin:20270321T193000\r\n"
                            "RRULE:FREQ=WEEKLY;UNTIL=20271107T230000Z\r\nEND:VEVENT\r\n"),
                 day(2027, 3, 1));
  // The series must repeat by local time. Steps of 168 hours would keep 17:00 UTC and put the
  // training at 19:00 from 28 March on.
  EXPECT_NE(byStart(p, "2027-03-21T18:00:00+01:00"), nullptr);
  EXPECT_NE(byStart(p, "2027-03-28T18:00:00+02:00"), nullptr);  // first Sunday of summer time
  EXPECT_NE(byStart(p, "2027-10-31T18:00:00+01:00"), nullptr);  // first Sunday of winter time
  const CalendarEvent* summer = byStart(p, "2027-03-28T18:00:00+02:00");
  ASSERT_NE(summer, nullptr);
  EXPECT_EQ(summer->End, "2027-03-28T19:30:00+02:00");
  // From 21 March to 7 November are 33 weeks, which makes 34 Sundays. UNTIL is midnight in Berlin
  // at the end of 7 November, so that evening's training still counts.
  EXPECT_EQ(p.events.size(), 34u);
}

TEST(CalendarImport, UnboundedRulesStopAtTheHorizonAndHugeRulesAreCapped) {
  // The rule starts in 2020 and has no end, so the window alone limits it on both sides. It closes
  // at the start of 5 February 2028, before that day's 08:00 UTC, which leaves the 4th as the last
  // morning.
  auto daily = parse(calendarOf("BEGIN:VEVENT\r\nUID:d\r\nSUMMARY:Tabletten\r\n"
                                "DTSTART:20200101T080000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"),
                     day(2027, 1, 1));
  // 2 December 2026 (30 days back) to 4 February 2028 (400 ahead): 430 mornings.
  EXPECT_EQ(daily.events.size(), 430u);
  EXPECT_NE(byStart(daily, "2026-12-02T09:00:00+01:00"), nullptr);
  EXPECT_NE(byStart(daily, "2028-02-04T09:00:00+01:00"), nullptr);

  auto secondly = parse(calendarOf("BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Sekunde\r\n"
                                   "DTSTART:20261220T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"
                                   "END:VEVENT\r\n"),
                        day(2027, 1, 1));
  // This series begins inside the window, so the cap on instances stops it. The instances up to
  // the cap are kept, and the series is counted as skipped once, not once for each instance
  // dropped.
  EXPECT_EQ(secondly.events.size(), kMaxInstancesPerSeries);
  EXPECT_EQ(skipped(secondly, "zu viele Wiederholungen"), 1);

  // Millions of steps before the window even starts: the expansion gives up.
  auto old_minutely = parse(calendarOf("BEGIN:VEVENT\r\nUID:m\r\nSUMMARY:Minute\r\n"
                                       "DTSTART:20150101T000000Z\r\nRRULE:FREQ=MINUTELY\r\n"
                                       "END:VEVENT\r\n"),
                            day(2027, 1, 1));
  // From 2015 to the start of the window there are more than six million minutes. No instance is
  // reached, so nothing is kept, and the series is reported under the same reason as a capped one.
  EXPECT_TRUE(old_minutely.events.empty());
  EXPECT_EQ(skipped(old_minutely, "zu viele Wiederholungen"), 1);
}

TEST(CalendarImport, MalformedInputIsRefusedWithAGermanMessage) {
  // The binary text is given its length of 10, because it contains zero bytes and would otherwise
  // end at the first one. The case without an end shows that a truncated file is refused whole,
  // not imported in part.
  const std::pair<const char*, std::string> cases[] = {
      {"not a calendar", "Hallo, dies ist ein Brief."},
      {"no end", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\n"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Calls the importer directly, since parse() would record the expected error as a test
    // failure.
    auto parsed = parseCalendar(Context::Background(), text, "k", "Europe/Berlin",
                                ImportWindow::around(day(2027, 1, 1)));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, kErrorMalformed);
    EXPECT_NE(parsed.error().message.find("iCalendar"), std::string::npos);
  }
}

// The sample files of python3-icalendar, written by other programs.
TEST(CalendarImport, SampleFilesOfOtherPrograms) {
  struct Case {
    const char* file;
    // The import window is built around this date. With today's date these old events would fall
    // outside it.
    SysTime now;
    std::size_t events;
    const char* start;  // of one event
    const char* title;
  };
  const Case cases[] = {
      {"timezoned.ics", day(2012, 2, 1), 1, "2012-02-13T10:00:00+01:00", "artsprint 2012"},
      {"america_new_york.ics", day(2014, 8, 1), 1, "2014-08-29T14:00:00+02:00",
       "an event with a custom tz name"},
      {"pacific_fiji.ics", day(2014, 8, 1), 1, "2014-08-28T22:00:00+02:00",
       "an event with a custom tz name"},
      // Weekly on Tuesdays 27 March to 3 July 2012, five of them excluded.
      {"recurrence.ics", day(2012, 3, 20), 10, "2012-03-27T10:00:00+02:00",
       "A Recurring event with multiple exdates, one per line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = readFile(std::string(ICALENDAR_SAMPLES) + "/" + c.file);
    // readFile() gives an empty string for a missing file, so this check tells an absent package
    // from a parser that fails.
    ASSERT_FALSE(text.empty()) << "python3-icalendar's sample files are missing";
    auto p = parse(text, c.now);
    // Only events that start in the same year as the expected one are counted, as the window spans
    // more than one year. For recurrence.ics, 27 March to 3 July are 15 Tuesdays, and less the
    // five excluded dates 10 remain.
    std::size_t in_year = 0;
    for (const auto& e : p.events)
      in_year += e.Start.starts_with(std::string(c.start).substr(0, 4));
    EXPECT_EQ(in_year, c.events);
    const CalendarEvent* e = byStart(p, c.start);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Title, c.title);
  }
}

// A 10 MB file is read whole, but keeps at most kMaxEventsPerFile events.
TEST(CalendarImport, AHugeFileIsCappedInEvents) {
  std::string body;
  // The size of the text ends the loop, not a number of events. At just under 300 bytes each, this
  // makes about 35,000 events, every one with its own UID so that none counts as a repeat of
  // another.
  for (int i = 0; body.size() < 10 * 1024 * 1024; ++i) {
    body +=
        "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
        "\r\nDTSTART:20270110T080000Z\r\nSUMMARY:Termin\r\nDESCRIPTION:" + std::string(200, 'x') +
        "\r\nEND:VEVENT\r\n";
  }
  auto p = parse(calendarOf(body), day(2027, 1, 1));
  EXPECT_EQ(p.events.size(), kMaxEventsPerFile);
  // The reason is counted once for the file, however many events were dropped.
  EXPECT_EQ(skipped(p, "zu viele Termine in der Datei"), 1);
}

TEST(CalendarImport, CalendarKeysAreShortAsciiNames) {
  // Umlauts and ß are spelled out, and runs of other characters become one hyphen, with none left
  // at the ends. The long name is cut at 24 characters, in the middle of "Kalendername". Names
  // with no usable character share the key "kalender", so different names can end up with the same
  // key.
  const std::pair<const char*, const char*> cases[] = {
      {"Müllabfuhr Straße", "muellabfuhr-strasse"},
      {"  Schule (Ferien) 2027!  ", "schule-ferien-2027"},
      {"", "kalender"},
      {"😀", "kalender"},
      {"Ein sehr langer Kalendername über alles", "ein-sehr-langer-kalender"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(calendarKey(name), key) << name;
}

class CalendarMerge : public ::testing::Test {
 protected:
  static constexpr const char* kV1 =
      "BEGIN:VEVENT\r\nUID:series\r\nSUMMARY:Müll\r\nDTSTART;VALUE=DATE:20270105\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=3\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:single\r\nSUMMARY:Fest\r\nDTSTART:20270110T150000Z\r\nEND:VEVENT\r\n";
  // The single event is gone, the series has a changed instance and a fourth week.
  static constexpr const char* kV2 =
      "BEGIN:VEVENT\r\nUID:series\r\nSUMMARY:Müll\r\nDTSTART;VALUE=DATE:20270105\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID;VALUE=DATE:20270112\r\n"
      "SUMMARY:Müll (Feiertag)\r\nDTSTART;VALUE=DATE:20270113\r\nEND:VEVENT\r\n";

  // Parses and merges under the same key and window. The result goes into the fixture's state, so
  // a second call in one test acts as a re-import over the first.
  ImportSummary import(const char* body) {
    ImportWindow w = ImportWindow::around(day(2027, 1, 1));
    auto p = parse(calendarOf(body), day(2027, 1, 1), "muell");
    return applyImport(state, "muell", p, w, "2027-01-01T10:00:00+01:00");
  }

  // Each test gets a new fixture and so begins with an empty state.
  State state;
};

TEST_F(CalendarMerge, ReimportChangesNothingAndANewerVersionUpdatesAddsAndRemoves) {
  // The household's event has no calendar source and lies on 12 January, the day of the second
  // instance of the series. A merge that matched by date alone would touch it.
  CalendarEvent own;
  own.ID = "event_1";
  own.Title = "Eigener Termin";
  own.Start = "2027-01-12";
  state.Events.push_back(own);
  ImportSummary first = import(kV1);
  // Three weekly dates, 5, 12 and 19 January, and the single event.
  EXPECT_EQ(first.added, 4);
  EXPECT_EQ(first.message, "4 neu, 0 geändert, 0 entfernt, 0 übersprungen");
  State after_first = state;

  ImportSummary again = import(kV1);
  EXPECT_EQ(again.message, "0 neu, 0 geändert, 0 entfernt, 0 übersprungen");
  // The counts alone would not show a change to the stored events, so the whole list is compared
  // with the copy.
  EXPECT_EQ(state.Events, after_first.Events);

  ImportSummary second = import(kV2);
  // Added is the fourth week, 26 January. Changed is the instance of the 12th, now on the 13th,
  // and removed is "Fest", which the newer file no longer has.
  EXPECT_EQ(second.added, 1);
  EXPECT_EQ(second.changed, 1);
  EXPECT_EQ(second.removed, 1);
  // The changed instance kept its id and creation time.
  std::string moved_id;
  for (const auto& e : after_first.Events) {
    // The id is looked up in the copy, because in the current state the instance has already moved
    // to the 13th. The household's event has the same date and must be passed over.
    if (e.Start == "2027-01-12") moved_id = e.ID == "event_1" ? moved_id : e.ID;
  }
  bool found = false;
  for (const auto& e : state.Events) {
    EXPECT_EQ(e.Title == "Fest", false);
    if (e.ID == moved_id) {
      found = true;
      EXPECT_EQ(e.Start, "2027-01-13");
      EXPECT_EQ(e.Title, "Müll (Feiertag)");
      EXPECT_EQ(e.Source, "ics:muell");
      EXPECT_FALSE(e.AIManaged);
    }
  }
  // Without this the checks inside the loop would pass unrun if the instance had been given a new
  // id.
  EXPECT_TRUE(found);
  EXPECT_EQ(state.Events.front(), own);  // the household's own event is never touched
}

TEST_F(CalendarMerge, AnotherCalendarKeyLeavesThisCalendarAlone) {
  import(kV1);
  ImportWindow w = ImportWindow::around(day(2027, 1, 1));
  auto other = parse(calendarOf(kV2), day(2027, 1, 1), "schule");
  ImportSummary s = applyImport(state, "schule", other, w, "2027-01-01T10:00:00+01:00");
  EXPECT_EQ(s.removed, 0);
  // Four events under each key. The second file lacks "Fest", yet the first calendar's copy stays,
  // because only events of the imported key may be removed.
  EXPECT_EQ(state.Events.size(), 8u);
}

}  // namespace
}  // namespace orvane::calendar
