// The scheduler's passes driven by a fixed clock over a real state file: what fires, when the
// next pass is due, and what a failed save leaves behind. No thread, no sleeps.
#include "reminders/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/timeutil.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

// Text that does not parse is recorded as a test failure, and the Unix epoch comes back in its
// place, so the helper can also initialise a fixture member, where a fatal assertion could not
// return early.
Clock::TimePoint at(const std::string& rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::time_point_cast<Clock::TimePoint::duration>(t ? t->instant : SysTime());
}

Reminder reminder(std::string id, std::string title, std::string when, bool done = false,
                  std::string notified = "") {
  Reminder r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.At = std::move(when);
  r.Done = done;
  r.NotifiedAt = std::move(notified);
  return r;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Must run before seed() and onDisk(), which both dereference store_. A failed ASSERT leaves
  // only this function, not the test that called it, so store_ would then still be null. Tests
  // that need saves to fail pass their own writer.
  void open(FileWriter writer = {}) {
    auto opened = Store::Open(dir_.file("data/store.json"), std::move(writer));
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  // Replaces the whole list in one update, so the records reach the file as well as memory before
  // a scheduler looks at them.
  void seed(std::vector<Reminder> reminders) {
    ASSERT_TRUE(store_->Update([&](State& s) {
      s.Reminders = reminders;
      return ok();
    }));
  }
  // Opens a second store on the same path, so the result is what was really saved and not what
  // store_ holds in memory.
  State onDisk() const {
    auto again = Store::Open(store_->path());
    EXPECT_TRUE(again);
    return again ? *(*again)->Snapshot() : State{};
  }
  std::vector<std::string> messages(const State& s) const {
    std::vector<std::string> out;
    for (const auto& a : s.Activity) out.push_back(a.Message);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  FixedClock clock_{at("2026-03-10T08:00:00+01:00")};
};

TEST_F(SchedulerTest, FiresWhatIsDueAndSleepsUntilTheNextTime) {
  open();
  // With the clock at 08:00, "due" sits exactly on the limit and "late" is three hours behind;
  // both fire. "stale" is 24 hours and one second old, too old to fire. "done", the already marked
  // "fired" and the unreadable "odd" are passed over as well.
  seed({
      reminder("due", "Zahnarzt", "2026-03-10T08:00:00+01:00"),
      reminder("late", "Blumen", "2026-03-10T05:00:00+01:00"),
      reminder("stale", "Altglas", "2026-03-09T07:59:59+01:00"),
      reminder("done", "Erledigt", "2026-03-10T07:00:00+01:00", true),
      reminder("fired", "Schon", "2026-03-10T07:30:00+01:00", false, "2026-03-10T07:30:01+01:00"),
      reminder("soon", "Bald", "2026-03-10T08:15:00+01:00"),
      reminder("later", "Später", "2026-03-10T07:20:00Z"),  // 08:20 in Berlin
      reminder("odd", "Kaputt", "morgen"),
  });
  ReminderScheduler scheduler(*store_, clock_, nullptr, nullptr);

  auto next = scheduler.RunOnce();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, parseRFC3339("2026-03-10T08:15:00+01:00")->instant);
  State s = onDisk();
  // The log is newest first: "due" fires before "late" in list order, so Blumen ends up on top.
  // Only the reminder three hours behind carries the late suffix.
  EXPECT_EQ(messages(s), (std::vector<std::string>{"Erinnerung fällig: „Blumen“ (verspätet)",
                                                   "Erinnerung fällig: „Zahnarzt“"}));
  for (const auto& r : s.Reminders) {
    SCOPED_TRACE(r.ID);
    // "stale" and "odd" are skipped without a mark, so an empty NotifiedAt does not mean that a
    // reminder is still to come.
    bool marked = r.ID == "due" || r.ID == "late" || r.ID == "fired";
    EXPECT_EQ(!r.NotifiedAt.empty(), marked);
  }
  // Instants are compared, not text, because the offset written depends on the zone the test runs
  // in.
  auto notified = parseRFC3339(s.Reminders[0].NotifiedAt);  // in the process's zone
  ASSERT_TRUE(notified) << s.Reminders[0].NotifiedAt;
  EXPECT_EQ(notified->instant, parseRFC3339("2026-03-10T08:00:00+01:00")->instant);
  EXPECT_EQ(s.Activity[0].Kind, "reminder");

  // A second pass at the same time fires nothing and writes nothing.
  const auto version = store_->Version();
  EXPECT_EQ(scheduler.RunOnce(), next);
  EXPECT_EQ(store_->Version(), version);

  clock_.Set(at("2026-03-10T08:15:00+01:00"));
  // "soon" fires at its exact time, and the next due time is the one seeded as 07:20 UTC.
  EXPECT_EQ(scheduler.RunOnce(), parseRFC3339("2026-03-10T08:20:00+01:00")->instant);
  clock_.Set(at("2026-03-10T08:20:00+01:00"));
  // The last future reminder has now fired, so there is no time left to wake for. Two entries from
  // the first pass and one from each later pass make four.
  EXPECT_EQ(scheduler.RunOnce(), std::nullopt);
  EXPECT_EQ(onDisk().Activity.size(), 4u);
}

TEST_F(SchedulerTest, TheActivityLogStaysWithinItsCap) {
  open();
  // All hundred are one minute overdue and fire in a single pass, more than the log keeps.
  std::vector<Reminder> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(
        reminder("r" + std::to_string(i), "R" + std::to_string(i), "2026-03-10T07:59:00+01:00"));
  }
  seed(many);
  ReminderScheduler scheduler(*store_, clock_, nullptr, nullptr);
  scheduler.RunOnce();
  State s = onDisk();
  EXPECT_EQ(s.Activity.size(), kMaxActivity);
  EXPECT_EQ(s.Activity[0].Message, "Erinnerung fällig: „R99“");
  // The cap trims log entries only: reminders whose entry has already dropped out are still
  // marked, otherwise they would fire again.
  for (const auto& r : s.Reminders) EXPECT_FALSE(r.NotifiedAt.empty()) << r.ID;
}

TEST_F(SchedulerTest, AFailedSaveFiresNothingAndIsTriedAgainSoon) {
  std::atomic<bool> refuse{false};
  // The writer reads the flag at each save, so opening and seeding succeed and only the saves made
  // while it is set fail.
  open([&](const std::string& path, std::string_view data) -> Result<void> {
    if (refuse) return fail("write " + path + ": no space left on device");
    return writeFileDurably(path, data);
  });
  seed({reminder("due", "Zahnarzt", "2026-03-10T07:59:00+01:00"),
        reminder("soon", "Bald", "2026-03-10T09:00:00+01:00")});
  ReminderScheduler scheduler(*store_, clock_, nullptr, nullptr);

  refuse = true;
  auto retry = scheduler.RunOnce();
  ASSERT_TRUE(retry);
  // The retry is due 30 seconds after the clock's 08:00:00, well ahead of "soon" at 09:00, which
  // would otherwise be the next time.
  EXPECT_EQ(*retry, parseRFC3339("2026-03-10T08:00:30+01:00")->instant);
  // The mark is undone in memory too; if it stayed, the next pass would take the reminder as fired
  // and skip it.
  EXPECT_TRUE(store_->Snapshot()->Reminders[0].NotifiedAt.empty());

  refuse = false;
  // The clock has not moved: a pass made before the retry time still fires whatever is due.
  scheduler.RunOnce();
  EXPECT_FALSE(onDisk().Reminders[0].NotifiedAt.empty());
}

}  // namespace
}  // namespace orvane
