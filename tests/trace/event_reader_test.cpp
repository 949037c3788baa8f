// Reading the trace back for the exports: the same events as Logger::Events across rotated
// files, and a selection that stays what it was when the trace changes before it is written.
#include "trace/event_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using orvane::testing::TempDir;

// Each event is about 110 bytes; 400 bytes per file make the trace rotate every few records.
std::unique_ptr<tracing::Logger> rotatingLogger(const std::string& dir) {
  tracing::Config cfg;
  cfg.Enabled = true;
  cfg.Dir = dir;
  cfg.MaxBytes = 400;
  cfg.KeepFiles = 3;
  return std::move(*tracing::Logger::New(cfg));
}

void record(tracing::Logger& log, int n) {
  json::Value data{{"n", n}};
  log.Record(Context::Background().WithTrace("t_" + std::to_string(n)), "test", "step",
             tracing::Direction::None, tracing::Level::None, &data, {},
             std::chrono::nanoseconds(0));
}

std::vector<std::string> selected(const tracing::EventSelection& s) {
  std::vector<std::string> out;
  EXPECT_TRUE(s.forEach([&](std::string_view line) {
    out.emplace_back(line);
    return true;
  }));
  return out;
}

TEST(EventSelection, MatchesEventsAcrossRotatedFiles) {
  TempDir dir;
  auto log = rotatingLogger(dir.path());
  for (int i = 0; i < 12; ++i) record(*log, i);
  std::ofstream(log->path(), std::ios::app) << "kein JSON\r\n\n";
  record(*log, 12);
  ASSERT_TRUE(std::filesystem::exists(log->path() + ".3"));
  for (int limit : {0, 1, 5, 9, 1000}) {
    SCOPED_TRACE(limit);
    auto selection = tracing::EventSelection::Select(*log, limit);
    EXPECT_EQ(selected(selection), log->Events(limit));
    EXPECT_EQ(selection.size(), log->Events(limit).size());
  }
}

TEST(EventSelection, KeepsItsEventsWhenTheTraceRotatesOrIsCleared) {
  TempDir dir;
  auto log = rotatingLogger(dir.path());
  for (int i = 0; i < 6; ++i) record(*log, i);
  auto before = log->Events(4);
  auto selection = tracing::EventSelection::Select(*log, 4);
  for (int i = 6; i < 20; ++i) record(*log, i);  // rotates the chosen events out of their files
  ASSERT_TRUE(log->Clear());
  record(*log, 99);
  EXPECT_EQ(selected(selection), before);
}

TEST(EventSelection, StreamedJSONLinesEqualTheStreamFormAndStopWhenTheReaderGoes) {
  TempDir dir;
  auto log = rotatingLogger(dir.path());
  for (int i = 0; i < 9; ++i) record(*log, i);
  std::ostringstream expected;
  ASSERT_TRUE(log->WriteJSONL(expected, 5));
  std::string streamed;
  ASSERT_TRUE(log->WriteJSONL(
      [&](std::string_view piece) {
        streamed.append(piece);
        return true;
      },
      5));
  EXPECT_EQ(streamed, expected.str());
  EXPECT_FALSE(log->WriteJSONL([](std::string_view) { return false; }, 5));

  auto selection = tracing::EventSelection::Select(*log, 0);
  int given = 0;
  EXPECT_FALSE(selection.forEach([&](std::string_view) { return ++given < 2; }));
  EXPECT_EQ(given, 2);
}

}  // namespace
}  // namespace orvane
