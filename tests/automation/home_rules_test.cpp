/*
 * Runs the three home rules, which derive groceries from planned meals, reminders from events and
 * cards from tasks, against small seeded states. Each table row seeds the store, runs one rule,
 * compares the returned number of changes and then the reloaded records. The rule is run again on
 * its own result and must report zero, so its output has to be a fixed point. Records count as
 * managed by their flag and source, and the rows mix in the user's own records to show that these
 * stay untouched. The shared clock decides which meals and events are in range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "rules_fixture.h"

namespace orvane::testing {
namespace {

// ---- groceries ----

GroceryItem managedGrocery(std::string id, std::string key, std::string name, std::string qty,
                           std::string unit, bool checked = false) {
  GroceryItem g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  g.Quantity = std::move(qty);
  g.Unit = std::move(unit);
  g.Category = "Essensplan";
  g.Checked = checked;
  // The part after the prefix is the key by which the rule finds an item again. It consists of the
  // normalised name and unit, such as mehl|g, so it must match what the rule works out from the
  // recipe or the item is treated as unneeded.
  g.Source = "mealplan:auto:" + key;
  g.AIManaged = true;
  // A fixed creation time lets the test see that an update leaves it alone. UpdatedAt is left
  // unset, so a stamp made by the rule is easy to recognise.
  g.CreatedAt = "2026-03-01T08:00:00Z";
  return g;
}

// The flag and the source can be set separately, to build items that meet just one of the two
// conditions for being managed. Brot has the flag with another source and Eier has the source
// without the flag; both must survive.
GroceryItem manualGrocery(std::string id, std::string name, bool ai_managed = false,
                          std::string source = "") {
  GroceryItem g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  g.Quantity = "1";
  g.AIManaged = ai_managed;
  g.Source = std::move(source);
  g.CreatedAt = "2026-03-01T08:00:00Z";
  return g;
}

// Both conditions are needed. Searching backwards from position 0 can match at the very start
// alone, so this is a prefix test.
bool isManagedGrocery(const GroceryItem& g) {
  return g.AIManaged && g.Source.rfind("mealplan:auto:", 0) == 0;
}

using GroceryRow = std::tuple<std::string, std::string, std::string, bool>;  // name qty unit ticked

// Sorting makes the comparison independent of the order in the store, so the expected rows must be
// written in sorted order as well. Strings compare by byte, which puts Öl behind all names that
// start with an ASCII letter.
std::vector<GroceryRow> managedRows(const State& s) {
  std::vector<GroceryRow> rows;
  for (const auto& g : s.Groceries) {
    if (isManagedGrocery(g)) rows.emplace_back(g.Name, g.Quantity, g.Unit, g.Checked);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The store order is kept here on purpose: the result is compared with the items before the run,
// so a reordering of the user's items would show up too.
std::vector<GroceryItem> manualItems(const State& s) {
  std::vector<GroceryItem> out;
  for (const auto& g : s.Groceries) {
    if (!isManagedGrocery(g)) out.push_back(g);
  }
  return out;
}

struct GroceryCase {
  std::string name;
  std::vector<Recipe> recipes;
  std::vector<MealPlan> meals;
  std::vector<GroceryItem> groceries;
  // Additions, updates and removals each count as one. Dropping a duplicate with the same key does
  // not count.
  int changes;
  std::vector<GroceryRow> want;
  // A row that gives no time runs at noon in Berlin on 10 March; the row about the household zone
  // sets its own.
  std::string now = "2026-03-10T12:00:00+01:00";
};

// The window runs from today to today plus eight days, so the 10th to the 18th. At 23:30 UTC it is
// already 00:30 on the 11th in Berlin, which moves it to the 11th to the 19th.
TEST_F(RulesTest, GroceriesFollowThePlannedMeals) {
  // Amounts are scaled by the meal's servings over the recipe's, so 2 of 4 turns 1,5 into 0.75 and
  // 200 into 100, while words pass through. With either number at zero the factor is one. Amounts
  // under one key are then merged: 200 and 300 give 500, but 50 and etwas can only be joined as
  // text. At factor one a single amount keeps its comma.
  const std::vector<GroceryCase> cases = {
      {"eight-day window, both ends inclusive",
       {recipe("r_prev", 0, {{"Gestern", "1", ""}}), recipe("r_today", 0, {{"Heute", "1", ""}}),
        recipe("r_end", 0, {{"Ende", "1", ""}}), recipe("r_late", 0, {{"Spaet", "1", ""}})},
       {meal("m1", "2026-03-09", "r_prev", 2), meal("m2", "2026-03-10", "r_today", 2),
        meal("m3", "2026-03-18", "r_end", 2), meal("m4", "2026-03-19", "r_late", 2)},
       {},
       2,
       {{"Ende", "1", "", false}, {"Heute", "1", "", false}}},
      {"the window starts at today in the household zone, not in UTC",
       {recipe("r_prev", 0, {{"Gestern", "1", ""}}), recipe("r_end", 0, {{"Ende", "1", ""}}),
        recipe("r_late", 0, {{"Spaet", "1", ""}})},
       {meal("m1", "2026-03-10", "r_prev", 2), meal("m2", "2026-03-19", "r_end", 2),
        meal("m3", "2026-03-20", "r_late", 2)},
       {},
       1,
       {{"Ende", "1", "", false}},
       "2026-03-10T23:30:00Z"},  // already the 11th in Berlin
      {"half the servings halves numbers and keeps words",
       {recipe("r", 4,
               {{"Öl", "1,5", "EL"},
                {"Salz", "eine Prise", ""},
                {"Mehl", "200", "g"},
                {"Basilikum", "", ""}})},
       {meal("m", "2026-03-11", "r", 2)},
       {},
       4,
       {{"Basilikum", "", "", false},
        {"Mehl", "100", "g", false},
        {"Salz", "eine Prise", "", false},
        {"Öl", "0.75", "EL", false}}},
      {"factor one keeps the written form; servings below one mean factor one",
       {recipe("r", 2, {{"Öl", "1,5", "EL"}}), recipe("r0", 4, {{"Mehl", " 200 ", "g"}})},
       {meal("m", "2026-03-11", "r", 2), meal("m0", "2026-03-11", "r0", 0)},
       {},
       2,
       {{"Mehl", "200", "g", false}, {"Öl", "1,5", "EL", false}}},
      {"one key per normalised name and unit; numbers add up, words are joined",
       {recipe("a", 0, {{"Mehl", "200", "g"}, {"Zucker", "50", "g"}}),
        recipe("b", 0, {{"  mehl ", "300", " G "}, {"zucker", "etwas", "g"}})},
       {meal("m1", "2026-03-11", "a", 2), meal("m2", "2026-03-12", "b", 2)},
       {},
       2,
       {{"Mehl", "500", "g", false}, {"Zucker", "50 + etwas", "g", false}}},
      {"different units stay apart",
       {recipe("a", 0, {{"Mehl", "200", "g"}}), recipe("b", 0, {{"Mehl", "1", "kg"}})},
       {meal("m1", "2026-03-11", "a", 2), meal("m2", "2026-03-12", "b", 2)},
       {},
       2,
       {{"Mehl", "1", "kg", false}, {"Mehl", "200", "g", false}}},
      {"meals without a known recipe and nameless ingredients are skipped",
       {recipe("r", 0, {{"  ", "3", "g"}}), recipe("no_list", 0, {})},
       {meal("m1", "2026-03-11", "r", 2), meal("m2", "2026-03-11", "recipe_gone", 2),
        meal("m3", "2026-03-11", "", 2), meal("m4", "2026-03-11", "no_list", 2)},
       {},
       0,
       {}},
      {"an existing item is updated in place and stays ticked",
       {recipe("r", 0, {{"Mehl", "200", "g"}})},
       {meal("m", "2026-03-11", "r", 2)},
       {managedGrocery("grocery_ai_old", "mehl|g", "Mehl", "100", "g", true)},
       1,
       {{"Mehl", "200", "g", true}}},
      {"an item that already matches is no change",
       {recipe("r", 0, {{"Mehl", "200", "g"}})},
       {meal("m", "2026-03-11", "r", 2)},
       {managedGrocery("grocery_ai_old", "mehl|g", "Mehl", "200", "g")},
       0,
       {{"Mehl", "200", "g", false}}},
      {"items no meal needs go, ticked or not; the user's items stay",
       {},
       {},
       {manualGrocery("g1", "Milch"),
        managedGrocery("grocery_ai_1", "milch|l", "Milch", "1", "l", true),
        manualGrocery("g2", "Brot", true, "scout"),
        manualGrocery("g3", "Eier", false, "mealplan:auto:eier|")},
       1,
       {}},
      {"of two items with one key only the last survives, uncounted",
       {recipe("r", 0, {{"Mehl", "200", "g"}})},
       {meal("m", "2026-03-11", "r", 2)},
       {managedGrocery("grocery_ai_a", "mehl|g", "Mehl", "999", "g"),
        managedGrocery("grocery_ai_b", "mehl|g", "Mehl", "200", "g")},
       0,
       {{"Mehl", "200", "g", false}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is shared by the rows, so it is set each time; otherwise the row with the late
    // hour would shift the window of those after it.
    clock_.Set(instant(c.now));
    State before;
    before.Recipes = c.recipes;
    before.MealPlans = c.meals;
    before.Groceries = c.groceries;
    seed(before);

    EXPECT_EQ(syncMealPlanGroceries(deps()), c.changes);
    State after = reloaded();
    EXPECT_EQ(managedRows(after), c.want);
    // Comparing the encoded lists covers the encoded fields of the user's items as well as their
    // number and order.
    EXPECT_EQ(json::encode(manualItems(after)), json::encode(manualItems(before)));
    for (const auto& g : after.Groceries) {
      if (!isManagedGrocery(g)) continue;
      // The id tells whether the rule kept an item or made it. A kept one must still have its old
      // creation time, a new one must carry the id prefix, the category and both time stamps.
      auto old = std::find_if(before.Groceries.begin(), before.Groceries.end(),
                              [&](const GroceryItem& o) { return o.ID == g.ID; });
      if (old != before.Groceries.end()) {
        EXPECT_EQ(g.CreatedAt, "2026-03-01T08:00:00Z");
        // Only an item the rule had to change gets a new time stamp.
        bool same = old->Name == g.Name && old->Quantity == g.Quantity && old->Unit == g.Unit;
        if (same)
          EXPECT_EQ(g.UpdatedAt, old->UpdatedAt);
        else
          EXPECT_FALSE(g.UpdatedAt.empty());
      } else {
        EXPECT_EQ(g.ID.rfind("grocery_ai_", 0), 0u) << g.ID;
        EXPECT_EQ(g.Category, "Essensplan");
        EXPECT_FALSE(g.CreatedAt.empty());
        EXPECT_FALSE(g.UpdatedAt.empty());
      }
    }

    // A second run over the same data changes nothing.
    EXPECT_EQ(syncMealPlanGroceries(deps()), 0);
    // Amounts are worked out afresh from the meals and not added to what is stored, so the merged
    // flour stays at 500 after a second run and does not grow to 1000.
    EXPECT_EQ(managedRows(reloaded()), c.want);
  }
}

// The rows of the table carry no id, so they would accept an item that was deleted and made anew.
// This test pins down that the same record is changed.
TEST_F(RulesTest, UpdatedGroceryKeepsIdAndTickAcrossRuns) {
  State s;
  s.Recipes = {recipe("r", 0, {{"Mehl", "200", "g"}})};
  s.MealPlans = {meal("m", "2026-03-11", "r", 2)};
  s.Groceries = {managedGrocery("grocery_ai_old", "mehl|g", "Mehl", "100", "g", true)};
  seed(s);
  syncMealPlanGroceries(deps());
  State after = reloaded();
  ASSERT_EQ(after.Groceries.size(), 1u);
  EXPECT_EQ(after.Groceries[0].ID, "grocery_ai_old");
  EXPECT_TRUE(after.Groceries[0].Checked);
  EXPECT_EQ(after.Groceries[0].Category, "Essensplan");

  // The meal is removed: its ticked item goes at the next run.
  ASSERT_TRUE(store_->Update([](State& live) {
    // Without meals no key is needed any more. The tick protects an item while a meal uses it, not
    // after that.
    live.MealPlans.clear();
    return ok();
  }));
  EXPECT_EQ(syncMealPlanGroceries(deps()), 1);
  EXPECT_TRUE(reloaded().Groceries.empty());
}

// ---- reminders ----

Reminder eventReminder(std::string id, std::string event_id, std::string title, std::string at,
                       std::string notes = "", bool done = false, bool managed = true) {
  Reminder r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.At = std::move(at);
  r.Notes = std::move(notes);
  r.Done = done;
  r.LinkedType = "event";
  r.LinkedID = std::move(event_id);
  // One argument sets both the source and the flag, so a reminder built here is either fully
  // managed or fully the user's. The link to the event is the same in both cases, which leaves
  // these two fields to tell them apart.
  r.Source = managed ? "calendar:auto" : "";
  r.AIManaged = managed;
  r.CreatedAt = "2026-03-01T08:00:00Z";
  return r;
}

// event id, title, at, notes, done, managed
using ReminderRow = std::tuple<std::string, std::string, std::string, std::string, bool, bool>;

// The reminder's own id is not part of the row. Rows sort by event id and then by title, which is
// why Eigene stands before the managed Termin entry of the same event.
std::vector<ReminderRow> reminderRows(const State& s) {
  std::vector<ReminderRow> rows;
  for (const auto& r : s.Reminders) {
    rows.emplace_back(r.LinkedID, r.Title, r.At, r.Notes, r.Done, r.AIManaged);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct ReminderCase {
  std::string name;
  std::vector<CalendarEvent> events;
  std::vector<Reminder> reminders;
  int changes;
  std::vector<ReminderRow> want;
};

// The reminder time is the start minus 30 minutes, or 09:00 local time for all-day events. Whether
// an event is in range depends on its start, not on the reminder: one starting right now counts
// although its reminder time of 11:30 has passed. The 45 days are elapsed time, so the clock
// change moves the limit from 12:00 to 13:00, and one second more is out.
TEST_F(RulesTest, RemindersFollowUpcomingEvents) {
  // Now is 2026-03-10 12:00 in Berlin (11:00 UTC); 45 days later is 2026-04-24 13:00 (+02:00).
  const std::vector<ReminderCase> cases = {
      {"an event tomorrow gets a reminder half an hour before",
       {event("e1", "Zahnarzt", "2026-03-11T15:00:00+01:00", false, "Praxis Dr. Müller")},
       {},
       1,
       {{"e1", "Termin: Zahnarzt", "2026-03-11T14:30:00+01:00", "Praxis Dr. Müller", false, true}}},
      {"all-day events are reminded at nine on their day",
       {event("e1", "Geburtstag", "2026-03-12", true),
        event("e2", "Ausflug", "2026-03-13T00:00:00+01:00", true)},
       {},
       2,
       {{"e1", "Termin: Geburtstag", "2026-03-12T09:00:00+01:00", "", false, true},
        {"e2", "Termin: Ausflug", "2026-03-13T09:00:00+01:00", "", false, true}}},
      {"times in other offsets are written in the household zone",
       {event("e1", "Call", "2026-03-11T14:00:00Z")},
       {},
       1,
       {{"e1", "Termin: Call", "2026-03-11T14:30:00+01:00", "", false, true}}},
      {"summer time after the change on 29 March",
       {event("e1", "Elternabend", "2026-03-30T10:00:00+02:00"),
        event("e2", "Flohmarkt", "2026-03-29", true)},
       {},
       2,
       {{"e1", "Termin: Elternabend", "2026-03-30T09:30:00+02:00", "", false, true},
        {"e2", "Termin: Flohmarkt", "2026-03-29T09:00:00+02:00", "", false, true}}},
      {"only events from now up to 45 days ahead",
       {event("past", "Vorbei", "2026-03-10T11:59:00+01:00"),
        event("now", "Jetzt", "2026-03-10T12:00:00+01:00"),
        event("d44", "Bald", "2026-04-23T12:00:00+02:00"),
        event("d45", "Grenze", "2026-04-24T13:00:00+02:00"),
        event("later", "Spaeter", "2026-04-24T13:00:01+02:00"),
        event("d46", "Zu weit", "2026-04-25T12:00:00+02:00"),
        event("bad", "Kaputt", "morgen um 9")},
       {},
       3,
       {{"d44", "Termin: Bald", "2026-04-23T11:30:00+02:00", "", false, true},
        {"d45", "Termin: Grenze", "2026-04-24T12:30:00+02:00", "", false, true},
        {"now", "Termin: Jetzt", "2026-03-10T11:30:00+01:00", "", false, true}}},
      {"a reminder marked done is reopened while its event is ahead",
       {event("e1", "Zahnarzt", "2026-03-11T15:00:00+01:00")},
       {eventReminder("rem_ai_1", "e1", "Termin: Zahnarzt", "2026-03-11T14:30:00+01:00", "", true)},
       1,
       {{"e1", "Termin: Zahnarzt", "2026-03-11T14:30:00+01:00", "", false, true}}},
      {"a changed event updates its reminder instead of adding one",
       {event("e1", "Zahnarzt neu", "2026-03-11T16:00:00+01:00", false, "Praxis")},
       {eventReminder("rem_ai_1", "e1", "Termin: Zahnarzt", "2026-03-11T14:30:00+01:00")},
       1,
       {{"e1", "Termin: Zahnarzt neu", "2026-03-11T15:30:00+01:00", "Praxis", false, true}}},
      {"a deleted event takes its managed reminder along, not the user's",
       {},
       {eventReminder("rem_ai_1", "gone", "Termin: Alt", "2026-03-11T14:30:00+01:00"),
        eventReminder("rem_1", "gone", "Selbst", "2026-03-11T14:00:00+01:00", "", false, false)},
       1,
       {{"gone", "Selbst", "2026-03-11T14:00:00+01:00", "", false, false}}},
      {"reminders of past events stay as they are",
       {event("e1", "Vorbei", "2026-03-01T10:00:00+01:00")},
       {eventReminder("rem_ai_1", "e1", "Termin: Anders", "2026-03-01T09:30:00+01:00", "", true)},
       0,
       {{"e1", "Termin: Anders", "2026-03-01T09:30:00+01:00", "", true, true}}},
      {"a reminder ticked once its time came stays done while its event is ahead",
       {event("e1", "Zahnarzt", "2026-03-10T12:20:00+01:00")},
       {eventReminder("rem_ai_1", "e1", "Termin: Zahnarzt", "2026-03-10T11:50:00+01:00", "", true)},
       0,
       {{"e1", "Termin: Zahnarzt", "2026-03-10T11:50:00+01:00", "", true, true}}},
      {"a ticked reminder whose event moved is reopened at the new time",
       {event("e1", "Zahnarzt", "2026-03-10T13:00:00+01:00")},
       {eventReminder("rem_ai_1", "e1", "Termin: Zahnarzt", "2026-03-10T11:50:00+01:00", "", true)},
       1,
       {{"e1", "Termin: Zahnarzt", "2026-03-10T12:30:00+01:00", "", false, true}}},
      {"a user reminder for an event does not stop the managed one",
       {event("e1", "Zahnarzt", "2026-03-11T15:00:00+01:00")},
       {eventReminder("rem_1", "e1", "Eigene", "2026-03-11T08:00:00+01:00", "", false, false)},
       1,
       {{"e1", "Eigene", "2026-03-11T08:00:00+01:00", "", false, false},
        {"e1", "Termin: Zahnarzt", "2026-03-11T14:30:00+01:00", "", false, true}}},
  };

  // A tick is undone when the reminder time is still ahead. At noon, a ticked reminder for 11:50
  // stays done, but if its event moves to 13:00 the new time is 12:30 and it opens again. For a
  // past event nothing is touched, not even a title that differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State before;
    before.Events = c.events;
    before.Reminders = c.reminders;
    seed(before);

    EXPECT_EQ(syncEventReminders(deps()), c.changes);
    State after = reloaded();
    EXPECT_EQ(reminderRows(after), c.want);
    for (const auto& r : after.Reminders) {
      if (!r.AIManaged) continue;
      EXPECT_EQ(r.Source, "calendar:auto");
      // A reminder that was there before keeps its own id; one without a match in the input was
      // made by the rule and must have the managed prefix.
      bool existed = std::any_of(c.reminders.begin(), c.reminders.end(),
                                 [&](const Reminder& old) { return old.ID == r.ID; });
      if (!existed) {
        EXPECT_EQ(r.ID.rfind("rem_ai_", 0), 0u) << r.ID;
      }
    }

    // The second run also shows that a reopened reminder settles: it is open now, so there is
    // nothing left to change.
    EXPECT_EQ(syncEventReminders(deps()), 0);
    EXPECT_EQ(reminderRows(reloaded()), c.want);
  }
}

// NotifiedAt records that the reminder has fired. It belongs to one reminder time, so it must
// outlast changes to other fields and be cleared when that time moves.
TEST_F(RulesTest, EventReminderKeepsItsFiredMarkUntilItsTimeMoves) {
  Reminder fired = eventReminder("rem_ai_1", "e1", "Termin: Zahnarzt", "2026-03-11T14:30:00+01:00");
  fired.NotifiedAt = "2026-03-11T14:30:01+01:00";
  State before;
  before.Events = {event("e1", "Zahnarzt", "2026-03-11T15:00:00+01:00", false, "Praxis")};
  before.Reminders = {fired};
  seed(before);
  // The reminder starts without notes and the event has the location Praxis, so this run makes one
  // change. The time stays at 14:30 and the mark has to stay with it; losing it would make the
  // reminder look as if it had not fired.
  EXPECT_EQ(syncEventReminders(deps()), 1);  // the notes follow the location
  EXPECT_EQ(reloaded().Reminders.at(0).NotifiedAt, fired.NotifiedAt);

  ASSERT_TRUE(store_->Update([](State& s) {
    // Moving the start from 15:00 to 16:00 shifts the reminder from 14:30 to 15:30. The old mark
    // says nothing about the new time and is emptied.
    s.Events[0].Start = "2026-03-11T16:00:00+01:00";
    return ok();
  }));
  EXPECT_EQ(syncEventReminders(deps()), 1);
  State after = reloaded();
  EXPECT_EQ(after.Reminders.at(0).At, "2026-03-11T15:30:00+01:00");
  EXPECT_EQ(after.Reminders.at(0).NotifiedAt, "");
}

// ---- kanban cards ----

// task id, title, column, priority, due, managed
using CardRow = std::tuple<std::string, std::string, std::string, std::string, std::string, bool>;

// The card's id is left out, and the rows are sorted by task id first, so a card without a task
// comes before the others in the expected list.
std::vector<CardRow> cardRows(const State& s) {
  std::vector<CardRow> rows;
  for (const auto& c : s.Kanban) {
    rows.emplace_back(c.TaskID, c.Title, c.Column, c.Priority, c.Due, c.AIManaged);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct CardCase {
  std::string name;
  std::vector<Task> tasks;
  std::vector<KanbanCard> cards;
  int changes;
  std::vector<CardRow> want;
};

// A done task puts its managed card in done. An open one pulls a card out of done into next, but
// leaves any other column as the user chose it, such as doing or waiting. Priorities are trimmed
// and lowercased before the comparison, so HIGH with blanks becomes high, and an unknown word such
// as hoch counts as normal and causes no change. Cards without a task id are not seen as orphans.
TEST_F(RulesTest, CardsFollowTasks) {
  const std::vector<CardCase> cases = {
      {"an open task gets a managed card in next",
       {task("t1", "Steuer", "open", " HIGH ", "2026-03-20")},
       {},
       1,
       {{"t1", "Steuer", "next", "high", "2026-03-20", true}}},
      {"a task that is already done gets no card", {task("t1", "Alt", "done")}, {}, 0, {}},
      {"a done task moves its card to done",
       {task("t1", "Steuer", "done")},
       {card("c1", "t1", "Steuer", "doing")},
       1,
       {{"t1", "Steuer", "done", "normal", "", true}}},
      {"a reopened task moves its card back to next",
       {task("t1", "Steuer")},
       {card("c1", "t1", "Steuer", "done")},
       1,
       {{"t1", "Steuer", "next", "normal", "", true}}},
      {"an open task keeps its card's column while title, priority and due follow",
       {task("t1", "Steuer abgeben", "open", "low", "2026-04-01")},
       {card("c1", "t1", "Steuer", "doing")},
       1,
       {{"t1", "Steuer abgeben", "doing", "low", "2026-04-01", true}}},
      {"a priority outside low and high compares as normal",
       {task("t1", "Steuer", "open", "hoch")},
       {card("c1", "t1", "Steuer", "waiting")},
       0,
       {{"t1", "Steuer", "waiting", "normal", "", true}}},
      {"a card the user linked is left alone",
       {task("t1", "Steuer", "done")},
       {card("c1", "t1", "Eigene Karte", "inbox", false)},
       0,
       {{"t1", "Eigene Karte", "inbox", "normal", "", false}}},
      {"managed cards of deleted tasks go, the user's stay",
       {},
       {card("c1", "gone", "Weg", "next"), card("c2", "gone", "Bleibt", "next", false),
        card("c3", "", "Ohne Aufgabe", "doing")},
       1,
       {{"", "Ohne Aufgabe", "doing", "normal", "", true},
        {"gone", "Bleibt", "next", "normal", "", false}}},
      {"a task without an id gets no card", {task("", "Namenlos")}, {}, 0, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State before;
    before.Tasks = c.tasks;
    before.Kanban = c.cards;
    seed(before);

    EXPECT_EQ(syncTaskCards(deps()), c.changes);
    EXPECT_EQ(cardRows(reloaded()), c.want);
    // Title, column, priority and due date must all match after one pass. If the raw priority were
    // compared with the normalised one, the HIGH row would report a change at each run.
    EXPECT_EQ(syncTaskCards(deps()), 0);
    EXPECT_EQ(cardRows(reloaded()), c.want);
  }
}

// Confidence has a floor of 0.9 for a new card: 0.5 is raised to 0.9, while 0.97 is above it and
// is copied.
TEST_F(RulesTest, NewCardCopiesTheTaskAndRaisesItsConfidence) {
  State s;
  s.Tasks = {task("t1", "Steuer", "open", "high", "2026-03-20"), task("t2", "Müll")};
  s.Tasks[0].Notes = "Belege sammeln";
  s.Tasks[0].Confidence = 0.5;
  s.Tasks[1].Confidence = 0.97;
  seed(s);
  EXPECT_EQ(syncTaskCards(deps()), 2);
  State after = reloaded();
  // The size is asserted before the cards are indexed. Cards are added in the order of the tasks,
  // so the first belongs to t1 and the second to t2.
  ASSERT_EQ(after.Kanban.size(), 2u);
  const KanbanCard& first = after.Kanban[0];
  EXPECT_EQ(first.ID.rfind("card_ai_", 0), 0u);
  EXPECT_EQ(first.TaskID, "t1");
  EXPECT_EQ(first.Notes, "Belege sammeln");
  EXPECT_EQ(first.Source, "task-sync");
  EXPECT_TRUE(first.AIManaged);
  EXPECT_DOUBLE_EQ(first.Confidence, 0.9);
  EXPECT_DOUBLE_EQ(after.Kanban[1].Confidence, 0.97);
  EXPECT_FALSE(first.CreatedAt.empty());
  // Both stamps are equal on a new card, so it does not look as if it had been edited since.
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
}

}  // namespace
}  // namespace orvane::testing
