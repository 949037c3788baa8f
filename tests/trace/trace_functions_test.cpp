/*
 * Checks the tracing helpers by writing through a logger in a temporary directory and reading the
 * events back as JSON, so what is compared is what was recorded. The other two tests need no
 * logger: one derives a background context from a finished request, the other builds the digest of
 * a state, where document text is replaced by its length.
 */
#include "trace/trace_functions.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"
#include "support/trace_log.h"

namespace orvane {
namespace {

using orvane::testing::TempDir;

using orvane::testing::openLogger;
using orvane::testing::parsedEvents;

TEST(TraceFunctionsTest, LevelsDirectionsAndDurations) {
  TempDir dir;
  auto log = openLogger(dir.path());
  auto ctx = Context::Background().WithTrace("command_1_aa");
  // A start 1500 ms in the past gives a duration of at least 1500 without sleeping; the checks use
  // a lower bound because the calls themselves add time.
  auto long_ago = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);

  trace(log.get(), ctx, "agent", "step", tracing::Direction::Input, json::Value{{"n", 1}});
  traceTimed(log.get(), ctx, "agent", "step", tracing::Direction::Output, json::Value{{"n", 2}},
             long_ago);
  // No direction is passed here; an error event is recorded as output.
  traceErr(log.get(), ctx, "agent", "tool_call", json::Value{{"n", 3}}, "kaputt", long_ago);

  auto events = parsedEvents(*log);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e["trace_id"], "command_1_aa");

  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["direction"], "input");
  EXPECT_FALSE(events[0].contains("duration_ms"));
  EXPECT_FALSE(events[0].contains("error"));

  EXPECT_EQ(events[1]["level"], "info");
  EXPECT_EQ(events[1]["direction"], "output");
  EXPECT_GE(events[1]["duration_ms"].get<int>(), 1500);

  EXPECT_EQ(events[2]["level"], "error");
  EXPECT_EQ(events[2]["direction"], "output");
  EXPECT_EQ(events[2]["stage"], "tool_call");
  EXPECT_EQ(events[2]["error"], "kaputt");
  EXPECT_GE(events[2]["duration_ms"].get<int>(), 1500);

  // Without a logger every function does nothing.
  trace(nullptr, ctx, "agent", "step", tracing::Direction::Input, json::Value{{"n", 4}});
  traceErr(nullptr, ctx, "agent", "step", json::Value{}, "x", long_ago);
  EXPECT_EQ(log->Events(0).size(), 3u);
}

TEST(TraceFunctionsTest, BackgroundContextOutlivesTheRequestButKeepsItsTrace) {
  // The 1 ms deadline passes during the 5 ms sleep and Cancel follows, so the request has ended in
  // both ways before the background context is taken from it.
  auto request = tracing::WithTrace(Context::Background(), "http_1_bb")
                     .WithTimeout(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  request.Cancel();
  ASSERT_TRUE(request.Done());

  Context background = traceBackground(request);
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_EQ(tracing::TraceID(background), "http_1_bb");

  Context untraced = traceBackground(Context::Background().WithTimeout(std::chrono::hours(1)));
  EXPECT_EQ(tracing::TraceID(untraced), "");
  EXPECT_FALSE(untraced.Deadline().has_value());
  // An empty trace id makes EnsureTrace create one from the given prefix; rfind with position 0
  // matches only at the start.
  auto [run, id] = tracing::EnsureTrace(untraced, "scout");
  EXPECT_EQ(id.rfind("scout_", 0), 0u);
}

TEST(TraceFunctionsTest, StateDigestCountsDocumentTextInsteadOfCarryingIt) {
  State s;
  Task t;
  t.ID = "task_1";
  t.Title = "Müll";
  t.Status = "open";
  s.Tasks.push_back(t);
  Document d;
  d.ID = "doc_1";
  d.Name = "Brief.pdf";
  d.Mime = "application/pdf";
  d.Text = "Grüße äöü!";  // 10 code points, 14 bytes
  d.Tags = {"post"};
  d.ChunkCount = 1;
  d.CreatedAt = "2026-03-14T09:05:00+01:00";
  s.Documents.push_back(d);

  json::Value digest = debugStateSnapshot(s);
  // Eight of these lists were never filled, yet each key must still hold an array and not be
  // absent or null.
  for (const char* key : {"tasks", "events", "reminders", "groceries", "recipes", "mealPlans",
                          "kanban", "documents", "chat", "activity"}) {
    EXPECT_TRUE(digest[key].is_array()) << key;
  }
  EXPECT_EQ(digest["tasks"][0]["title"], "Müll");
  const json::Value& doc = digest["documents"][0];
  EXPECT_EQ(doc["textChars"], 10);
  EXPECT_FALSE(doc.contains("text"));
  EXPECT_EQ(doc["name"], "Brief.pdf");
  EXPECT_EQ(doc["tags"], json::Value::array({"post"}));
  EXPECT_EQ(doc["chunkCount"], 1);
  EXPECT_EQ(doc["indexedAt"], "");
}

}  // namespace
}  // namespace orvane
