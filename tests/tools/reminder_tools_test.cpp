/*
 * Checks the reminder tools against the fixture's fixed clock, from which the expected dates are
 * worked out. A symbolic or absolute time in "when" is first resolved to a timestamp with an
 * offset, then tested for lying too far in the past, and then stored. The listing and deletion
 * tests seed their own reminders, while the creation tests start from an empty list, so an empty
 * snapshot afterwards proves that a refused call stored nothing.
 */
#include <gtest/gtest.h>

#include "records.h"
#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::parseJSON;
using testing::reminder;

using ReminderToolsTest = testing::ToolTest;

// The stored order differs from the order by time so that the steps can be told apart. Without
// "done" the first two stored are may3 and may1, which are then sorted to may1, may3; sorting
// before cutting would give may1, may2.
TEST_F(ReminderToolsTest, ListAppliesTheLimitInStoredOrderThenSorts) {
  seed([](State& s) {
    s.Reminders = {reminder("may3", "2025-05-03T09:00:00+02:00"),
                   reminder("done", "2025-04-01T09:00:00+02:00", true),
                   reminder("may1", "2025-05-01T09:00:00+02:00"),
                   reminder("may2", "2025-05-02T09:00:00+02:00")};
  });
  EXPECT_EQ(listIDs("reminders_list", R"({"done":false,"limit":2})"),
            (std::vector<std::string>{"may1", "may3"}));
  EXPECT_EQ(listIDs("reminders_list", R"({"done":true})"), (std::vector<std::string>{"done"}));
  // "done" given as its exact text filters like the boolean; other words filter nothing.
  EXPECT_EQ(listIDs("reminders_list", R"({"done":"true"})"), (std::vector<std::string>{"done"}));
  EXPECT_EQ(listIDs("reminders_list", R"({"done":"nein"})"),
            (std::vector<std::string>{"done", "may1", "may2", "may3"}));
  // A negative limit counts as 1. The result is may3, the first one stored, although "done" is the
  // earliest by date.
  EXPECT_EQ(listIDs("reminders_list", R"({"limit":-5})"), (std::vector<std::string>{"may3"}));
}

TEST_F(ReminderToolsTest, CreateResolvesTheTimeAndStoresTheFixedValues) {
  // From Wednesday 26 March the next Monday is 31 March. Berlin changes to summer time on 30
  // March, so the result carries +02:00 although the clock is still at +01:00.
  auto r = runJSON("reminders_create", R"({"title":" Müll rausbringen ","notes":"gelbe Tonne",)"
                                       R"("when":{"kind":"weekday","weekday":"montag"}})");
  ASSERT_EQ(r["success"], true) << r;
  expectCreated(r, "reminder", "rem_tool");
  const auto& rem = r["data"];
  EXPECT_EQ(rem["title"], "Müll rausbringen");
  EXPECT_EQ(rem["at"], "2025-03-31T00:00:00+02:00");  // a whole day is due at its midnight
  EXPECT_EQ(rem["done"], false);
  EXPECT_FALSE(rem.contains("linkedType"));
  EXPECT_EQ(rem["aiManaged"], true);
  auto stored = onDisk().Reminders;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Notes, "gelbe Tonne");
}

TEST_F(ReminderToolsTest, AReminderMoreThanAnHourAgoIsQuestioned) {
  // The clock stands at Wednesday 26 March 2025, 10:00 in Berlin.
  const char* kPast =
      "Die Erinnerung läge in der Vergangenheit (2024-03-27T08:00:00+01:00). Bitte das Datum "
      "prüfen und relative Tage wie morgen symbolisch übergeben (kind relative mit offset_days).";
  expectErrors(
      "reminders_create",
      {{R"({"title":"Müll","when":{"kind":"absolute","date":"2024-03-27","time":"08:00"}})",
        "INVALID_TIME", kPast}});
  EXPECT_TRUE(store_->Snapshot()->Reminders.empty());
  // Within the hour, and a whole day that has not ended, still count as now.
  for (const char* when : {R"({"kind":"absolute","date":"2025-03-26","time":"09:05"})",
                           R"({"kind":"relative","offset_days":0})"}) {
    SCOPED_TRACE(when);
    auto r = runJSON("reminders_create", std::string(R"({"title":"Jetzt","when":)") + when + "}");
    EXPECT_EQ(r["success"], true) << r;
  }
}

TEST_F(ReminderToolsTest, CreateErrors) {
  const char* kMissing = "title und when erforderlich";
  // A "when" that cannot be read, such as plain text or the offset "1.5", gets the same answer as
  // a missing one. 2025-02-29 is well formed but does not exist, so it passes that check and fails
  // only when the date is resolved, hence the other code.
  expectErrors("reminders_create",
               {
                   {R"({"title":"Müll"})", "INVALID_ARGUMENTS", kMissing},
                   {R"({"title":"Müll","when":"morgen"})", "INVALID_ARGUMENTS", kMissing},
                   {R"({"title":"Müll","when":{"kind":"relative","offset_days":"1.5"}})",
                    "INVALID_ARGUMENTS", kMissing},
                   {R"({"when":{"kind":"relative"}})", "INVALID_ARGUMENTS", kMissing},
                   {R"({"title":"Müll","when":{"kind":"absolute","date":"2025-02-29"}})",
                    "INVALID_TIME", "date muss YYYY-MM-DD sein"},
               });
  EXPECT_TRUE(store_->Snapshot()->Reminders.empty());
}

TEST_F(ReminderToolsTest, DeleteByExactID) {
  seed([](State& s) {
    s.Reminders = {reminder("rem_1", "2025-05-01T09:00:00+02:00"),
                   reminder("rem_2", "2025-05-02T09:00:00+02:00")};
  });
  // The misses run first, while both reminders are still there. An empty or absent id and one in
  // other case must not match.
  expectErrors("reminders_delete",
               {
                   {R"({"id":""})", "NOT_FOUND", "Erinnerung nicht gefunden"},
                   {R"({})", "NOT_FOUND", "Erinnerung nicht gefunden"},
                   {R"({"id":"REM_1"})", "NOT_FOUND", "Erinnerung nicht gefunden"},
               });
  auto r = runJSON("reminders_delete", R"({"id":"rem_1"})");
  // The answer carries the removed record, so the caller can still say what was deleted.
  EXPECT_EQ(r["data"]["deleted"]["id"], "rem_1");
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"reminder","id":"rem_1"})"));
  // Reading the saved state shows that the deletion was written and that the neighbour stayed.
  auto left = onDisk().Reminders;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "rem_2");
}

}  // namespace
}  // namespace orvane
