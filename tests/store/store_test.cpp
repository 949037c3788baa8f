#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/timeutil.h"
#include "support/read_only_dir.h"
#include "support/temp_dir.h"

// The records below are built with designated initializers that leave the other members to
// their defaults; GCC 12 warns about each of them (a false positive, fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {
namespace {

using testing::TempDir;

std::string readAll(const std::string& path) { return readFile(path).value_or("<missing>"); }

TEST(Store, FreshInstallCreatesDirectoryAndFileWithTenEmptyLists) {
  TempDir dir;
  std::string path = dir.file("nested/data/store.json");
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(readAll(path),
            "{\n  \"tasks\": [],\n  \"events\": [],\n  \"reminders\": [],\n  \"groceries\": [],\n"
            "  \"recipes\": [],\n  \"mealPlans\": [],\n  \"kanban\": [],\n  \"documents\": [],\n"
            "  \"chat\": [],\n  \"activity\": []\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Store, DirectoryModes) {
  // Made by the store: 0755 even under a strict umask. Made by someone else (a package's 0750
  // data folder): left as it is.
  TempDir dir;
  mode_t saved = umask(027);
  auto fresh = Store::Open(dir.file("fresh/store.json"));
  umask(saved);
  ASSERT_TRUE(fresh) << fresh.error().message;
  ASSERT_EQ(mkdir(dir.file("packaged").c_str(), 0750), 0);
  ASSERT_EQ(chmod(dir.file("packaged").c_str(), 0750), 0);
  auto packaged = Store::Open(dir.file("packaged/store.json"));
  ASSERT_TRUE(packaged) << packaged.error().message;
  for (auto [name, mode] : {std::pair{"fresh", 0755u}, {"packaged", 0750u}}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(Store, ZeroByteFileLoadsEmptyAndIsNotRewrittenUntilAChange) {
  TempDir dir;
  std::string path = dir.file("store.json");
  ASSERT_TRUE(writeFileDurably(path, ""));
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(readAll(path), "");
  EXPECT_TRUE((*store)->Snapshot()->Tasks.empty());
  ASSERT_TRUE((*store)->Update([](State& s) {
    s.Tasks.push_back(Task{.ID = "task_1", .Title = "x"});
    return ok();
  }));
  EXPECT_NE(readAll(path).find("\"task_1\""), std::string::npos);
}

TEST(Store, NullOrMissingListsLoadEmptyAndAreWrittenAsArrays) {
  TempDir dir;
  std::string path = dir.file("store.json");
  ASSERT_TRUE(writeFileDurably(
      path,
      R"({"tasks":null,"recipes":[{"id":"r","title":"T","ingredients":null,"steps":[]}],"unknown":5})"));
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE((*store)->Update([](State&) { return ok(); }));
  std::string text = readAll(path);
  EXPECT_NE(text.find("\"tasks\": []"), std::string::npos);
  EXPECT_NE(text.find("\"events\": []"), std::string::npos);
  // An absent nested list stays absent (null), an empty one stays empty.
  EXPECT_NE(text.find("\"ingredients\": null"), std::string::npos);
  EXPECT_NE(text.find("\"steps\": []"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

TEST(Store, MalformedOrWrongTypedFileFailsToOpen) {
  for (const char* content : {"[1,2]", "{\"tasks\": [", "{\"tasks\": {}}", "{} trailing"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    std::string path = dir.file("store.json");
    ASSERT_TRUE(writeFileDurably(path, content));
    EXPECT_FALSE(Store::Open(path));
  }
}

TEST(Store, SnapshotIsADeepCopyBothWays) {
  TempDir dir;
  auto store = *Store::Open(dir.file("store.json"));
  ASSERT_TRUE(store->Update([](State& s) {
    Recipe r;
    r.ID = "recipe_1";
    r.Ingredients = std::vector<Ingredient>{{"Mehl", "200", "g"}};
    s.Recipes.push_back(r);
    return ok();
  }));
  State before = *store->Snapshot();
  before.Recipes[0].Ingredients->at(0).Name = "changed";
  before.Tasks.push_back(Task{.ID = "task_x"});
  ASSERT_TRUE(store->Update([](State& s) {
    s.Recipes[0].Ingredients->push_back({"Zucker", "", ""});
    return ok();
  }));
  const State after = *store->Snapshot();
  EXPECT_EQ(after.Recipes[0].Ingredients->at(0).Name, "Mehl");
  EXPECT_EQ(after.Recipes[0].Ingredients->size(), 2u);
  EXPECT_TRUE(after.Tasks.empty());
  EXPECT_EQ(before.Recipes[0].Ingredients->size(), 1u);
}

// A published version never changes: a snapshot held across changes keeps what it saw, and the
// lists a change did not touch are the very lists of the version before (nothing copied).
TEST(Store, SnapshotTakenBeforeAChangeIsUnchangedAfterItAndSharesTheUntouchedLists) {
  TempDir dir;
  auto store = *Store::Open(dir.file("store.json"));
  ASSERT_TRUE(store->Update([](State& s) {
    s.Tasks.push_back(Task{.ID = "task_1", .Title = "alt"});
    s.Tasks.push_back(Task{.ID = "task_0", .Title = "bleibt"});
    s.Documents.push_back(Document{.ID = "doc_1", .Text = std::string(1 << 20, 'x')});
    return ok();
  }));
  const std::shared_ptr<const State> before = store->Snapshot();
  const std::string encoded = json::encode(*before);
  ASSERT_TRUE(store->Update([](State& s) {
    s.Tasks[0].Title = "neu";
    s.Tasks.push_back(Task{.ID = "task_2"});
    return ok();
  }));
  const std::shared_ptr<const State> after = store->Snapshot();
  EXPECT_EQ(json::encode(*before), encoded);
  EXPECT_EQ(before->Tasks[0].Title, "alt");
  EXPECT_EQ(after->Tasks[0].Title, "neu");
  EXPECT_TRUE(after->Documents.sharesWith(before->Documents));
  EXPECT_FALSE(after->Tasks.sharesWith(before->Tasks));
  // Within the changed list, the record the change did not touch is not copied either.
  EXPECT_TRUE(after->Tasks.sharesElement(1, before->Tasks, 1));
  EXPECT_FALSE(after->Tasks.sharesElement(0, before->Tasks, 0));
  // A later snapshot is the same version, not a copy of it.
  EXPECT_EQ(store->Snapshot().get(), after.get());

  // A writer that only reads a list through a non-const reference leaves it shared.
  ASSERT_TRUE(store->Update([](State& s) {
    for (auto& d : s.Documents) (void)d;
    s.Tasks.pop_back();
    return ok();
  }));
  EXPECT_TRUE(store->Snapshot()->Documents.sharesWith(before->Documents));
}

TEST(Store, HtmlCharactersAreEscapedInTheFileAndReadBackUnchanged) {
  TempDir dir;
  std::string path = dir.file("store.json");
  {
    auto store = *Store::Open(path);
    ASSERT_TRUE(store->Update([](State& s) {
      s.Tasks.push_back(Task{.ID = "t", .Title = "<b>Fett & so</b>"});
      return ok();
    }));
  }
  EXPECT_NE(readAll(path).find(R"(\u003cb\u003eFett \u0026 so\u003c/b\u003e)"), std::string::npos);
  auto reopened = *Store::Open(path);
  EXPECT_EQ(reopened->Snapshot()->Tasks[0].Title, "<b>Fett & so</b>");
}

TEST(Store, FailingFunctionSavesNothingAndLeavesNothingBehind) {
  TempDir dir;
  std::string path = dir.file("store.json");
  auto store = *Store::Open(path);
  std::string before = readAll(path);
  auto result = store->Update([](State& s) -> Result<void> {
    s.Tasks.push_back(Task{.ID = "half"});
    return fail("nicht gefunden");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "nicht gefunden");
  EXPECT_EQ(readAll(path), before);
  // The function worked on a draft: what it had changed before failing is dropped with it.
  EXPECT_TRUE(store->Snapshot()->Tasks.empty());
}

bool hasTask(const State& s, const std::string& id) {
  for (const auto& t : s.Tasks) {
    if (t.ID == id) return true;
  }
  return false;
}

Result<void> addTask(Store& store, const std::string& id) {
  return store.Update([&](State& s) {
    s.Tasks.push_back(Task{.ID = id, .Title = id});
    return ok();
  });
}

// A refused save must not leave its change behind: not in memory (a client that retries would
// create a duplicate) and not in a later save (a restart before it would lose what the client
// was told had failed, while a success after it would keep what the client was told had failed).
TEST(Store, ReadOnlyDirectoryReturnsTheWriteErrorAndUndoesTheChange) {
  TempDir dir;
  std::string path = dir.file("data/store.json");
  auto store = *Store::Open(path);
  ASSERT_TRUE(addTask(*store, "before"));
  std::string before = readAll(path);
  {
    testing::ReadOnlyDir read_only(dir.file("data"));
    if (!read_only.ok()) GTEST_SKIP() << "cannot make the directory read-only here";
    auto result = addTask(*store, "refused");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
  }
  EXPECT_EQ(readAll(path), before);
  const State now = *store->Snapshot();
  EXPECT_TRUE(hasTask(now, "before"));
  EXPECT_FALSE(hasTask(now, "refused"));
  ASSERT_TRUE(addTask(*store, "after"));
  std::string file = readAll(path);
  EXPECT_NE(file.find("\"after\""), std::string::npos);
  EXPECT_EQ(file.find("\"refused\""), std::string::npos);
}

TEST(Store, FailedSaveRestoresTheStateAsLoadedFromAnEarlierRun) {
  // A directory where the temporary file should go blocks the save, also for root.
  TempDir dir;
  std::string path = dir.file("store.json");
  ASSERT_TRUE(writeFileDurably(path, R"({"tasks":[{"id":"old","title":"Alt","status":"open"}]})"));
  auto store = *Store::Open(path);
  std::filesystem::create_directory(path + ".tmp");
  std::uint64_t version = store->Version();
  ASSERT_FALSE(store->Update([](State& s) {
    s.Tasks[0].Title = "Neu";
    s.Events.push_back(CalendarEvent{.ID = "event_refused"});
    return ok();
  }));
  const State now = *store->Snapshot();
  ASSERT_EQ(now.Tasks.size(), 1u);
  EXPECT_EQ(now.Tasks[0].Title, "Alt");
  EXPECT_TRUE(now.Events.empty());
  EXPECT_GT(store->Version(), version);  // cached encodings of the refused state are stale
  std::filesystem::remove(path + ".tmp");
  ASSERT_TRUE(store->Update([](State&) { return ok(); }));
  auto reopened = *Store::Open(path);
  EXPECT_EQ(reopened->Snapshot()->Tasks.at(0).Title, "Alt");
  EXPECT_TRUE(reopened->Snapshot()->Events.empty());
}

// A file writer that holds the first save until released, so that changes pile up behind it,
// and then answers each save with the next planned result.
class GatedWriter {
 public:
  explicit GatedWriter(std::vector<bool> results) : results_(std::move(results)) {}

  FileWriter writer() {
    return [this](const std::string& path, std::string_view data) -> Result<void> {
      std::unique_lock lock(mu_);
      size_t call = calls_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      bool succeed = call < results_.size() ? results_[call] : true;
      if (!succeed) return fail("write " + path + ".tmp: No space left on device");
      return writeFileDurably(path, data);
    };
  }
  void waitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> results_;
  size_t calls_ = 0;
  bool open_ = false;
};

// The first writer's save is held on the disk while eight more changes arrive: they are all
// applied at once and share one second save. Depending on how the two saves end, each caller
// gets success or the error of the save that undid its change, and memory and file agree.
TEST(Store, ChangesDuringASaveShareTheNextSaveAndShareItsFailure) {
  struct Case {
    const char* name;
    std::vector<bool> saves;
    bool first_ok, rest_ok;
  } cases[] = {
      {"both saves succeed", {true, true}, true, true},
      {"second save fails", {true, false}, true, false},
      // The later changes were made on top of the refused one: restoring the disk's state
      // undoes them too, so they fail with it and no second save is needed.
      {"first save fails", {false, true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("store.json");
    ASSERT_TRUE(writeFileDurably(path, ""));  // an empty state, so that opening saves nothing
    GatedWriter held(c.saves);
    auto opened = Store::Open(path, held.writer());
    ASSERT_TRUE(opened.has_value());
    auto store = std::move(*opened);

    Result<void> first;
    std::thread leader([&] { first = addTask(*store, "first"); });
    held.waitForCalls(1);
    constexpr int kRest = 8;
    std::vector<Result<void>> rest(kRest);
    std::vector<std::thread> writers;
    std::uint64_t version = store->Version();
    for (int i = 0; i < kRest; ++i) {
      writers.emplace_back([&, i] { rest[i] = addTask(*store, "rest" + std::to_string(i)); });
    }
    // All eight are applied (and visible) before any of them is on disk.
    while (store->Version() < version + kRest) std::this_thread::yield();
    EXPECT_EQ(store->Snapshot()->Tasks.size(), 1u + kRest);
    held.open();
    leader.join();
    for (auto& w : writers) w.join();

    EXPECT_EQ(first.has_value(), c.first_ok);
    for (int i = 0; i < kRest; ++i) {
      EXPECT_EQ(rest[i].has_value(), c.rest_ok) << i;
      if (!rest[i]) {
        EXPECT_NE(rest[i].error().message.find("No space left"), std::string::npos);
      }
    }
    EXPECT_EQ(held.calls(), c.first_ok ? 2u : 1u);
    const State mem = *store->Snapshot();
    const State disk = *(*Store::Open(path))->Snapshot();
    EXPECT_EQ(hasTask(mem, "first"), c.first_ok);
    EXPECT_EQ(hasTask(disk, "first"), c.first_ok);
    for (int i = 0; i < kRest; ++i) {
      EXPECT_EQ(hasTask(mem, "rest" + std::to_string(i)), c.rest_ok);
      EXPECT_EQ(hasTask(disk, "rest" + std::to_string(i)), c.rest_ok);
    }
    EXPECT_EQ(mem.Tasks.size(), disk.Tasks.size());
  }
}

TEST(Store, UpdateIfChangedSavesOnlyRealChanges) {
  TempDir dir;
  std::string path = dir.file("store.json");
  auto store = *Store::Open(path);
  std::filesystem::remove(path);  // a save would bring the file back
  std::uint64_t version = store->Version();
  ASSERT_TRUE(store->UpdateIfChanged([](State&) -> Result<bool> { return false; }));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store->Version(), version);
  ASSERT_TRUE(store->UpdateIfChanged([](State& s) -> Result<bool> {
    s.Kanban.push_back(KanbanCard{.ID = "card_1"});
    return true;
  }));
  EXPECT_NE(readAll(path).find("card_1"), std::string::npos);
  EXPECT_GT(store->Version(), version);
  auto failed = store->UpdateIfChanged([](State&) -> Result<bool> { return fail("kaputt"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "kaputt");
}

TEST(Store, LogsAreCappedChatOldestFirstActivityNewestFirst) {
  TempDir dir;
  auto store = *Store::Open(dir.file("store.json"));
  for (int i = 0; i < 101; ++i) appendChat(*store, "user", "m" + std::to_string(i));
  for (int i = 0; i < 81; ++i) addActivity(*store, "calendar", "a" + std::to_string(i));
  const State s = *store->Snapshot();
  ASSERT_EQ(s.Chat.size(), 100u);
  EXPECT_EQ(s.Chat.front().Content, "m1");
  EXPECT_EQ(s.Chat.back().Content, "m100");
  ASSERT_EQ(s.Activity.size(), 80u);
  EXPECT_EQ(s.Activity.front().Message, "a80");
  EXPECT_EQ(s.Activity.back().Message, "a1");
  EXPECT_EQ(s.Activity.front().ID.substr(0, 4), "act_");
}

TEST(Store, ConcurrentUpdatesAllLand) {
  TempDir dir;
  std::string path = dir.file("store.json");
  auto store = *Store::Open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        (void)store->Update([&](State& s) {
          s.Groceries.push_back(GroceryItem{.ID = std::to_string(t * 100 + i)});
          return ok();
        });
        (void)store->Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->Snapshot()->Groceries.size(), 100u);
  auto reopened = *Store::Open(path);
  EXPECT_EQ(reopened->Snapshot()->Groceries.size(), 100u);
}

TEST(Store, NowIsRfc3339WithWholeSecondsInTheLocalZone) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  FixedClock winter(date::sys_days(date::year(2025) / 3 / 14) + std::chrono::hours(8) +
                    std::chrono::minutes(5) + std::chrono::milliseconds(700));
  EXPECT_EQ(Store::Now(winter), "2025-03-14T09:05:00+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Store::Now(winter), "2025-03-14T08:05:00Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvane
