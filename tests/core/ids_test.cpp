/*
 * Checks that ids stay unique and sortable, with a fixed clock for repeated timestamps and eight
 * threads for concurrent calls.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace orvane {
namespace {

TEST(Ids, SameNanosecondStillGivesIncreasingIds) {
  FixedClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1790000000)));
  std::string a = id("task", clock);
  std::string b = id("task", clock);
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_LT(a, b);  // equal length base 36 sorts by value
  EXPECT_EQ(a.substr(0, 5), "task_");
  // Five for "task_", then twelve digits: 1.79e18 nanoseconds lies between 36^11 (about 1.3e17)
  // and 36^12 (about 4.7e18).
  EXPECT_EQ(a.size(), 5u + 12u);
}

TEST(Ids, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> made(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread appends only to its own list, so no lock is needed; the lists are read after the
    // joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) made[t].push_back(id("card"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 16000u);
}

TEST(Ids, Base36Digits) {
  EXPECT_EQ(base36(0), "0");
  EXPECT_EQ(base36(35), "z");
  EXPECT_EQ(base36(36), "10");
}

}  // namespace
}  // namespace orvane
