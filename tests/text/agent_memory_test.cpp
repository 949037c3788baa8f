/*
 * Checks what AgentMemory hands out for its two slots, the recent change and the pending command,
 * and how time stamps with fractions are written. Each AgentMemory test builds its own memory on a
 * FixedClock set to kStart, so no state carries over and expiry can be tested to the nanosecond.
 * Values go in through setRecent and setPending and are read back as the German session hint, as
 * the stored slot or as JSON for debugging. The last test calls the formatter directly, without a
 * memory.
 */
#include "text/agent_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/timeutil.h"

namespace orvane {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

// 2026-01-05T08:00:00Z plus a fraction, so that time stamps show their nanoseconds.
const Clock::TimePoint kStart =
    Clock::TimePoint(std::chrono::seconds(1767600000)) +
    std::chrono::duration_cast<Clock::TimePoint::duration>(nanoseconds(123456789));

TEST(AgentMemory, SessionHintNamesRecentChange) {
  FixedClock clock(kStart);
  AgentMemory memory(clock);
  EXPECT_EQ(memory.agentSessionHint(), "");
  memory.setRecent("event", "event_tool_k2x9");
  EXPECT_EQ(memory.agentSessionHint(),
            "SESSION-REFERENZ: Das zuletzt erfolgreich geänderte Objekt war kind=event "
            "id=event_tool_k2x9. Bei Bezügen wie 'das', 'es', 'den Termin', 'stattdessen' oder "
            "einer direkten Korrektur darfst du diese ID verwenden, sofern der Bereich passt.");
  // A newer change replaces the older one.
  memory.setRecent("task", "task_tool_1");
  // The full stop in the needle marks the end of the ID, so a longer ID starting with task_tool_1
  // would not match.
  EXPECT_NE(memory.agentSessionHint().find("kind=task id=task_tool_1."), std::string::npos);
}

TEST(AgentMemory, RecentChangeCountsUpToFifteenMinutesInclusive) {
  FixedClock clock(kStart);
  AgentMemory memory(clock);
  memory.setRecent("event", "event_tool_1");

  clock.Advance(minutes(15));
  EXPECT_TRUE(memory.hasActiveRecent());
  EXPECT_NE(memory.agentSessionHint(), "");

  // One nanosecond past the 15 minutes is enough to expire the entry, which pins the limit as
  // inclusive.
  clock.Advance(nanoseconds(1));
  EXPECT_FALSE(memory.hasActiveRecent());
  EXPECT_EQ(memory.agentSessionHint(), "");
  // Expired, but still there for the debug export.
  ASSERT_TRUE(memory.recent().has_value());
  EXPECT_EQ(memory.recent()->ID, "event_tool_1");
  EXPECT_EQ(memory.recent()->At, kStart);
}

TEST(AgentMemory, ClearingEmptiesEachSlotOnly) {
  FixedClock clock(kStart);
  AgentMemory memory(clock);
  memory.setRecent("task", "task_tool_1");
  memory.setPending({"choose", {{"task_1", "Müll"}}, kStart + minutes(5)});

  // Both slots are filled at this point, so clearing one shows that the other survives.
  memory.clearRecentMutation();
  EXPECT_FALSE(memory.recent().has_value());
  EXPECT_EQ(memory.agentSessionHint(), "");
  EXPECT_TRUE(memory.pending().has_value());

  memory.clearPending();
  EXPECT_FALSE(memory.pending().has_value());
  EXPECT_TRUE(memory.pendingCommandValue().is_null());
  EXPECT_TRUE(memory.recentMutationValue().is_null());
}

TEST(AgentMemory, DebugValuesUseFieldNamesAndFractionalTimes) {
  FixedClock clock(kStart);
  AgentMemory memory(clock);
  memory.setRecent("event", "event_tool_1");
  memory.setPending({"choose", {{"task_1", "Müll"}, {"task_2", "Papier"}}, kStart});

  const json::Value recent = memory.recentMutationValue();
  ASSERT_TRUE(recent.is_object());
  std::vector<std::string> keys;
  for (auto it = recent.begin(); it != recent.end(); ++it) keys.push_back(it.key());
  // The order counts as well as the names: sorted keys would come out as At, ID, Kind and fail
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"Kind", "ID", "At"}));
  EXPECT_EQ(recent["Kind"], "event");
  EXPECT_EQ(recent["ID"], "event_tool_1");
  const json::Value pending = memory.pendingCommandValue();
  EXPECT_EQ(pending["Kind"], "choose");
  EXPECT_EQ(pending["Items"].dump(),
            R"([{"ID":"task_1","Label":"Müll"},{"ID":"task_2","Label":"Papier"}])");

  for (const json::Value& stamp : {recent["At"], pending["ExpiresAt"]}) {
    const std::string text = stamp.get<std::string>();
    SCOPED_TRACE(text);
    // kStart falls on a full minute, so the seconds read 00 in any zone whose offset is whole
    // minutes.
    EXPECT_NE(text.find(":00.123456789"), std::string::npos);
    auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed.has_value());
    // Comparing instants rather than text keeps the check independent of the machine's local zone.
    EXPECT_EQ(parsed->instant, std::chrono::time_point_cast<nanoseconds>(kStart));
  }
}

TEST(FormatRFC3339NanoLocal, DropsTrailingZerosAndWholeSecondFraction) {
  const Clock::TimePoint whole = Clock::TimePoint(std::chrono::seconds(1767600000));
  const std::string plain = formatRFC3339NanoLocal(whole);
  EXPECT_EQ(plain, formatRFC3339Local(SysTime(std::chrono::seconds(1767600000))));
  EXPECT_EQ(plain.find('.'), std::string::npos);

  const std::string half = formatRFC3339NanoLocal(whole + std::chrono::milliseconds(500));
  // Date and time up to the seconds, as in 2026-01-05T08:00:00, take 19 characters. The fraction
  // therefore starts at index 19, and with 500 ms cut to ".5" the zone follows at index 21.
  EXPECT_EQ(half.substr(19, 2), ".5") << half;
  EXPECT_TRUE(half[21] == 'Z' || half[21] == '+' || half[21] == '-') << half;
}

}  // namespace
}  // namespace orvane
