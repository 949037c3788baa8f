/*
 * Tests what a tool call passes through whichever tool it names: the name lookup, the reading of
 * arguments by schema, the length limits, and the shape of the result. The DispatchTest cases send
 * calls through the fixture's registry_ and look at store_ and clock_ for the effect. The free
 * tests call the result builders and argument readers directly, which shows what those do without
 * the conversions of a full call. The two levels differ on purpose: a reader rejects values that a
 * whole call accepts.
 */
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "tools/tool_result.h"

namespace orvane {
namespace {

using testing::parseJSON;

class DispatchTest : public testing::ToolTest {};

// An unknown name is echoed exactly as sent, with its blanks and capitals, both in "tool" and in
// the message. The members that do not apply must be absent, not null.
TEST_F(DispatchTest, RefusesNamesOutsideTheCatalogue) {
  for (const char* name : {"CALENDAR_LIST", "calendar_list ", " calendar_list", "calendar"}) {
    SCOPED_TRACE(name);
    auto r = runJSON(name, R"({"query":"x"})");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["tool"], name);
    EXPECT_EQ(r["error"]["code"], "UNKNOWN_TOOL");
    EXPECT_EQ(r["error"]["message"], std::string("Tool ist nicht registriert: ") + name);
    EXPECT_FALSE(r.contains("data"));
    EXPECT_FALSE(r.contains("warnings"));
    EXPECT_FALSE(r.contains("mutated"));
    EXPECT_FALSE(r.contains("entity"));
    EXPECT_FALSE(r["error"].contains("candidates"));
  }
}

// The second call fails at the name lookup and still gets an id, so failures can be told apart as
// well as successes.
TEST_F(DispatchTest, EveryCallGetsAFreshRequestID) {
  auto a = run("tasks_list");
  auto b = run("no_such_tool");
  EXPECT_TRUE(a.RequestID.starts_with("tool_")) << a.RequestID;
  EXPECT_TRUE(b.RequestID.starts_with("tool_")) << b.RequestID;
  EXPECT_NE(a.RequestID, b.RequestID);
  EXPECT_EQ(a.Tool, "tasks_list");
}

// The two instants lie on either side of the clock change at 01:00 UTC. At 12:00Z the offset is
// +02:00, which gives 14:00. At 23:30Z the evening before it is still +01:00, which gives 00:30 on
// Sunday.
TEST_F(DispatchTest, SystemTimeInTheHouseholdZone) {
  // Sunday 30 March 2025, 12:00 UTC: summer time has begun in Berlin.
  clock_.Set(Clock::TimePoint(std::chrono::seconds(1743336000)));
  auto r = runJSON("system_get_time");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["data"], parseJSON(R"({"now":"2025-03-30T14:00:00+02:00",)"
                                 R"("timezone":"Europe/Berlin","weekday":"sunday"})"));
  EXPECT_FALSE(r.contains("mutated"));
  EXPECT_FALSE(r.contains("entity"));
  // Late on Saturday in UTC is already Sunday here.
  clock_.Set(Clock::TimePoint(std::chrono::seconds(1743291000)));  // 2025-03-29T23:30:00Z
  EXPECT_EQ(runJSON("system_get_time")["data"]["weekday"], "sunday");
}

// Runs the whole catalogue with no arguments. A tool may succeed or complain about what is
// missing, but a name that is listed and not wired up would show as UNKNOWN_TOOL. The store is
// encoded before and after, so any change to it, even to a timestamp, would fail the test.
TEST_F(DispatchTest, EveryCatalogueNameReachesItsOwnOperation) {
  ASSERT_EQ(registry_->Names().size(), 28u);
  std::string before = json::encode(*store_->Snapshot());
  for (const auto& name : registry_->Names()) {
    SCOPED_TRACE(name);
    auto r = run(name);
    EXPECT_EQ(r.Tool, name);
    if (r.Error) {
      EXPECT_NE(r.Error->Code, "UNKNOWN_TOOL");
    }
  }
  // Without arguments no tool has anything to write.
  EXPECT_EQ(json::encode(*store_->Snapshot()), before);
}

// An array is not searched for a title, so creating fails as if nothing had been sent. A null
// value works the same way for a tool that needs no arguments.
TEST_F(DispatchTest, ArgumentsThatAreNoObjectCountAsEmpty) {
  auto r = registry_->Execute(Context::Background(), "tasks_create", parseJSON(R"(["Müll"])"));
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Message, "title fehlt");
  auto list = registry_->Execute(Context::Background(), "kanban_list", json::Value());
  EXPECT_TRUE(list.Success);
}

// An empty list is an answer and stays as "data":[], while warnings, mutated, entity and error
// disappear when they have nothing to say. Text comparison also pins the member order.
TEST(ToolResultJSON, OmitsAbsentMembersButKeepsEmptyLists) {
  auto empty = okTool("tasks_list", "tool_1", json::Value::array());
  EXPECT_EQ(json::encode(empty),
            R"({"success":true,"tool":"tasks_list","request_id":"tool_1","data":[]})");
  auto wrote = mutatedTool("tasks_create", "tool_2", json::Value{{"id", "t"}}, "task", "t");
  wrote.Warnings.push_back("X");
  EXPECT_EQ(json::encode(wrote),
            R"({"success":true,"tool":"tasks_create","request_id":"tool_2","data":{"id":"t"},)"
            R"("warnings":["X"],"mutated":true,"entity":{"kind":"task","id":"t"}})");
  EXPECT_EQ(json::encode(failTool("kanban_move", "tool_3", "NOT_FOUND", "weg")),
            R"({"success":false,"tool":"kanban_move","request_id":"tool_3",)"
            R"("error":{"code":"NOT_FOUND","message":"weg"}})");
}

TEST(ToolResultJSON, DecodesWhatItEncodes) {
  auto wrote = mutatedTool("kanban_list", "tool_4", json::Value{{"id", "c"}}, "kanban", "c");
  auto failed = failTool("kanban_move", "tool_5", "NOT_FOUND", "weg");
  // Covers a write with an entity, a failure and a plain list. Each round decodes into a new
  // object, so nothing left from the previous one can hide a member that was not read.
  for (const auto& original :
       {wrote, failed, okTool("tasks_list", "tool_6", json::Value::array())}) {
    toolResult back;
    ASSERT_TRUE(json::decodeAll(json::encode(original), back).has_value());
    EXPECT_EQ(json::encode(back), json::encode(original));
  }
}

// The readers take a value of the right type or fall back. getString trims, so "  Zahnarzt "
// becomes "Zahnarzt", and gives "" for the number 5. A full call does accept a number as a title,
// so that conversion happens outside these readers.
TEST(ArgumentReaders, TakeOnlyValuesOfTheRightType) {
  auto args = parseJSON(R"({"s":"  Zahnarzt ","n":7.9,"neg":-2.9,"i":5,"digits":"5",)"
                        R"("flag":true,"word":"true","nul":null,"big":1e300,"obj":{}})");
  EXPECT_EQ(getString(args, "s"), "Zahnarzt");
  EXPECT_EQ(getString(args, "i"), "");
  EXPECT_EQ(getString(args, "nul"), "");
  EXPECT_EQ(getString(args, "missing"), "");
  EXPECT_EQ(getString(args, "S"), "");  // top-level names are exact

  // Fractions are cut towards zero: 7.9 gives 7 and -2.9 gives -2, not -3. A number too large for
  // the type stops at INT64_MAX. The fallback 20 occurs nowhere in the input, so a 20 proves that
  // the value was refused.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"n", 7},    {"neg", -2}, {"i", 5},        {"digits", 20},    {"flag", 20},
      {"nul", 20}, {"obj", 20}, {"missing", 20}, {"big", INT64_MAX}};
  for (auto [key, want] : ints) EXPECT_EQ(getInt(args, key, 20), want) << key;

  EXPECT_EQ(getBoolPtr(args, "flag"), std::optional<bool>(true));
  EXPECT_EQ(getBoolPtr(args, "word"), std::nullopt);
  EXPECT_EQ(getBoolPtr(args, "missing"), std::nullopt);
}

// Null counts as not given. A wrong-typed member sets the error and keeps its default, here 0 for
// the offset "1", but decoding goes on, so the time that follows it is still filled. Keys match in
// any case and the unknown "x" is ignored.
TEST(ArgumentReaders, TemporalKeepsWhatDecoded) {
  auto absent = getTemporal(parseJSON(R"({"when":null})"), "when");
  EXPECT_FALSE(absent.present);
  EXPECT_FALSE(absent.error);

  auto mixed = getTemporal(
      parseJSON(R"({"when":{"KIND":"relative","Offset_Days":"1","time":"18:30","x":1}})"), "when");
  EXPECT_TRUE(mixed.present);
  ASSERT_TRUE(mixed.error);
  EXPECT_NE(mixed.error->message.find("offset_days"), std::string::npos) << mixed.error->message;
  EXPECT_EQ(mixed.value.Kind, "relative");
  EXPECT_EQ(mixed.value.Time, "18:30");
  EXPECT_EQ(mixed.value.OffsetDays, 0);

  // A wrong value is both present and in error, which lets a caller tell it from a "when" that was
  // left out.
  for (const char* bad : {R"("morgen")", R"({"time":1830})", R"({"all_day":"true"})", "[1]"}) {
    SCOPED_TRACE(bad);
    auto t = getTemporal(parseJSON(std::string(R"({"when":)") + bad + "}"), "when");
    EXPECT_TRUE(t.present);
    EXPECT_TRUE(t.error);
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Shows the tolerance of a full call: German words and capitals map to the stored values, and 2024
// becomes the text "2024". From Wednesday 26 March, two days on is the 28th at +01:00, while
// Sunday is the 30th and already +02:00.
TEST_F(DispatchTest, ArgumentsAreReadAsTheirSchemaMeansThem) {
  seed([](State& s) { s.Tasks = {testing::task("t1", "Steuer")}; });
  struct Case {
    const char* args;
    const char* member;
    json::Value want;
  } cases[] = {
      {R"({"id":"t1","priority":"Hoch"})", "priority", "high"},
      {R"({"id":"t1","priority":"medium"})", "priority", "normal"},
      {R"({"id":"t1","priority":"niedrig"})", "priority", "low"},
      {R"({"id":"t1","status":"Erledigt"})", "status", "done"},
      {R"({"id":"t1","status":"offen"})", "status", "open"},
      {R"({"id":"t1","title":2024})", "title", "2024"},
      {R"({"id":"t1","due":{"kind":"Relativ","OFFSET_DAYS":"2"}})", "due",
       "2025-03-28T00:00:00+01:00"},
      {R"({"id":"t1","due":{"kind":"weekday","weekday":"Sonntag","time":"09:30"}})", "due",
       "2025-03-30T09:30:00+02:00"},
  };
  // The cases share one task and build on each other's changes, so each looks only at the member
  // it has just set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runJSON("tasks_update", c.args);
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["data"][c.member], c.want);
  }
}

// Limits count characters, not bytes. A limit also holds inside nested objects, where the message
// names the list first and then the member.
TEST_F(DispatchTest, TextsOverTheirBoundAreRefusedBeforeTheToolRuns) {
  std::string title(201, 'x');
  std::string note(4001, 'n');
  std::string umlauts(200, 'x');
  // The umlaut takes two bytes in place of one: 199 + 2 = 201 bytes, but still 200 characters.
  umlauts.replace(0, 1, "ü");  // 200 characters in 201 bytes fit
  expectErrors("tasks_create", {
                                   {R"({"title":")" + title + R"("})", "INVALID_ARGUMENTS",
                                    "title zu lang: höchstens 200 Zeichen"},
                                   {R"({"title":"ok","notes":")" + note + R"("})",
                                    "INVALID_ARGUMENTS", "notes zu lang: höchstens 4000 Zeichen"},
                               });
  expectErrors("recipes_create",
               {{R"({"title":"Kuchen","ingredients":[{"name":")" + title + R"("}]})",
                 "INVALID_ARGUMENTS", "ingredients: name zu lang: höchstens 200 Zeichen"}});
  // Must come before the accepted call below, since it proves that the refused ones stored
  // nothing.
  EXPECT_TRUE(store_->Snapshot()->Tasks.empty());
  EXPECT_EQ(runJSON("tasks_create", R"({"title":")" + umlauts + R"("})")["success"], true);
}

}  // namespace
}  // namespace orvane
