/*
 * Runs the calendar tools through JSON calls as a caller would, then checks both the reply and the
 * stored state. Tests either create events through the tool or seed them directly when they need
 * fixed ids, odd start texts or reminders. The fixture's today is Wednesday 26 March 2025 in a
 * zone at +01:00 that moves to +02:00 on 30 March, and the expected dates depend on that. Starts
 * may be full time stamps, bare dates or unreadable text, and creating, updating and listing treat
 * these differently.
 */
#include <gtest/gtest.h>

#include "records.h"
#include "tool_fixture.h"
#include "tools/operations.h"

namespace orvane {
namespace {

using testing::event;
using testing::kSeededAt;
using testing::parseJSON;

class CalendarToolsTest : public testing::ToolTest {
 protected:
  // "Zahnarzt" tomorrow (Thursday 27 March) at the given time.
  json::Value createZahnarzt(const char* time) {
    // The time is pasted between the quotes without escaping, so pass plain text such as "10:00".
    return runJSON(
        "calendar_create",
        std::string(R"({"title":"Zahnarzt","when":{"kind":"relative","offset_days":1,)") +
            R"("time":")" + time + R"("}})");
  }
};

// Repeating a create is not an error: it succeeds, returns the first event and adds a warning.
// "mutated" is missing from that reply, which lets a caller tell that nothing new was stored.
TEST_F(CalendarToolsTest, CreateStoresOneEventAndAnswersTheDuplicateWithTheFirst) {
  auto first = createZahnarzt("10:00");
  ASSERT_EQ(first["success"], true) << first;
  expectCreated(first, "event", "event_tool");
  // This refers into the first reply, which therefore has to stay unchanged until the last
  // comparison.
  const auto& e = first["data"];
  EXPECT_EQ(e["start"], "2025-03-27T10:00:00+01:00");
  EXPECT_FALSE(e.contains("end"));
  EXPECT_EQ(e["allDay"], false);
  EXPECT_EQ(e["aiManaged"], true);

  auto again = createZahnarzt("10:00");
  EXPECT_EQ(again["success"], true);
  EXPECT_EQ(again["warnings"], parseJSON(R"(["ALREADY_EXISTS"])"));
  EXPECT_FALSE(again.contains("mutated"));
  EXPECT_EQ(again["data"], e);
  EXPECT_EQ(again["entity"]["id"], e["id"]);

  auto stored = onDisk().Events;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, e["id"]);
}

// The window reaches five minutes both ways from the stored 10:00. The calls for 10:05 and 09:55
// store nothing, so 10:06 is still measured against 10:00, six minutes away, and is created. Three
// events remain: 10:00, 10:06 and the other title.
TEST_F(CalendarToolsTest, DuplicateWindowIsFiveMinutesInclusive) {
  ASSERT_EQ(createZahnarzt("10:00")["mutated"], true);
  EXPECT_TRUE(createZahnarzt("10:05").contains("warnings"));
  EXPECT_TRUE(createZahnarzt("09:55").contains("warnings"));
  EXPECT_EQ(createZahnarzt("10:06")["mutated"], true);
  auto other =
      runJSON("calendar_create", R"({"title":"Elternabend",)"
                                 R"("when":{"kind":"relative","offset_days":1,"time":"10:00"}})");
  EXPECT_EQ(other["mutated"], true);
  EXPECT_EQ(store_->Snapshot()->Events.size(), 3u);
}

// Starts are compared as instants, with the same tolerance: 09:03Z is 10:03 at +01:00, three
// minutes from 10:00. Word order in a title does not matter, but an extra meaningful word such as
// "Kontrolle" makes it another event. If a start cannot be read, the two texts must be equal.
TEST_F(CalendarToolsTest, EquivalenceByTitleAndStart) {
  struct Case {
    const char* name;
    const char* existingTitle;
    const char* existingStart;
    const char* newTitle;
    const char* newStart;
    bool same;
  };
  const Case cases[] = {
      {"same instant in another offset", "Zahnarzt", "2025-03-27T09:03:00Z", "Zahnarzt",
       "2025-03-27T10:00:00+01:00", true},
      {"similar title", "Zahnarzt Termin", "2025-03-27T10:00:00+01:00", "Termin Zahnarzt",
       "2025-03-27T10:00:00+01:00", true},
      {"different title", "Zahnarzt", "2025-03-27T10:00:00+01:00", "Zahnarzt Kontrolle",
       "2025-03-27T10:00:00+01:00", false},
      {"date-only start is midnight", "Geburtstag", "2025-03-27", "Geburtstag",
       "2025-03-27T00:04:00+01:00", true},
      {"unreadable starts, same text", "Zahnarzt", "bald", "Zahnarzt", "bald", true},
      {"unreadable start, other text", "Zahnarzt", "bald", "Zahnarzt", "2025-03-27T10:00:00+01:00",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, without the store. The zone is needed to place a bare date at local
    // midnight, which puts 00:04 four minutes away.
    EXPECT_EQ(eventEquivalent(zone_, event("a", c.existingTitle, c.existingStart),
                              event("b", c.newTitle, c.newStart)),
              c.same);
  }
}

// The end is the start plus the duration, and an all-day event ignores both the given time and the
// duration. The titles all differ, so the duplicate check does not interfere.
TEST_F(CalendarToolsTest, CreateWithDurationOrAllDay) {
  auto timed = runJSON("calendar_create", R"({"title":"Kino","duration_minutes":90,)"
                                          R"("when":{"kind":"relative","time":"18:00"},)"
                                          R"("location":" Zentrum ","notes":" Karten "})");
  EXPECT_EQ(timed["data"]["end"], "2025-03-26T19:30:00+01:00");
  EXPECT_EQ(timed["data"]["location"], "Zentrum");
  EXPECT_EQ(timed["data"]["notes"], "Karten");

  auto allDay =
      runJSON("calendar_create", R"({"title":"Ausflug","duration_minutes":90,)"
                                 R"("when":{"kind":"relative","time":"18:00","all_day":true}})");
  EXPECT_EQ(allDay["data"]["start"], "2025-03-26T00:00:00+01:00");
  EXPECT_EQ(allDay["data"]["allDay"], true);
  EXPECT_FALSE(allDay["data"].contains("end"));

  // The end is written in the offset that holds when it falls: after the clocks went forward.
  auto night = runJSON("calendar_create",
                       R"({"title":"Nachtschicht","duration_minutes":120,)"
                       R"("when":{"kind":"absolute","date":"2025-03-30","time":"01:30"}})");
  // 01:30 at +01:00 plus 120 real minutes is 03:30 at +01:00, which reads 04:30 once the offset is
  // +02:00. Adding to the wall clock would wrongly give 03:30.
  EXPECT_EQ(night["data"]["start"], "2025-03-30T01:30:00+01:00");
  EXPECT_EQ(night["data"]["end"], "2025-03-30T04:30:00+02:00");

  // Beyond the declared maximum is still used.
  auto longOne = runJSON("calendar_create",
                         R"({"title":"Urlaub","duration_minutes":5000,)"
                         R"("when":{"kind":"absolute","date":"2025-07-01","time":"08:00"}})");
  // 5000 minutes are 3 days, 11 hours and 20 minutes, so 08:00 on 1 July ends at 19:20 on 4 July.
  EXPECT_EQ(longOne["data"]["end"], "2025-07-04T19:20:00+02:00");
}

// A field of the wrong type yields the general message about title and when, even if the duration
// is at fault, as with 90.5. A missing "when" gets further and fails as an unknown kind, with
// INVALID_TIME. A long duration is accepted up to a point, but 9000000000000 minutes, some 17
// million years, is refused.
TEST_F(CalendarToolsTest, CreateRefusesMalformedArguments) {
  const char* kMissing = "title und when sind erforderlich";
  expectErrors(
      "calendar_create",
      {
          {R"({"title":"Kino","duration_minutes":90.5,"when":{"kind":"relative"}})",
           "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"  ","when":{"kind":"relative"}})", "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"Kino","when":"morgen"})", "INVALID_ARGUMENTS", kMissing},
          {R"({"title":"Kino"})", "INVALID_TIME", "kind muss absolute, relative oder weekday sein"},
          {R"({"title":"Kino","when":{"kind":"relative","time":"25:00"}})", "INVALID_TIME",
           "time ungültig"},
          {R"({"title":"Kino","duration_minutes":9000000000000,"when":{"kind":"relative","time":"10:00"}})",
           "INVALID_ARGUMENTS", "duration_minutes zu groß"},
      });
  // A refused call must leave nothing behind.
  EXPECT_TRUE(store_->Snapshot()->Events.empty());
}

// The arguments are valid, so the error can come only from the failed save.
TEST_F(CalendarToolsTest, FailedSaveIsReported) {
  breakSaving();
  expectStoreError(createZahnarzt("10:00"));
}

TEST_F(CalendarToolsTest, UpdateChangesOnlyWhatIsGiven) {
  // The first event has an end and a location so that kept, replaced and cleared fields can be
  // told apart. The second has a bare date.
  seed([&](State& s) {
    auto e = event("event_1", "Zahnarzt", "2025-03-27T10:00:00+01:00");
    e.End = "2025-03-27T11:00:00+01:00";
    e.Location = "Praxis";
    s.Events.push_back(e);
    s.Events.push_back(event("event_2", "Geburtstag", "2025-04-02"));
  });

  // A duration alone recomputes the end from the stored start; blank texts change nothing.
  auto r =
      runJSON("calendar_update",
              R"({"id":"event_1","duration_minutes":30,"title":" ","notes":"Karte mitnehmen"})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"]["title"], "Zahnarzt");
  EXPECT_EQ(r["data"]["location"], "Praxis");
  EXPECT_EQ(r["data"]["notes"], "Karte mitnehmen");
  EXPECT_EQ(r["data"]["end"], "2025-03-27T10:30:00+01:00");
  // An update must keep the original creation time.
  EXPECT_EQ(r["data"]["createdAt"], kSeededAt);
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"event","id":"event_1"})"));

  // A new time without a duration drops the end.
  r = runJSON("calendar_update",
              R"({"id":"event_1","when":{"kind":"weekday","weekday":"freitag","time":"08:00"}})");
  // Friday is resolved from today, Wednesday the 26th, and so falls on the 28th.
  EXPECT_EQ(r["data"]["start"], "2025-03-28T08:00:00+01:00");
  EXPECT_FALSE(r["data"].contains("end"));
  auto stored = onDisk().Events;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Start, "2025-03-28T08:00:00+01:00");
  // A cleared end is an empty string in the record and a missing key in the reply.
  EXPECT_EQ(stored[0].End, "");

  // A date-only start has no clock time to count a duration from.
  r = runJSON("calendar_update", R"({"id":"event_2","duration_minutes":60})");
  // The duration is passed over without failing the call.
  EXPECT_EQ(r["success"], true);
  EXPECT_FALSE(r["data"].contains("end"));
}

// A blank id counts as missing, while ids are otherwise matched exactly: "EVENT_1" does not find
// "event_1". An update refuses a day in the past.
TEST_F(CalendarToolsTest, UpdateAndDeleteErrors) {
  seed([&](State& s) { s.Events.push_back(event("event_1", "Zahnarzt", "2025-03-27")); });
  expectErrors("calendar_update",
               {
                   {R"({"title":"x"})", "INVALID_ARGUMENTS", "id fehlt"},
                   {R"({"id":"event_9"})", "NOT_FOUND", "Kalendertermin nicht gefunden"},
                   {R"({"id":"event_1","when":{"kind":"relative","offset_days":-2}})",
                    "INVALID_TIME", "offset_days darf nicht negativ sein"},
                   {R"({"id":"event_1","when":"morgen"})", "INVALID_ARGUMENTS", ""},
               });
  expectErrors("calendar_delete",
               {
                   {R"({"id":" "})", "INVALID_ARGUMENTS", "id fehlt"},
                   {R"({"id":"EVENT_1"})", "NOT_FOUND", "Kalendertermin nicht gefunden"},
               });
  // The failed updates and deletes have left the event in place with its start untouched.
  EXPECT_EQ(store_->Snapshot()->Events[0].Start, "2025-03-27");
}

// The day filter converts a time stamp to local time first, so the date written in the text may
// not be the day it matches. A bare date belongs to its own day, and an unreadable start matches
// no day but still appears in the unfiltered list.
TEST_F(CalendarToolsTest, ListFiltersByDayInTheHouseholdZone) {
  seed([&](State& s) {
    s.Events.push_back(event("late", "Abflug", "2025-03-27T23:30:00Z"));      // 28th, 00:30 here
    s.Events.push_back(event("west", "Anruf", "2025-03-26T23:30:00-01:00"));  // 27th, 01:30
    s.Events.push_back(event("bad", "Irgendwann", "demnächst"));
    s.Events.push_back(event("day", "Geburtstag Oma", "2025-03-27"));
    s.Events.push_back(event("morning", "Zahnarzt", "2025-03-27T08:00:00+01:00"));
  });
  // The order follows the start text, not the instant: "2025-03-26T23:30:00-01:00" sorts before
  // "2025-03-27" although it falls at 01:30 local time, after that midnight.
  EXPECT_EQ(listIDs("calendar_list", R"({"when":{"kind":"relative","offset_days":1}})"),
            (std::vector<std::string>{"west", "day", "morning"}));
  EXPECT_EQ(listIDs("calendar_list", R"({"when":{"kind":"weekday","weekday":"freitag"}})"),
            (std::vector<std::string>{"late"}));

  // Without a filter: every event, ordered by the start text, up to the limit.
  EXPECT_EQ(listIDs("calendar_list"),
            (std::vector<std::string>{"west", "day", "morning", "late", "bad"}));
  // A limit of 0 is raised to 1 and does not mean "no results" or "no limit".
  EXPECT_EQ(listIDs("calendar_list", R"({"limit":0})"), (std::vector<std::string>{"west"}));
  EXPECT_EQ(listIDs("calendar_list", R"({"query":"zahnarzt"})"),
            (std::vector<std::string>{"morning"}));
  // No match is an ordinary empty list, not an error.
  EXPECT_EQ(runJSON("calendar_list", R"({"query":"Steuerberater"})")["data"], json::Value::array());

  // An unknown weekday text such as "Mo" is a time error, whereas a "when" that is not an object
  // is an argument error.
  EXPECT_EQ(
      runJSON("calendar_list", R"({"when":{"kind":"weekday","weekday":"Mo"}})")["error"]["code"],
      "INVALID_TIME");
  EXPECT_EQ(runJSON("calendar_list", R"({"when":[1]})")["error"]["code"], "INVALID_ARGUMENTS");
}

// A reminder goes with the event when both the linked type and the linked id match. "r3" carries
// the right id but belongs to a task, and "r4" is linked to nothing, so both stay.
TEST_F(CalendarToolsTest, DeleteRemovesTheLinkedRemindersOnly) {
  seed([&](State& s) {
    s.Events.push_back(event("event_1", "Zahnarzt", "2025-03-27T10:00:00+01:00"));
    s.Events.push_back(event("event_2", "Kino", "2025-03-28T20:00:00+01:00"));
    // Title and time are the same for all reminders, since only the link decides what is deleted.
    auto rem = [](std::string id, std::string type, std::string linked) {
      Reminder r;
      r.ID = std::move(id);
      r.Title = "Erinnerung";
      r.At = "2025-03-27T08:00:00+01:00";
      r.LinkedType = std::move(type);
      r.LinkedID = std::move(linked);
      return r;
    };
    s.Reminders = {rem("r1", "event", "event_1"), rem("r2", "event", "event_2"),
                   rem("r3", "task", "event_1"), rem("r4", "", "")};
  });
  auto r = runJSON("calendar_delete", R"({"id":"event_1"})");
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["mutated"], true);
  // The reply carries the removed event, so a caller can still name it after it is gone from the
  // store.
  EXPECT_EQ(r["data"]["deleted"]["title"], "Zahnarzt");
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"event","id":"event_1"})"));
  auto s = onDisk();
  ASSERT_EQ(s.Events.size(), 1u);
  EXPECT_EQ(s.Events[0].ID, "event_2");
  std::vector<std::string> left;
  for (const auto& rem : s.Reminders) left.push_back(rem.ID);
  // The remaining reminders keep their order.
  EXPECT_EQ(left, (std::vector<std::string>{"r2", "r3", "r4"}));
}

}  // namespace
}  // namespace orvane
