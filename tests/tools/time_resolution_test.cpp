/*
 * Feeds JSON time expressions through getTemporal and resolveWhen and compares the resulting
 * instant, its all-day flag or the German error text with a table of expectations. Each expression
 * is decoded first and resolved afterwards against an explicit zone and an explicit "now", so the
 * results do not depend on the machine's clock or time zone. Successful results are compared as
 * text formatted in the same zone, which checks the UTC offset as well as the wall time. The
 * weekday names that expressions may use are also tested on their own through parseWeekday.
 */
#include "tools/time_resolution.h"

#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "tools/tool_result.h"

namespace orvane {
namespace {

using testing::berlinWednesday;
using testing::parseJSON;

// loadZone must know Europe/Berlin, because its result is dereferenced directly.
Zone berlin() { return *loadZone("Europe/Berlin"); }

// Wraps the text as the member "when", since getTemporal looks an argument up by name in an
// object. Only a decoding error is reported here: an unknown kind such as "tomorrow" must get
// through, so that resolveWhen is what rejects it.
temporalExpr decode(const std::string& text) {
  auto arg = getTemporal(parseJSON(R"({"when":)" + text + "}"), "when");
  EXPECT_FALSE(arg.error) << text;
  return arg.value;
}

// "Now" is Wednesday 26 March 2025, 10:00 in Berlin; clocks go forward on Sunday 30 March and
// back on Sunday 26 October.
TEST(ResolveWhen, ResolvesSymbolicTimesInTheHouseholdZone) {
  struct Case {
    const char* when;
    const char* want;  // RFC 3339, or the error text
    // Compared only for rows that succeed. Error rows spell out false merely to reach the next
    // member.
    bool allDay = false;
    bool fails = false;
  };
  // Offsets count from the Wednesday of "now", and a missing offset counts as 0. Without a time
  // the result is midnight and all day, and all_day wins over a given time. force_next moves on a
  // week only if today is the named day: Wednesday gives 2 April, while Tuesday stays at the
  // coming 1 April. 02:30 on 26 October occurs twice, and the earlier one, at +02:00, is expected.
  const Case cases[] = {
      {R"({"kind":"relative","offset_days":0})", "2025-03-26T00:00:00+01:00", true},
      {R"({"kind":"relative"})", "2025-03-26T00:00:00+01:00", true},
      {R"({"kind":" Relative ","offset_days":1})", "2025-03-27T00:00:00+01:00", true},
      {R"({"kind":"relative","offset_days":1,"time":"18:30"})", "2025-03-27T18:30:00+01:00"},
      {R"({"kind":"relative","offset_days":1,"time":"18:30","all_day":true})",
       "2025-03-27T00:00:00+01:00", true},
      {R"({"kind":"relative","offset_days":1,"time":" 9:5 "})", "2025-03-27T09:05:00+01:00"},
      // Calendar days across the change to summer time: still midnight, now at +02:00.
      {R"({"kind":"relative","offset_days":5})", "2025-03-31T00:00:00+02:00", true},
      {R"({"kind":"relative","offset_days":4,"time":"23:00"})", "2025-03-30T23:00:00+02:00"},
      // 02:30 does not exist on that night; the clocks' jump carries it to 03:30.
      {R"({"kind":"relative","offset_days":4,"time":"02:30"})", "2025-03-30T03:30:00+02:00"},
      {R"({"kind":"relative","offset_days":4000})", "2036-03-08T00:00:00+01:00", true},
      {R"({"kind":"absolute","date":"2025-10-26","time":"02:30"})", "2025-10-26T02:30:00+02:00"},
      {R"({"kind":"absolute","date":" 2025-12-24 "})", "2025-12-24T00:00:00+01:00", true},
      {R"({"kind":"absolute","date":"2400-02-29","time":"12:00"})", "2400-02-29T12:00:00+01:00"},
      {R"({"kind":"weekday","weekday":"Mittwoch"})", "2025-03-26T00:00:00+01:00", true},
      {R"({"kind":"weekday","weekday":"wednesday","force_next":true})", "2025-04-02T00:00:00+02:00",
       true},
      {R"({"kind":"weekday","weekday":"Montag","time":"08:15"})", "2025-03-31T08:15:00+02:00"},
      {R"({"kind":"weekday","weekday":"dienstag","force_next":true})", "2025-04-01T00:00:00+02:00",
       true},
      {R"({"kind":"WEEKDAY","weekday":" Sonntag "})", "2025-03-30T00:00:00+01:00", true},

      {R"({"kind":"absolute"})", "date fehlt", false, true},
      {R"({"kind":"absolute","date":"  "})", "date fehlt", false, true},
      {R"({"kind":"absolute","date":"2025-02-30"})", "date muss YYYY-MM-DD sein", false, true},
      {R"({"kind":"absolute","date":"2025-3-05"})", "date muss YYYY-MM-DD sein", false, true},
      {R"({"kind":"absolute","date":"26.03.2025"})", "date muss YYYY-MM-DD sein", false, true},
      {R"({"kind":"relative","offset_days":-1})", "offset_days darf nicht negativ sein", false,
       true},
      {R"({"kind":"relative","offset_days":9000000000})", "offset_days zu groß", false, true},
      {R"({"kind":"weekday","weekday":"Mo"})", "weekday ungültig", false, true},
      {R"({"kind":"weekday","weekday":"sonnabend"})", "weekday ungültig", false, true},
      {R"({"kind":"weekday"})", "weekday ungültig", false, true},
      {R"({"offset_days":1})", "kind muss absolute, relative oder weekday sein", false, true},
      {R"({"kind":"tomorrow"})", "kind muss absolute, relative oder weekday sein", false, true},
      {R"({"kind":"relative","time":"18:30:00"})", "time muss HH:MM sein", false, true},
      {R"({"kind":"relative","time":"1830"})", "time muss HH:MM sein", false, true},
      {R"({"kind":"relative","time":"24:00"})", "time ungültig", false, true},
      {R"({"kind":"relative","time":"-1:30"})", "time ungültig", false, true},
      {R"({"kind":"relative","time":"12:60"})", "time ungültig", false, true},
      {R"({"kind":"relative","time":"18 :30"})", "time ungültig", false, true},
      {R"({"kind":"relative","time":"18:"})", "time ungültig", false, true},
      {R"({"kind":"relative","time":"ab:cd"})", "time ungültig", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto got = resolveWhen(decode(c.when), berlin(), berlinWednesday());
    // An error row ends here, because there is no resolved time to read below.
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(formatZoned(got->at, berlin()), c.want);
    EXPECT_EQ(got->allDay, c.allDay);
  }
}

TEST(ResolveWhen, TodayIsTheDateInTheZoneNotInUTC) {
  // 23:30 UTC on Wednesday is already Thursday in Berlin.
  auto late = Clock::TimePoint(std::chrono::seconds(1743031800));  // 2025-03-26T23:30:00Z
  auto got = resolveWhen(decode(R"({"kind":"relative"})"), berlin(), late);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(formatZoned(got->at, berlin()), "2025-03-27T00:00:00+01:00");
  // The same instant in UTC still falls on 26 March, so the date must come from the zone passed
  // in.
  auto utc = resolveWhen(decode(R"({"kind":"relative"})"), *loadZone("UTC"), late);
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(formatZoned(utc->at, *loadZone("UTC")), "2025-03-26T00:00:00Z");
}

// Numbers run from Sunday as 0 to Saturday as 6, and an empty optional means not recognised. Case
// and surrounding blanks do not matter, but the whole name must match: "Mo" is too short and
// "montags" has a letter too many.
TEST(ParseWeekday, KnowsEnglishAndGermanNamesOnly) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"sunday", 0},   {"Sonntag", 0},    {"MONTAG", 1},  {" monday ", 1}, {"Dienstag", 2},
      {"mittwoch", 3}, {"Donnerstag", 4}, {"freitag", 5}, {"Samstag", 6},  {"saturday", 6},
      {"Mo", {}},      {"sonnabend", {}}, {"", {}},       {"montags", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseWeekday(text), want);
  }
}

}  // namespace
}  // namespace orvane
