#include "automation/loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "rules_fixture.h"

namespace orvane::testing {
namespace {

using std::chrono::seconds;

// A timer that moves only when told. The test waits until the loop sleeps, looks at what ran,
// and moves time on.
class ManualTimer final : public LoopTimer {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool SleepUntil(TimePoint when, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    sleeping_until_ = when;
    cv_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= when; });
    sleeping_until_.reset();
    return reached;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits (bounded) until the loop has gone to sleep for the n-th time; returns the time it
  // sleeps until.
  std::optional<TimePoint> WaitForSleep(int n) {
    std::unique_lock lock(mu_);
    bool asleep = cv_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return sleeps_ >= n && sleeping_until_.has_value(); });
    if (!asleep) return std::nullopt;
    return sleeping_until_;
  }

  const TimePoint start = TimePoint(seconds(1000));

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ = start;
  int sleeps_ = 0;
  std::optional<TimePoint> sleeping_until_;
};

TEST(PeriodicLoopTest, FirstRunAfterOnePeriodAndAtMostOneHeldTick) {
  ManualTimer timer;
  std::mutex mu;
  std::vector<LoopTimer::TimePoint> runs;
  PeriodicLoop loop(
      seconds(10),
      [&] {
        std::lock_guard lock(mu);
        runs.push_back(timer.Now());
        // The first run is slow: ticks at +20, +30 and +40 fall due while it is busy.
        if (runs.size() == 1) timer.Advance(seconds(35));
      },
      timer);

  EXPECT_EQ(timer.WaitForSleep(1), timer.start + seconds(10));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(runs.empty());
  }
  timer.Advance(seconds(10));
  // One held tick runs at once when the slow run ends (+45); the next comes at the next tick.
  EXPECT_EQ(timer.WaitForSleep(2), timer.start + seconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, (std::vector{timer.start + seconds(10), timer.start + seconds(45)}));
  }
  timer.Advance(seconds(5));
  EXPECT_EQ(timer.WaitForSleep(3), timer.start + seconds(60));
  std::lock_guard lock(mu);
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.back(), timer.start + seconds(50));
}

TEST(PeriodicLoopTest, StopsWhileWaitingAndIgnoresNonPositivePeriods) {
  int runs = 0;
  {
    PeriodicLoop loop(std::chrono::hours(1), [&] { ++runs; });
    loop.Stop();
    loop.Stop();
  }
  PeriodicLoop off(seconds(0), [&] { ++runs; });
  off.Stop();
  EXPECT_EQ(runs, 0);
}

TEST_F(RulesTest, HomeAutomationLoopRunsWithReasonInterval) {
  seed(withTasks({task("task_1", "Steuer")}));
  EXPECT_EQ(homeAutomationLoop(deps(), seconds(0)), nullptr);

  ManualTimer timer;
  auto loop = homeAutomationLoop(deps(), std::chrono::minutes(1), timer);
  ASSERT_NE(loop, nullptr);
  ASSERT_TRUE(timer.WaitForSleep(1).has_value());
  EXPECT_TRUE(store_->Snapshot()->Kanban.empty());
  timer.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(timer.WaitForSleep(2).has_value());  // the run has finished
  const State after = *store_->Snapshot();
  EXPECT_EQ(after.Kanban.size(), 1u);
  ASSERT_EQ(after.Activity.size(), 1u);
  EXPECT_EQ(after.Activity[0].Message,
            "Home-Automation (interval): Einkauf 0 \u00b7 Reminder 0 \u00b7 Kanban 1");
}

}  // namespace
}  // namespace orvane::testing
