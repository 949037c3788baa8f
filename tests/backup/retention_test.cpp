// Which snapshot names the folder keeps, and the names and settings it reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "backup/backup_service.h"

namespace orvane::backup {
namespace {

// The parse result is dereferenced unchecked, so the arguments must form a valid name: a full ISO
// date and exactly six digits of time.
SnapshotName daily(std::string date, std::string time = "030000") {
  return *parseSnapshotName("orvane-sicherung-" + date + "-" + time + ".tar.gz");
}
SnapshotName beforeRestore(std::string date, std::string time) {
  return *parseSnapshotName("orvane-sicherung-" + date + "-" + time +
                            "-vor-wiederherstellung.tar.gz");
}

// Names of a month of daily archives, 2026-11-22 .. 2026-12-21.
std::vector<SnapshotName> month() {
  // Days 22 to 30 already have two digits. The December loop pads, because day 1 would otherwise
  // give "2026-12-1". Together they make 9 + 21 = 30 names, oldest first.
  std::vector<SnapshotName> out;
  for (int day = 22; day <= 30; ++day) out.push_back(daily("2026-11-" + std::to_string(day)));
  for (int day = 1; day <= 21; ++day) {
    out.push_back(daily(fmt::format("2026-12-{:02}", day)));
  }
  return out;
}

// Sorting makes the comparison independent of the order of the names. ISO dates sort by time when
// sorted as text.
std::vector<std::string> dates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(parseSnapshotName(n)->date);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Retention, SevenDaysAndTheNewestOfFourWeeks) {
  // The two rules overlap: the 20th and 21st count both as days and as the newest of their weeks.
  // The weekly rule therefore adds only the 13th and the 6th, and nine names remain instead of
  // eleven.
  auto kept = dates(snapshotsToKeep(month(), Retention{7, 4}));
  // The days 15..21, and the newest archive of each of the last four ISO weeks: the 21st
  // (a Monday), the Sundays 20, 13 and 6.
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-12-06", "2026-12-13", "2026-12-15", "2026-12-16",
                                            "2026-12-17", "2026-12-18", "2026-12-19", "2026-12-20",
                                            "2026-12-21"}));
}

TEST(Retention, ADayKeepsItsNewestArchiveAndEveryArchiveTakenBeforeARestore) {
  std::vector<SnapshotName> names = {daily("2026-12-21", "000501"), daily("2026-12-21", "120000"),
                                     beforeRestore("2026-12-21", "110000"),
                                     daily("2026-12-20", "090000"),
                                     beforeRestore("2026-12-19", "100000")};
  // Two days are kept, the 21st and the 20th. On the 21st 12:00 beats 00:05, while the archive
  // from before the restore stays beside it. The one of the 19th goes, since its day is out of
  // range. The result is compared unsorted, so its order, oldest first, is part of the
  // expectation.
  auto kept = snapshotsToKeep(names, Retention{2, 0});
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "orvane-sicherung-2026-12-20-090000.tar.gz",
                      "orvane-sicherung-2026-12-21-110000-vor-wiederherstellung.tar.gz",
                      "orvane-sicherung-2026-12-21-120000.tar.gz"}));
  EXPECT_TRUE(snapshotsToKeep(names, Retention{0, 0}).empty());
}

TEST(Retention, SettingsAndNames) {
  struct Case {
    std::string text;
    // The pair is days, then weeks; nullopt marks text that must be refused. A part left out
    // counts as 0, and one bad part refuses the whole text.
    std::optional<std::pair<int, int>> want;
  } cases[] = {{"7d,4w", std::pair{7, 4}}, {"4w, 7d", std::pair{7, 4}}, {"3d", std::pair{3, 0}},
               {"10W", std::pair{0, 10}},  {"", std::nullopt},          {"7", std::nullopt},
               {"7d,x", std::nullopt},     {"-1d", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseRetention(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::pair(got->daily, got->weekly), *c.want);
    }
  }
  for (std::string bad :
       {"../orvane-sicherung-2026-12-21-120000.tar.gz", "store.json",
        "orvane-sicherung-2026-12-21-12000.tar.gz", "orvane-sicherung-2026-13-40-120000.tar.gz",
        "orvane-sicherung-2026-12-21-120000.tar.gz.tmp"}) {
    EXPECT_FALSE(parseSnapshotName(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::backup
