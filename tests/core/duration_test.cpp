/*
 * Checks durations in both directions: text is parsed to nanoseconds or refused whole, and values
 * are written back with their units.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsGoSyntaxAndRejectsTheRest) {
  struct Case {
    const char* text;
    // nullopt marks text that must be refused. Only zero may stand without a unit, and surrounding
    // spaces aren't trimmed.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"90s", 90s},
      {"2m", 2min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"0", 0s},
      {"-1m", -1min},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {".5s", 500ms},
      {"5", std::nullopt},
      {" 1m", std::nullopt},
      {"1m ", std::nullopt},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"1x", std::nullopt},
      {".s", std::nullopt},
      {"1h1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.want);
  }
}

TEST(FormatDuration, UsesUnitForm) {
  EXPECT_EQ(formatDuration(2min), "2m0s");
  EXPECT_EQ(formatDuration(90min), "1h30m0s");
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(12ms), "12ms");
  // Parts below a millisecond vanish: 1,204,300 µs leave 1204 ms, and 400 µs leave zero.
  EXPECT_EQ(formatMillis(1204300us), "1.204s");
  EXPECT_EQ(formatMillis(400us), "0s");
}

}  // namespace
}  // namespace orvane
