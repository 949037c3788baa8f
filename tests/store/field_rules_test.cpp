/*
 * Pins the rules for single record fields and for merging a record into a State, with literal
 * inputs and no store or file behind them. Text goes through the validators and normalisers first,
 * then event times are sorted and parsed in a named zone, so the process's own zone plays no part.
 * The upsert tests work on a bare State and check which stored values survive a replacement. The
 * last test fixes the JSON text of a reminder, where an empty fired mark leaves no key.
 */
#include "store/field_rules.h"

#include <gtest/gtest.h>

#include "core/json.h"

// The records below are built with designated initializers that leave the other members to
// their defaults; GCC 12 warns about each of them (a false positive, fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {
namespace {

TEST(FieldRules, Rfc3339AndDates) {
  // Outer spaces are tolerated, but the T and Z must be upper case, the offset needs its colon and
  // hour 24 is refused. Days are checked against the calendar: 2024-02-29 passes as a leap day,
  // while 30 February fails even inside a full timestamp.
  struct Case {
    const char* v;
    bool rfc, date;
  } cases[] = {
      {"2025-03-14T09:05:00+01:00", true, false},
      {"2025-03-14T09:05:00.123456789Z", true, false},
      {" 2025-03-14T09:05:00Z ", true, false},
      {"2025-03-14t09:05:00Z", false, false},
      {"2025-03-14T09:05:00z", false, false},
      {"2025-03-14 09:05:00Z", false, false},
      {"2025-03-14T09:05:00", false, false},
      {"2025-02-30T09:05:00Z", false, false},
      {"2025-03-14T24:00:00Z", false, false},
      {"2025-03-14T09:05:00+0100", false, false},
      {"2025-03-14", false, true},
      {"2024-02-29", false, true},
      {"2025-02-29", false, true && false},
      {"2025-3-14", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(validRFC3339(c.v), c.rfc);
    EXPECT_EQ(validDate(c.v), c.date);
    // The combined check accepts exactly what either single check accepts, so empty text fails it
    // too.
    EXPECT_EQ(validTimeOrDate(c.v), c.rfc || c.date);
  }
}

TEST(FieldRules, Normalisers) {
  EXPECT_EQ(normalizePriority(" Low "), "low");
  EXPECT_EQ(normalizePriority("HIGH"), "high");
  // Only the English words are known here: the German one is not translated and falls back to the
  // default, just as empty text does.
  EXPECT_EQ(normalizePriority("hoch"), "normal");
  EXPECT_EQ(normalizePriority(""), "normal");
  EXPECT_EQ(normalizeColumn("Doing "), "doing");
  EXPECT_EQ(normalizeColumn("backlog"), "inbox");
  // Meals do accept German names, also with ue for ü, and capital umlauts are folded, which plain
  // ASCII lowering would miss. Unknown or empty text becomes dinner.
  struct Meal {
    const char* in;
    const char* out;
  } meals[] = {{"FRÜHSTÜCK", "breakfast"}, {"Fruehstueck", "breakfast"},
               {"MITTAGESSEN", "lunch"},   {"mittag", "lunch"},
               {"Snack", "snack"},         {"abendessen", "dinner"},
               {"brunch", "dinner"},       {"", "dinner"}};
  for (const auto& m : meals) {
    SCOPED_TRACE(m.in);
    EXPECT_EQ(normalizeMeal(m.in), m.out);
  }
  // Runs of spaces and tabs shrink to one space and the ends are trimmed, so titles that differ
  // only in spacing or case come out equal.
  EXPECT_EQ(normalizeTask("  Müll   Rausbringen\tJETZT "), "müll rausbringen jetzt");
}

TEST(FieldRules, FingerprintIsTruncatedSha256) {
  // sha256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de");
  // Empty input is hashed like any other, giving the same 24 hex digits, which are 12 of the
  // digest's 32 bytes.
  EXPECT_EQ(fingerprint("").size(), 24u);
}

TEST(FieldRules, SortedEventsByStartTextWithoutTouchingTheInput) {
  // Plain text order puts the bare date first, because it is a prefix of the timestamp on the same
  // day. An all-day event therefore precedes the timed ones of its day.
  std::vector<CalendarEvent> in = {{.ID = "b", .Start = "2025-05-02T08:00:00+02:00"},
                                   {.ID = "c", .Start = "2025-05-01T09:00:00+02:00"},
                                   {.ID = "a", .Start = "2025-05-01"}};
  auto out = sortedEvents(in);
  EXPECT_EQ(out[0].ID, "a");
  EXPECT_EQ(out[1].ID, "c");
  EXPECT_EQ(out[2].ID, "b");
  EXPECT_EQ(in[0].ID, "b");
}

TEST(FieldRules, ParseEventTimeReadsInstantsAndDatesInTheZone) {
  Zone berlin = date::locate_zone("Europe/Berlin");
  auto t = parseEventTime(berlin, CalendarEvent{.Start = "2025-07-01T10:00:00Z"});
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t, berlin), "2025-07-01T12:00:00+02:00");
  // A bare date means midnight in the given zone. The clocks go forward later that same night, so
  // midnight still has the winter offset +01:00.
  auto d = parseEventTime(berlin, CalendarEvent{.Start = "2025-03-30"});
  ASSERT_TRUE(d);
  EXPECT_EQ(formatRFC3339(*d, berlin), "2025-03-30T00:00:00+01:00");
  EXPECT_FALSE(parseEventTime(berlin, CalendarEvent{.Start = "morgen"}));
}

TEST(FieldRules, UpsertReplacesFirstMatchKeepingCreatedAtOrAppends) {
  State s;
  upsertEvent(s, CalendarEvent{.ID = "e1", .Title = "alt", .CreatedAt = "2025-01-01T00:00:00Z"});
  upsertEvent(s, CalendarEvent{.ID = "e2", .Title = "zwei"});
  // The replacement takes the old record's place at index 0 and carries no CreatedAt, so the
  // stored one has to be kept.
  upsertEvent(s, CalendarEvent{.ID = "e1", .Title = "neu"});
  ASSERT_EQ(s.Events.size(), 2u);
  EXPECT_EQ(s.Events[0].Title, "neu");
  EXPECT_EQ(s.Events[0].CreatedAt, "2025-01-01T00:00:00Z");
  upsertKanban(s, KanbanCard{.ID = "E1"});  // ids compare exactly
  EXPECT_EQ(s.Kanban.size(), 1u);
}

TEST(FieldRules, ReplacedReminderKeepsItsFiredMarkUntilItIsDueAgain) {
  const std::string fired = "2026-03-10T08:00:05+01:00";
  struct Case {
    std::string name;
    Reminder sent;
    std::string want;
  };
  // The mark belongs to the instant, not to its spelling: 07:00Z equals 08:00+01:00 and keeps it,
  // even when the sender left it out. Moving the time to 08:10 clears it although the sender
  // passed it along; otherwise the reminder would count as fired and stay silent at 08:10.
  const std::vector<Case> cases = {
      {"notes edited by a writer that does not know the mark",
       {.ID = "r", .At = "2026-03-10T08:00:00+01:00", .Notes = "neu"},
       fired},
      {"the same instant written in UTC", {.ID = "r", .At = "2026-03-10T07:00:00Z"}, fired},
      {"ticked", {.ID = "r", .At = "2026-03-10T08:00:00+01:00", .Done = true}, fired},
      {"moved, the old mark sent along",
       {.ID = "r", .At = "2026-03-10T08:10:00+01:00", .NotifiedAt = fired},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.Reminders = {Reminder{.ID = "r", .At = "2026-03-10T08:00:00+01:00", .NotifiedAt = fired}};
    upsertReminder(s, c.sent);
    EXPECT_EQ(s.Reminders.at(0).NotifiedAt, c.want);
  }

  // Reopened: done before, not done now.
  State s;
  s.Reminders = {
      Reminder{.ID = "r", .At = "2026-03-10T08:00:00+01:00", .Done = true, .NotifiedAt = fired}};
  // Time and mark are the same as stored; going from done to not done is enough to clear the mark.
  upsertReminder(s, Reminder{.ID = "r", .At = "2026-03-10T08:00:00+01:00", .NotifiedAt = fired});
  EXPECT_EQ(s.Reminders.at(0).NotifiedAt, "");
}

TEST(FieldRules, UnfiredReminderEncodesWithoutTheMark) {
  EXPECT_EQ(json::encode(Reminder{.ID = "r", .At = "2026-03-10T08:00:00Z"}),
            R"({"id":"r","title":"","at":"2026-03-10T08:00:00Z","done":false,"aiManaged":false,)"
            R"("createdAt":""})");
  // An empty createdAt is still written, while notifiedAt appears only when set, as the last key.
  EXPECT_EQ(json::encode(Reminder{.ID = "r", .NotifiedAt = "2026-03-10T08:00:01Z"}),
            R"({"id":"r","title":"","at":"","done":false,"aiManaged":false,"createdAt":"",)"
            R"("notifiedAt":"2026-03-10T08:00:01Z"})");
}

}  // namespace
}  // namespace orvane
