/*
 * Checks the tool catalogue as data: the names and their order, the JSON schema of the parameters,
 * and the exact encoded text. The free tests call buildToolCatalogue themselves, while the
 * RegistryTest cases go through the fixture's registry_ and tie its answers back to the same
 * catalogue. Several checks address a definition by position (0, 2, 4 and 27), so moving a tool
 * breaks more than the order test. No tool is executed here, so a schema can pass these tests
 * while its operation reads other arguments.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tool_fixture.h"
#include "tools/registry.h"

namespace orvane {
namespace {

// Searches by name and returns a reference into the given vector, so the caller has to keep that
// vector alive while using the result; the tests hold it in a local for that reason. An unknown
// name records a failure without stopping the test.
const json::Value& params(const std::vector<ToolDefinition>& defs, std::string_view name) {
  for (const auto& d : defs) {
    if (d.Function.Name == name) return d.Function.Parameters;
  }
  ADD_FAILURE() << "no definition " << name;
  // Static, because the function returns a reference and a plain local would be gone by then.
  static const json::Value kNone;
  return kNone;
}

// Comparing whole vectors catches a missing, extra, doubled or swapped name in one step. The loop
// then checks the schema frame that the tools have in common.
TEST(Catalogue, HoldsTheTwentyEightToolsInOrder) {
  const std::vector<std::string> want = {
      "system_get_time", "calendar_list",   "calendar_create",  "calendar_update",
      "calendar_delete", "tasks_list",      "tasks_create",     "tasks_update",
      "tasks_delete",    "reminders_list",  "reminders_create", "reminders_delete",
      "groceries_list",  "groceries_add",   "groceries_update", "groceries_remove",
      "recipes_search",  "recipes_get",     "recipes_create",   "mealplan_list",
      "mealplan_create", "mealplan_update", "mealplan_delete",  "kanban_list",
      "kanban_create",   "kanban_move",     "kanban_delete",    "rag_search"};
  auto defs = buildToolCatalogue();
  EXPECT_EQ(toolNames(defs), want);
  for (const auto& d : defs) {
    SCOPED_TRACE(d.Function.Name);
    EXPECT_EQ(d.Type, "function");
    EXPECT_FALSE(d.Function.Description.empty());
    const auto& p = d.Function.Parameters;
    EXPECT_EQ(p["type"], "object");
    EXPECT_EQ(p["additionalProperties"], false);
    // Fatal, unlike the checks around it, because the loops below walk and search this object.
    ASSERT_TRUE(p["properties"].is_object());
    // Every declared property carries a type; every required name is declared.
    for (const auto& [key, prop] : p["properties"].items())
      EXPECT_TRUE(prop.contains("type")) << key;
    // A tool without mandatory arguments leaves the member out instead of carrying an empty list,
    // so its presence is tested before it is read.
    if (p.contains("required")) {
      for (const auto& r : p["required"]) EXPECT_TRUE(p["properties"].contains(r)) << r;
    }
  }
}

// Sorts the tools into three groups: no required list, a list spelled out in the map, and the
// rest, which must require exactly "id". A new tool in neither table lands in the last group and
// fails unless "id" is its sole required member. kanban_move is in the map because it needs the
// column as well.
TEST(Catalogue, RequiredListsFollowTheToolKind) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"calendar_create", {"title", "when"}},
      {"reminders_create", {"title", "when"}},
      {"mealplan_create", {"title", "when", "meal"}},
      {"kanban_move", {"id", "column"}},
      {"recipes_search", {"query"}},
      {"rag_search", {"query"}},
      {"tasks_create", {"title"}},
      {"recipes_create", {"title"}},
      {"kanban_create", {"title"}},
      {"groceries_add", {"name"}},
  };
  const std::set<std::string> noRequired = {"system_get_time", "calendar_list",  "tasks_list",
                                            "reminders_list",  "groceries_list", "mealplan_list",
                                            "kanban_list"};
  for (const auto& d : buildToolCatalogue()) {
    const auto& name = d.Function.Name;
    SCOPED_TRACE(name);
    const auto& p = d.Function.Parameters;
    // Absence is what counts here: an empty required array would fail too.
    if (noRequired.count(name)) {
      EXPECT_FALSE(p.contains("required"));
    } else if (auto it = want.find(name); it != want.end()) {
      EXPECT_EQ(p["required"], json::Value(it->second));
    } else {
      // update, delete, remove, get and move-by-id tools
      EXPECT_EQ(p["required"], json::Value(std::vector<std::string>{"id"}));
    }
  }
}

TEST(Catalogue, TimeObjectsAreDescribedOnlyWhenOptional) {
  auto defs = buildToolCatalogue();
  const std::pair<const char*, const char*> required[] = {
      {"calendar_create", "when"}, {"reminders_create", "when"}, {"mealplan_create", "when"}};
  const std::pair<const char*, const char*> optional[] = {
      {"calendar_list", "when"},   {"calendar_update", "when"}, {"mealplan_list", "when"},
      {"mealplan_update", "when"}, {"tasks_create", "due"},     {"tasks_update", "due"}};
  // Runs the same checks on a time object wherever it sits, whether it is called "when" or "due".
  // The trace prints the pair, such as "tasks_create.due", since a failing line alone would not
  // tell which tool it was.
  auto check = [&](const char* tool, const char* member, bool described) {
    SCOPED_TRACE(std::string(tool) + "." + member);
    const auto& t = params(defs, tool)["properties"][member];
    EXPECT_EQ(t["type"], "object");
    EXPECT_EQ(t["required"], json::Value(std::vector<std::string>{"kind"}));
    EXPECT_EQ(t["additionalProperties"], false);
    EXPECT_EQ(t.contains("description"), described);
    // The text is read only where it is expected, so the required time objects are not asked for a
    // member they lack.
    if (described) {
      EXPECT_EQ(t["description"], "Optionaler Zeitbezug");
    }
    EXPECT_FALSE(t["properties"].contains("force_next"));
    EXPECT_EQ(t["properties"]["offset_days"]["maximum"], 3650);
  };
  for (auto [tool, member] : required) check(tool, member, false);
  for (auto [tool, member] : optional) check(tool, member, true);
}

TEST(Catalogue, EnumsAndBounds) {
  auto defs = buildToolCatalogue();
  // Listing offers one value more than storing: the five columns plus "all", which makes six.
  // "all" is a filter and not a place for a card, so the create and move enums below must not
  // contain it.
  auto listEnum = params(defs, "kanban_list")["properties"]["column"]["enum"];
  EXPECT_EQ(listEnum.back(), "all");
  EXPECT_EQ(listEnum.size(), 6u);
  for (const char* tool : {"kanban_create", "kanban_move"}) {
    auto e = params(defs, tool)["properties"]["column"]["enum"];
    EXPECT_EQ(e, json::Value(std::vector<std::string>{"inbox", "next", "doing", "waiting", "done"}))
        << tool;
  }
  // prep_minutes is the only integer that starts at 0 (the time object's offset_days aside).
  for (const auto& d : defs) {
    // Walks the top level of each schema only. The offset_days inside a "when" or "due" object is
    // therefore not reached, and its own lower limit does not disturb the rule.
    for (const auto& [key, prop] : d.Function.Parameters["properties"].items()) {
      if (prop["type"] != "integer") continue;
      SCOPED_TRACE(d.Function.Name + "." + key);
      EXPECT_EQ(prop["minimum"], key == "prep_minutes" ? 0 : 1);
    }
  }
  auto weekdays = params(defs, "calendar_create")["properties"]["when"]["properties"]["weekday"];
  EXPECT_EQ(weekdays["enum"].front(), "monday");
  EXPECT_EQ(weekdays["enum"].back(), "sunday");
}

// Compares text, so the order of members is pinned along with their values: "required" comes last
// and is absent for system_get_time, whose empty properties still appear as {}.
TEST(Catalogue, DefinitionsEncodeInTheWireShape) {
  auto defs = buildToolCatalogue();
  EXPECT_EQ(json::encode(defs[0]),
            R"({"type":"function","function":{"name":"system_get_time","description":"Liefert )"
            R"(die aktuelle lokale Serverzeit und Zeitzone. Nutze dieses Tool, wenn du Zeitbezüge )"
            R"(prüfen musst.","parameters":{"type":"object","properties":{},)"
            R"("additionalProperties":false}}})");
  EXPECT_EQ(
      json::encode(defs[4]),
      R"({"type":"function","function":{"name":"calendar_delete","description":"Löscht exakt )"
      R"(einen Kalendertermin anhand seiner ID. Bei unklarem Ziel zuerst calendar_list )"
      R"(verwenden.","parameters":{"type":"object","properties":{"id":{"type":"string",)"
      R"("description":"Event-ID"}},"additionalProperties":false,"required":["id"]}}})");
  // Objects nested in an array follow the same frame as the top level, with their own
  // additionalProperties and required list.
  auto ingredients = params(defs, "recipes_create")["properties"]["ingredients"];
  EXPECT_EQ(json::encodeValue(ingredients),
            R"({"type":"array","items":{"type":"object","properties":{"name":{"type":"string",)"
            R"("description":"Zutat"},"quantity":{"type":"string","description":"Menge"},)"
            R"("unit":{"type":"string","description":"Einheit"}},"additionalProperties":false,)"
            R"("required":["name"]}})");
  EXPECT_EQ(json::encodeValue(params(defs, "recipes_create")["properties"]["steps"]),
            R"({"type":"array","items":{"type":"string"}})");
}

class RegistryTest : public testing::ToolTest {};

// The lookup folds no case, trims no blanks and accepts no prefix: "tasks" fails although several
// names begin with it.
TEST_F(RegistryTest, HasMatchesNamesExactly) {
  EXPECT_TRUE(registry_->Has("tasks_list"));
  EXPECT_TRUE(registry_->Has("rag_search"));
  EXPECT_FALSE(registry_->Has("TASKS_LIST"));
  EXPECT_FALSE(registry_->Has(" tasks_list"));
  EXPECT_FALSE(registry_->Has("tasks"));
  EXPECT_FALSE(registry_->Has(""));
}

TEST_F(RegistryTest, DefinitionsAreCopiesTheCallerMayChange) {
  auto defs = registry_->Definitions();
  ASSERT_EQ(defs.size(), 28u);
  defs.erase(defs.begin());
  // After the erase, index 0 holds the former second entry, calendar_list. That is why the fresh
  // copy is examined at index 1: its properties must still be filled.
  defs[0].Function.Parameters["properties"].clear();
  auto again = registry_->Definitions();
  ASSERT_EQ(again.size(), 28u);
  EXPECT_EQ(again[0].Function.Name, "system_get_time");
  EXPECT_FALSE(again[1].Function.Parameters["properties"].empty());
  EXPECT_EQ(registry_->Names(), toolNames(again));
}

// Encodes and parses the answer before looking at it, so the checks see what a client would
// receive. The 12 passed in has to come back as maxSteps.
TEST_F(RegistryTest, ToolListAnswer) {
  auto answer = testing::parseJSON(json::encode(agentToolList(*registry_, 12)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"maxSteps", "mode", "tools"}));
  EXPECT_EQ(answer["maxSteps"], 12);
  EXPECT_EQ(answer["mode"], "native-tools");
  ASSERT_EQ(answer["tools"].size(), 28u);
  EXPECT_EQ(answer["tools"][27]["function"]["name"], "rag_search");
  // One entry is compared whole with the catalogue, which shows that the list carries full
  // definitions and not just names.
  EXPECT_EQ(answer["tools"][2], json::toValue(buildToolCatalogue()[2]));
}

}  // namespace
}  // namespace orvane
