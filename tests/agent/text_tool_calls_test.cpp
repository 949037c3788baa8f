/*
 * Recovers tool calls that were written into plain reply text and checks the names and arguments
 * that come out. Names go through resolveToolName, which maps near misses onto the catalogue, and
 * toolCallsFromText is given the same catalogue to find calls in several notations. Text that
 * merely resembles a call must give none, while a recognised call with unreadable arguments is
 * kept and carries an error.
 */
#include "agent/text_tool_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/registry.h"

namespace orvane {
namespace {

// Built at the first call and kept for the rest of the process, so the returned reference stays
// valid and the tests share one list.
const std::vector<std::string>& catalogue() {
  static const std::vector<std::string> names = toolNames(buildToolCatalogue());
  return names;
}

// Letter case, separators, a leading namespace, trailing brackets, word order and singular forms
// are all forgiven, and event leads to the calendar tools. A known subject alone is not enough:
// tasks_archive has no matching action and resolves to nothing.
TEST(ResolveToolName, NearMissesOfOneToolOnly) {
  struct Case {
    const char* given;
    const char* want;  // "" for none
  } cases[] = {
      {"tasks_create", "tasks_create"},
      {"task_create", "tasks_create"},
      {"create_task", "tasks_create"},
      {"Tasks.Create", "tasks_create"},
      {"functions.groceries_add", "groceries_add"},
      {"add_grocery", "groceries_add"},
      {"create_event", "calendar_create"},
      {"reminder-create", "reminders_create"},
      {"mealplan_create()", "mealplan_create"},
      {"tasks_archive", ""},
      {"magic", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveToolName(c.given, catalogue());
    EXPECT_EQ(got.value_or(""), c.want) << c.given;
  }
}

TEST(ToolCallsFromText, EveryWrittenForm) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> tools;  // resolved names in order
    const char* firstArguments;      // JSON of the first call's arguments
  } cases[] = {
      {"bare object",
       R"({"name":"groceries_add","arguments":{"name":"Milch"}})",
       {"groceries_add"},
       R"({"name":"Milch"})"},
      {"code fence",
       "Hier:\n```json\n{\"name\":\"tasks_create\",\"arguments\":{\"title\":\"A\"}}\n```",
       {"tasks_create"},
       R"({"title":"A"})"},
      {"tool_call tags",
       "<tool_call>\n{\"name\": \"tasks_create\", \"arguments\": {\"title\": "
       "\"B\"}}\n</tool_call>\n"
       "<tool_call>\n{\"name\": \"groceries_add\", \"arguments\": {\"name\": \"C\"}}\n</tool_call>",
       {"tasks_create", "groceries_add"},
       R"({"title":"B"})"},
      {"tool_calls wrapper",
       R"({"tool_calls":[{"function":{"name":"groceries_add","arguments":"{\"name\":\"D\"}"}}]})",
       {"groceries_add"},
       R"({"name":"D"})"},
      {"parameters",
       R"({"name":"groceries_add","parameters":{"name":"E"}})",
       {"groceries_add"},
       R"({"name":"E"})"},
      {"list",
       R"([{"name":"tasks_list"},{"tool":"kanban_list","arguments":{}}])",
       {"tasks_list", "kanban_list"},
       "{}"},
      {"call syntax",
       R"(Ich rufe groceries_add(name="Eier", quantity=6, checked=False) auf.)",
       {"groceries_add"},
       R"({"name":"Eier","quantity":6,"checked":false})"},
      {"call syntax with an object",
       R"(tasks_create({"title": "F"}))",
       {"tasks_create"},
       R"({"title":"F"})"},
      {"braces inside strings",
       R"({"name":"tasks_create","arguments":{"title":"G {x}"}})",
       {"tasks_create"},
       R"({"title":"G {x}"})"},
      {"an object that is no call", R"(Das Rezept: {"name":"Kuchen","zutaten":["Mehl"]})", {}, ""},
      {"an echoed tool result",
       R"({"success":true,"tool":"tasks_create","request_id":"tool_1"})",
       {},
       ""},
      {"prose", "Ich habe die Milch auf die Liste gesetzt.", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = toolCallsFromText(c.text, catalogue());
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.Function.Name);
    EXPECT_EQ(names, c.tools);
    // Rows without a call have no arguments to parse, so they end at the name comparison. For
    // several calls, the arguments of the first are compared and the others are checked by name.
    if (!calls.empty()) {
      // Both sides are compared as JSON values, so spacing and key order do not matter but types
      // do: quantity=6 must become a number and False a boolean.
      EXPECT_EQ(calls[0].Function.Arguments, json::parse(c.firstArguments).value());
      EXPECT_TRUE(calls[0].Function.ArgumentsError.empty());
    }
  }
}

// Arguments given as a string are decoded when they hold JSON, as in the tool_calls wrapper above.
// Here the string is not JSON, so the call survives with an empty object and the error text tells
// this apart from a call that had no arguments.
TEST(ToolCallsFromText, UnreadableArgumentsStayWithTheirCall) {
  auto calls =
      toolCallsFromText(R"({"name":"tasks_create","arguments":"title=Milch"})", catalogue());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Function.Name, "tasks_create");
  EXPECT_EQ(calls[0].Function.Arguments, json::Value::object());
  EXPECT_FALSE(calls[0].Function.ArgumentsError.empty());
}

}  // namespace
}  // namespace orvane
