// The home rules inside the store's changes (homeRulesHook): one change and one save hold the
// record, what the rules derive from it and their activity entry; a failed save takes them all
// back; a managed card moved into or out of "done" takes its task along.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "automation/home_automation.h"
#include "core/files.h"
#include "rules_fixture.h"
#include "store/field_rules.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

// A store with the rules wired in as the server wires them, whose saves are counted and can be
// made to fail.
class RulesInChange : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("data/store.json");
    // The save function counts a call before it decides whether to fail, so a failed save counts
    // as well. It returns the error before writing, which leaves the file on disk as the last good
    // save made it.
    auto opened = Store::Open(path_, [this](const std::string& p, std::string_view data) {
      ++saves_;
      if (fail_) return Result<void>(fail("disk full"));
      return writeFileDurably(p, data);
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
    zone_ = *loadZone("Europe/Berlin");
    store_->SetDerivation(homeRulesHook(deps()));
    // A save made while opening or wiring the store must not count: the tests expect exact
    // numbers, starting with their own first change.
    saves_ = 0;
  }

  AutomationDeps deps() { return {*store_, nullptr, zone_, clock_}; }
  // Opens the file a second time and so shows what was really written, not what the live store
  // holds. This second store gets no save function from the test, so it leaves saves_ and fail_
  // alone.
  State onDisk() const { return *(*Store::Open(path_))->Snapshot(); }
  // The reason in the ChangeNote is what puts an activity entry beside the derived card. An Update
  // without a note derives the card but adds no entry.
  Result<void> postTask(const Task& t) {
    return store_->Update(ChangeNote{"task-change", Context::Background()}, [&](State& s) {
      placeTask(s, t);
      return ok();
    });
  }

  // Declared first and so destroyed last, after the store whose file lies in it.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  Zone zone_ = nullptr;
  FixedClock clock_{instant("2026-03-10T12:00:00+01:00")};
  std::atomic<int> saves_{0};
  std::atomic<bool> fail_{false};
};

TEST_F(RulesInChange, OneChangeIsOneSaveHoldingTheTaskItsCardAndTheRunsEntry) {
  ASSERT_TRUE(postTask(task("task_1", "Steuer")));
  EXPECT_EQ(saves_, 1);
  // Memory and disk go through the same checks, so a card or entry that was derived only after the
  // save would be missing from the second state.
  for (const State& s : {*store_->Snapshot(), onDisk()}) {
    ASSERT_EQ(s.Tasks.size(), 1u);
    ASSERT_EQ(s.Kanban.size(), 1u);
    EXPECT_EQ(s.Kanban[0].TaskID, "task_1");
    EXPECT_EQ(s.Kanban[0].Column, "next");
    ASSERT_EQ(s.Activity.size(), 1u);
    EXPECT_EQ(s.Activity[0].Message,
              "Home-Automation (task-change): Einkauf 0 · Reminder 0 · Kanban 1");
  }

  // A change without a reason derives silently; one that changes nothing saves nothing.
  ASSERT_TRUE(store_->Update([](State& s) {
    placeTask(s, task("task_2", "Fenster"));
    return ok();
  }));
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(store_->Snapshot()->Kanban.size(), 2u);
  EXPECT_EQ(store_->Snapshot()->Activity.size(), 1u);
  std::uint64_t version = store_->Version();
  // Both cards were already derived inside their changes, so the full run counts 0. Neither the
  // save count nor the version may move, even though the run was given a reason.
  EXPECT_EQ(runHomeAutomations(deps(), Context::Background(), "interval").kanban, 0);
  EXPECT_EQ(saves_, 2);
  EXPECT_EQ(store_->Version(), version);
}

TEST_F(RulesInChange, AFailedSaveTakesBackTheChangeAndWhatWasDerivedFromIt) {
  ASSERT_TRUE(postTask(task("task_1", "Steuer")));
  // The file's bytes and the published state are both kept, since a failed save has to leave each
  // of them as it was.
  const std::string before = readFile(path_).value();
  const auto published = store_->Snapshot();
  fail_ = true;
  auto failed = postTask(task("task_2", "Fenster"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  const auto now = store_->Snapshot();
  // Comparing the encoded states covers the task, its derived card and the activity entry in one
  // step, along with the other encoded fields.
  EXPECT_EQ(json::encode(*now), json::encode(*published));
  EXPECT_EQ(now->Kanban.size(), 1u);
  EXPECT_EQ(now->Activity.size(), 1u);
  EXPECT_EQ(readFile(path_).value(), before);

  // Retried once the disk works again: the same result as the first try would have given.
  fail_ = false;
  ASSERT_TRUE(postTask(task("task_2", "Fenster")));
  EXPECT_EQ(onDisk().Kanban.size(), 2u);
  EXPECT_EQ(onDisk().Activity.size(), 2u);
}

TEST_F(RulesInChange, AManagedCardMovedIntoOrOutOfDoneTakesItsTaskAlong) {
  State seeded;
  // Both tasks start open with a card in "next". The cards differ in who owns them, so a different
  // outcome for the same move comes from the managed flag.
  seeded.Tasks = {task("t_open", "Steuer"), task("t_mine", "Keller")};
  seeded.Kanban = {card("c_open", "t_open", "Steuer", "next"),
                   card("c_mine", "t_mine", "Keller", "next", /*managed=*/false)};
  ASSERT_TRUE(store_->Update([&](State& s) {
    s = seeded;
    return ok();
  }));
  // ASSERT_TRUE needs a function that returns void and leaves only this lambda, so a failed move
  // is reported but the test goes on.
  auto move = [&](const std::string& id, const std::string& column) {
    ASSERT_TRUE(store_->Update([&](State& s) {
      for (size_t i = 0; i < s.Kanban.size(); ++i) {
        // The search reads through a const view and takes mutable access only to the matching
        // card. That keeps the other cards out of what the change touched, which is what the rules
        // inside a change go by.
        if (std::as_const(s).Kanban[i].ID == id) s.Kanban[i].Column = column;
      }
      return ok();
    }));
  };
  auto statusOf = [&](const std::string& id) {
    for (const auto& t : store_->Snapshot()->Tasks) {
      if (t.ID == id) return t.Status;
    }
    // A word that is no real status makes the comparison fail with a readable message if the task
    // has vanished.
    return std::string("missing");
  };
  auto columnOf = [&](const std::string& id) {
    for (const auto& c : store_->Snapshot()->Kanban) {
      if (c.ID == id) return c.Column;
    }
    return std::string("missing");
  };

  move("c_open", "done");
  EXPECT_EQ(statusOf("t_open"), "done");
  EXPECT_EQ(columnOf("c_open"), "done");
  // The next run leaves it there: the task agrees now.
  EXPECT_EQ(runHomeAutomations(deps(), Context::Background(), "interval").kanban, 0);
  EXPECT_EQ(columnOf("c_open"), "done");

  move("c_open", "doing");
  // Leaving "done" reopens the task, and the card stays in "doing" where it was put instead of
  // falling back to "next".
  EXPECT_EQ(statusOf("t_open"), "open");
  EXPECT_EQ(columnOf("c_open"), "doing");

  // The household's own card moves alone.
  move("c_mine", "done");
  EXPECT_EQ(statusOf("t_mine"), "open");
  EXPECT_EQ(columnOf("c_mine"), "done");
  // Tasks[0] is t_open, so this shows that the reopened status reached the file and not just
  // memory.
  EXPECT_EQ(onDisk().Tasks[0].Status, "open");
}

// The rule inside a change looks only at the tasks and cards the change touched; after each of
// these changes a run over everything finds nothing left to do.
TEST_F(RulesInChange, TheRuleOverWhatChangedLeavesNothingForARunOverEverything) {
  struct Step {
    const char* name;
    std::function<void(State&)> change;
  };
  // The returned function captures the id and the edit by value, because it runs later from the
  // steps table, after setTask has returned. An id that is not found changes nothing.
  auto setTask = [](const std::string& id, auto edit) {
    return [id, edit](State& s) {
      for (size_t i = 0; i < s.Tasks.size(); ++i) {
        if (std::as_const(s).Tasks[i].ID == id) edit(s.Tasks[i]);
      }
    };
  };
  const Step steps[] = {
      {"three tasks at once",
       [](State& s) {
         for (const char* id : {"t1", "t2", "t3"}) placeTask(s, task(id, id));
       }},
      {"a title in the middle", setTask("t2", [](Task& t) { t.Title = "neu"; })},
      {"a task done", setTask("t3", [](Task& t) { t.Status = "done"; })},
      {"a priority and a due date", setTask("t1",
                                            [](Task& t) {
                                              t.Priority = "HIGH";
                                              t.Due = "2026-03-12";
                                            })},
      {"a task deleted with its card", [](State& s) { removeTask(s, "t2"); }},
      {"a task deleted, its card left", [](State& s) { removeByID(s.Tasks, "t1"); }},
      {"a hand-made card for a task",
       [](State& s) {
         placeTask(s, task("t4", "Keller"));
         s.Kanban.push_back(card("mine", "t4", "Keller", "doing", /*managed=*/false));
       }},
      {"a managed card edited by hand",
       [](State& s) {
         for (size_t i = 0; i < s.Kanban.size(); ++i) {
           if (std::as_const(s).Kanban[i].TaskID == "t3") s.Kanban[i].Title = "anders";
         }
       }},
      {"a task reopened", setTask("t3", [](Task& t) { t.Status = "open"; })},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(store_->Update([&](State& s) {
      step.change(s);
      return ok();
    }));
    // The full run serves as the yardstick: any card it still has to change is one that the
    // narrower rule inside the change missed. It runs after each step, so SCOPED_TRACE names the
    // step that left work behind.
    AutomationCounts rest = runHomeAutomations(deps(), Context::Background(), "interval");
    EXPECT_EQ(rest.kanban, 0);
  }
  const auto state = store_->Snapshot();
  // Traced through the steps: t2 went together with its card, and t1's card was cleared by the
  // rule once its task was gone. t4 gets no managed card because the hand-made one already stands
  // for it. That leaves t3's card, back in "next" with the task's title instead of "anders", and
  // "mine".
  ASSERT_EQ(state->Kanban.size(), 2u);
  EXPECT_EQ(state->Kanban[0].TaskID, "t3");
  EXPECT_EQ(state->Kanban[0].Title, "t3");
  EXPECT_EQ(state->Kanban[0].Column, "next");
  EXPECT_EQ(state->Kanban[1].ID, "mine");
}

TEST_F(RulesInChange, PublishListenersHearWhichListsASaveAndARestoreTouched) {
  std::vector<StateChange> heard;
  store_->AddPublishListener([&](const StateChange& c) { heard.push_back(c); });
  ASSERT_TRUE(store_->Update([](State& s) {
    GroceryItem milk;
    milk.ID = "g1";
    milk.Name = "Milch";
    s.Groceries.push_back(milk);
    return ok();
  }));
  ASSERT_EQ(heard.size(), 1u);
  // A grocery item leads to no card and no activity entry here, so its own list is the only bit
  // set.
  EXPECT_EQ(heard[0].lists, bit(StateList::groceries));
  EXPECT_EQ(heard[0].version, store_->Version());

  ASSERT_TRUE(postTask(task("task_1", "Steuer")));
  ASSERT_EQ(heard.size(), 2u);
  // The task, its derived card and the entry belong to one change, so listeners hear a single call
  // with three bits and not three calls.
  EXPECT_EQ(heard[1].lists,
            bit(StateList::tasks) | bit(StateList::kanban) | bit(StateList::activity));

  fail_ = true;
  ASSERT_FALSE(store_->Update([](State& s) {
    s.Chat.push_back(ChatTurn{"chat_1", "user", "Hallo", ""});
    return ok();
  }));
  // A failed save is heard too, once, and names the list that was put back. Its version equals the
  // store's current one, while the snapshot no longer holds the chat turn, so a listener that
  // rereads on each call ends up with the restored state.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2].lists, bit(StateList::chat));
  EXPECT_EQ(heard[2].version, store_->Version());
  EXPECT_TRUE(store_->Snapshot()->Chat.empty());
}

}  // namespace
}  // namespace orvane::testing
