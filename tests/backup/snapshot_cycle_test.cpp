// Snapshots taken day after day under a fixed clock: the folder holds exactly what the
// retention keeps, and each archive holds the pair as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backup/backup_service.h"
#include "core/files.h"
#include "rag/index.h"
#include "rag/ingest.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace orvane::backup {
namespace {

struct Household {
  // Members are built in this order and destroyed in reverse. The directory must exist before the
  // two files are opened in it, and the pipeline is built from both the store and the index.
  testing::TempDir dir;
  std::unique_ptr<Store> store = *Store::Open(dir.file("store.json"));
  std::unique_ptr<rag::Index> index = *rag::Index::New(dir.file("rag.json"));
  rag::DocumentPipeline documents{
      *store, *index, nullptr,
      [](const Context&, const std::vector<std::string>&)
          -> Result<std::vector<std::vector<float>>> { return fail("no embeddings here"); },
      [] { return std::string("nomic-embed-text:latest"); }};
};

// Directory iteration has no defined order, hence the sort. Every entry is listed, so a leftover
// temporary file would also break an exact comparison.
std::vector<std::string> folder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Seven days and the newest archive of each of the last four ISO weeks (2026-12-21 is a Monday).
TEST(SnapshotCycle, FortyDaysLeaveTheDailyAndWeeklySet) {
  Household home;
  // 2026-11-12 03:00 Berlin; forty days up to 2026-12-21.
  FixedClock clock(date::sys_days{date::year{2026} / 11 / 12} + std::chrono::hours(2));
  // 02:00 UTC is 03:00 in Berlin on all forty days, since none of them falls in summer time. That
  // is why each name ends in 030000.
  Zone zone = *loadZone("Europe/Berlin");
  BackupService backups(
      *home.store, *home.index, home.documents, DataPaths{home.store->path(), home.index->path()},
      Settings{home.dir.file("backups"), Retention{7, 4}}, clock, zone, {}, {}, {});
  // One task is added before each snapshot, so the archive of day n holds n + 1 tasks. The counts
  // then show which day's state an archive contains.
  for (int day = 0; day < 40; ++day) {
    ASSERT_TRUE(home.store->Update([&](State& s) {
      Task task;
      task.ID = "task_" + std::to_string(day);
      task.Title = "Tag " + std::to_string(day);
      s.Tasks.push_back(task);
      return ok();
    }));
    auto taken = backups.takeSnapshot(SnapshotKind::Daily);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->manifest.Counts.Tasks, day + 1);
    clock.Advance(std::chrono::hours(24));
  }
  // Nothing in the test prunes the folder; taking the snapshots has to do it. Of forty archives
  // nine are left.
  EXPECT_EQ(
      folder(home.dir.file("backups")),
      (std::vector<std::string>{
          "orvane-sicherung-2026-12-06-030000.tar.gz", "orvane-sicherung-2026-12-13-030000.tar.gz",
          "orvane-sicherung-2026-12-15-030000.tar.gz", "orvane-sicherung-2026-12-16-030000.tar.gz",
          "orvane-sicherung-2026-12-17-030000.tar.gz", "orvane-sicherung-2026-12-18-030000.tar.gz",
          "orvane-sicherung-2026-12-19-030000.tar.gz", "orvane-sicherung-2026-12-20-030000.tar.gz",
          "orvane-sicherung-2026-12-21-030000.tar.gz"}));
  // The listing reads every kept archive; the newest holds all forty tasks.
  auto listed = backups.listSnapshots();
  // This stops the test on a wrong count, because front() and back() below need a list that isn't
  // empty. The newest archive comes first, the oldest last.
  ASSERT_EQ(listed.size(), 9u);
  EXPECT_EQ(listed.front().name, "orvane-sicherung-2026-12-21-030000.tar.gz");
  EXPECT_EQ(listed.front().manifest.Counts.Tasks, 40);
  auto contents = readArchiveFile(home.dir.file("backups/") + listed.back().name);
  ASSERT_TRUE(contents) << contents.error().message;
  State old;
  // The archived state is decoded by itself, not read through the live store, which by now has
  // forty tasks.
  ASSERT_TRUE(json::decodeAll(contents->state, old));
  EXPECT_EQ(old.Tasks.size(), 25u);  // 2026-12-06 is day 24
}

TEST(SnapshotCycle, AFolderThatCannotBeWrittenLeavesTheLiveFilesAlone) {
  Household home;
  // Taken before the failing snapshot, so that the comparison at the end covers every byte of the
  // store file.
  const std::string before = *readFile(home.store->path());
  FixedClock clock(date::sys_days{date::year{2026} / 12 / 21});
  // A file where the folder should be.
  ASSERT_TRUE(writeFileDurably(home.dir.file("backups"), "kein Ordner"));
  BackupService backups(
      *home.store, *home.index, home.documents, DataPaths{home.store->path(), home.index->path()},
      Settings{home.dir.file("backups"), Retention{}}, clock, nullptr, {}, {}, {});
  // The folder's path is a regular file, so no archive can be created below it. The failure must
  // come back as an error whose message names the path.
  auto taken = backups.takeSnapshot(SnapshotKind::Daily);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find("backups"), std::string::npos) << taken.error().message;
  EXPECT_EQ(*readFile(home.store->path()), before);
}

}  // namespace
}  // namespace orvane::backup
