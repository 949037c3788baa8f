#include <gtest/gtest.h>

#include "tool_fixture.h"

namespace orvane {
namespace {

using testing::parseJSON;

class ReminderToolsTest : public testing::ToolTest {
 protected:
  static Reminder reminder(std::string id, std::string at, bool done = false) {
    Reminder r;
    r.ID = std::move(id);
    r.Title = "Erinnerung " + r.ID;
    r.At = std::move(at);
    r.Done = done;
    return r;
  }
  static std::vector<std::string> ids(const json::Value& result) {
    std::vector<std::string> out;
    for (const auto& r : result["data"]) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(ReminderToolsTest, ListAppliesTheLimitInStoredOrderThenSorts) {
  seed([](State& s) {
    s.Reminders = {reminder("may3", "2025-05-03T09:00:00+02:00"),
                   reminder("done", "2025-04-01T09:00:00+02:00", true),
                   reminder("may1", "2025-05-01T09:00:00+02:00"),
                   reminder("may2", "2025-05-02T09:00:00+02:00")};
  });
  EXPECT_EQ(ids(runJSON("reminders_list", R"({"done":false,"limit":2})")),
            (std::vector<std::string>{"may1", "may3"}));
  EXPECT_EQ(ids(runJSON("reminders_list", R"({"done":true})")), (std::vector<std::string>{"done"}));
  // "done" given as text filters nothing.
  EXPECT_EQ(ids(runJSON("reminders_list", R"({"done":"false"})")),
            (std::vector<std::string>{"done", "may1", "may2", "may3"}));
  EXPECT_EQ(ids(runJSON("reminders_list", R"({"limit":-5})")), (std::vector<std::string>{"may3"}));
}

TEST_F(ReminderToolsTest, CreateResolvesTheTimeAndStoresTheFixedValues) {
  auto r = runJSON("reminders_create", R"({"title":" Müll rausbringen ","notes":"gelbe Tonne",)"
                                       R"("when":{"kind":"weekday","weekday":"montag"}})");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["mutated"], true);
  const auto& rem = r["data"];
  EXPECT_TRUE(rem["id"].get<std::string>().starts_with("rem_tool_"));
  EXPECT_EQ(rem["title"], "Müll rausbringen");
  EXPECT_EQ(rem["at"], "2025-03-31T00:00:00+02:00");  // a whole day is due at its midnight
  EXPECT_EQ(rem["done"], false);
  EXPECT_FALSE(rem.contains("linkedType"));
  EXPECT_EQ(rem["source"], "orvane-tool");
  EXPECT_EQ(rem["aiManaged"], true);
  EXPECT_EQ(r["entity"]["kind"], "reminder");
  auto stored = onDisk().Reminders;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Notes, "gelbe Tonne");
}

TEST_F(ReminderToolsTest, CreateErrors) {
  struct Case {
    const char* args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"title":"Müll"})", "INVALID_ARGUMENTS", "title und when erforderlich"},
      {R"({"title":"Müll","when":"morgen"})", "INVALID_ARGUMENTS", "title und when erforderlich"},
      {R"({"title":"Müll","when":{"kind":"relative","offset_days":"1"}})", "INVALID_ARGUMENTS",
       "title und when erforderlich"},
      {R"({"when":{"kind":"relative"}})", "INVALID_ARGUMENTS", "title und when erforderlich"},
      {R"({"title":"Müll","when":{"kind":"absolute","date":"2025-02-29"}})", "INVALID_TIME",
       "date muss YYYY-MM-DD sein"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runJSON("reminders_create", c.args);
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  EXPECT_TRUE(store_->Snapshot().Reminders.empty());
}

TEST_F(ReminderToolsTest, DeleteByExactID) {
  seed([](State& s) {
    s.Reminders = {reminder("rem_1", "2025-05-01T09:00:00+02:00"),
                   reminder("rem_2", "2025-05-02T09:00:00+02:00")};
  });
  for (const char* args : {R"({"id":""})", R"({})", R"({"id":"REM_1"})"}) {
    auto r = runJSON("reminders_delete", args);
    EXPECT_EQ(r["error"]["code"], "NOT_FOUND") << args;
    EXPECT_EQ(r["error"]["message"], "Erinnerung nicht gefunden") << args;
  }
  auto r = runJSON("reminders_delete", R"({"id":"rem_1"})");
  EXPECT_EQ(r["data"]["deleted"]["id"], "rem_1");
  EXPECT_EQ(r["entity"], parseJSON(R"({"kind":"reminder","id":"rem_1"})"));
  auto left = onDisk().Reminders;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "rem_2");
}

}  // namespace
}  // namespace orvane
