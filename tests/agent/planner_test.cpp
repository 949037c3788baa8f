// The workflow planner: the accepted answer shapes, the planning context and the checks of a
// plan against the real tool registry, with the fake LLM server answering over HTTP.
#include "agent/planner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "core/clock.h"
#include "fake-ollama/fake_ollama.h"
#include "support/temp_dir.h"
#include "text/agent_memory.h"

namespace orvane {
namespace {

using fake::Answer;
using fake::Endpoint;

// Writes every step as [id|task|tool|arguments], so a whole list can be compared as one string.
// Missing arguments print as "absent", which keeps them apart from an empty object, printed as
// "{}".
std::string stepsText(const agentPlan& plan) {
  std::string out;
  for (const auto& s : plan.Steps) {
    out += fmt::format("[{}|{}|{}|{}]", s.ID, s.Task, s.Tool,
                       s.Arguments ? json::encodeValue(*s.Arguments) : "absent");
  }
  return out;
}

// Shows how the shapes differ after parsing. A "steps" plan keeps missing ids, tasks and arguments
// missing. A bare tool selector becomes a single step "s1" whose goal and task are the tool name
// and whose missing arguments become {}. Lists under other keys get ids from their position and
// take "title" as the task when "task" is absent or empty.
TEST(ParseAgentPlan, AcceptedShapes) {
  struct Case {
    const char* name;
    const char* raw;
    const char* goal;
    const char* steps;
    double confidence;
    const char* clarification;
  } cases[] = {
      {"fenced json plan",
       "Hier:\n```json\n{\"goal\":\"Termin\",\"steps\":[{\"tool\":\"calendar_create\","
       "\"arguments\":{\"title\":\"Zahnarzt\"}}],\"confidence\":0.9}\n```\nFertig.",
       "Termin", "[||calendar_create|{\"title\":\"Zahnarzt\"}]", 0.9, ""},
      {"plain fence", "```\n{\"steps\":[{\"id\":\"a\",\"tool\":\"tasks_list\"}]}\n```", "",
       "[a||tasks_list|absent]", 0, ""},
      {"clarification only", R"({"steps":[],"clarification":"Für welchen Tag?"})", "", "", 0,
       "Für welchen Tag?"},
      {"keys in other letter case", R"({"Goal":"g","Steps":[{"Tool":"tasks_list"}]})", "g",
       "[||tasks_list|absent]", 0, ""},
      {"selector with tool",
       R"({"tool":"tasks_create","arguments":{"title":"Müll"},"confidence":0.8})", "tasks_create",
       "[s1|tasks_create|tasks_create|{\"title\":\"Müll\"}]", 0.8, ""},
      {"selector with name", R"({"name":"tasks_create"})", "tasks_create",
       "[s1|tasks_create|tasks_create|{}]", 0, ""},
      {"actions list with name and title",
       R"({"goal":"Einkauf","actions":[{"name":"groceries_add","title":"Milch kaufen",)"
       R"("arguments":{"name":"Milch"}}],"confidence":0.7})",
       "Einkauf", "[s1|Milch kaufen|groceries_add|{\"name\":\"Milch\"}]", 0.7, ""},
      {"tasks list counts skipped elements and drops wrong types",
       R"({"tasks":[3,{"tool":5,"name":"tasks_list","task":"","title":"Liste","arguments":"x"}],)"
       R"("confidence":"hoch"})",
       "", "[s2|Liste|tasks_list|absent]", 0, ""},
      {"empty tasks fall through to subtasks",
       R"({"tasks":[],"subtasks":[{"tool":"kanban_list"}]})", "", "[s1||kanban_list|absent]", 0,
       ""},
  };
  // The "tasks" case traced: the element 3 is skipped but counted, so the next one is "s2". Its
  // tool is a number, so "name" is used; its task is empty, so "title" is used; the string
  // arguments are dropped and print as "absent". The confidence "hoch" is no number and gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = parseAgentPlan(c.raw);
    // A failed ASSERT leaves the test at once, so the cases after it do not run; it has to stop
    // here because plan is dereferenced below.
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(plan->Goal, c.goal);
    EXPECT_EQ(stepsText(*plan), c.steps);
    EXPECT_DOUBLE_EQ(plan->Confidence, c.confidence);
    EXPECT_EQ(plan->Clarification, c.clarification);
  }
}

// String arguments make a "steps" plan fail as a whole, whereas the "tasks" list in the test above
// only loses them. A top-level list is refused even when its element would be a valid selector.
TEST(ParseAgentPlan, Errors) {
  struct Case {
    const char* name;
    const char* raw;
    const char* error;  // "" when any decoding error will do
  } cases[] = {
      {"blank", "  \n ", "leerer Workflow-Plan"},
      {"prose", "Gerne trage ich den Termin ein.", ""},
      {"no known shape", R"({"answer":"ok"})", "kein ausführbarer Workflow-Plan"},
      {"steps with string arguments are not a plan",
       R"({"steps":[{"tool":"tasks_list","arguments":"{}"}]})", "kein ausführbarer Workflow-Plan"},
      {"a list is no object", R"([{"tool":"tasks_list"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = parseAgentPlan(c.raw);
    ASSERT_FALSE(plan.has_value());
    // Only the planner's own messages are compared word for word; for the other failures it is
    // enough that some message is there.
    if (*c.error != '\0')
      EXPECT_EQ(plan.error().message, c.error);
    else
      EXPECT_FALSE(plan.error().message.empty());
  }
}

TEST(PlanningContext, LinesAndCaps) {
  State s;
  // Ten more recipes than the context is expected to show, so the cap becomes visible: rec_20 is
  // the last one listed.
  for (int i = 1; i <= 30; ++i) {
    Recipe& r = s.Recipes.emplace_back();
    r.ID = fmt::format("rec_{}", i);
    r.Title = "Suppe";
    r.Servings = i;
  }
  // Stored with the later date first and expected in that same order below, so sorting by date
  // would break this test.
  for (auto [id, date, meal, title] :
       {std::array<const char*, 4>{"meal_b", "2025-03-20", "dinner", "Pizza"},
        std::array<const char*, 4>{"meal_a", "2025-03-18", "lunch", "Salat"}}) {
    MealPlan& m = s.MealPlans.emplace_back();
    m.ID = id;
    m.Date = date;
    m.Meal = meal;
    m.Title = title;
  }
  for (int i = 1; i <= 25; ++i) {
    Task& t = s.Tasks.emplace_back();
    t.ID = fmt::format("task_{}", i);
    t.Title = "Aufgabe";
    // Marks tasks 1, 6, 11, 16 and 21 as done, which leaves 20 open ones out of 25.
    t.Status = i % 5 == 1 ? "done" : "open";
    t.Priority = "high";
  }
  // The instant is 09:00 UTC, and Berlin is still on winter time on that day, hence the offset
  // +01:00 in the expected text.
  Clock::TimePoint now{std::chrono::seconds(1742979600)};  // 2025-03-26 10:00 Berlin
  std::string text = compactPlanningContext(s, *loadZone("Europe/Berlin"), now);

  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this string.
  EXPECT_EQ(text.rfind("AKTUELLE ZEIT: 2025-03-26T10:00:00+01:00\nVORHANDENE REZEPTE:\n"
                       "- id=rec_1 | Suppe | 1 Portionen\n",
                       0),
            0u);
  // The heading of the next section follows rec_20 directly, which proves that nothing is printed
  // between them.
  EXPECT_NE(text.find("- id=rec_20 | Suppe | 20 Portionen\nESSENSPLAN (NÄCHSTE EINTRÄGE):\n"
                      "- id=meal_b | 2025-03-20 | dinner | Pizza\n"
                      "- id=meal_a | 2025-03-18 | lunch | Salat\nOFFENE AUFGABEN:\n"
                      "- id=task_2 | Aufgabe | high\n"),
            std::string::npos);
  EXPECT_EQ(text.find("rec_21"), std::string::npos);
  // 20 open tasks: the first 15 of them, the done ones (1, 6, 11, ...) left out.
  EXPECT_NE(text.find("- id=task_19 | Aufgabe | high\n"), std::string::npos);
  // The fifteen open tasks shown are 2-5, 7-10, 12-15 and 17-19. Task 20 is open too but would be
  // the sixteenth.
  EXPECT_EQ(text.find("task_20"), std::string::npos);
  EXPECT_EQ(text.find("task_6 "), std::string::npos);

  // An empty state keeps its three headings, so the model sees that there are no entries rather
  // than no section.
  std::string empty = compactPlanningContext(State{}, *loadZone("Europe/Berlin"), now);
  EXPECT_EQ(empty,
            "AKTUELLE ZEIT: 2025-03-26T10:00:00+01:00\nVORHANDENE REZEPTE:\n"
            "ESSENSPLAN (NÄCHSTE EINTRÄGE):\nOFFENE AUFGABEN:\n");
}

// A real store and registry and the fake LLM server.
class PlanSelectionTest : public ::testing::Test {
 protected:
  // The order matters: the registry is built on the opened store and the zone, and the client
  // needs the address of the running server. The two generation settings differ on purpose: the
  // request test below expects the second one, {8192, 700, 0}, in the planner's call.
  void SetUp() override {
    fake_ = *fake::FakeOllama::Start(fake::FakeOptions{.models = {"qwen3:8b"}});
    db_ = std::move(*Store::Open(dir_.file("data/store.json")));
    zone_ = *loadZone("Europe/Berlin");
    registry_ = newToolRegistry(ToolDeps{*db_, zone_, clock_});
    client_ = llm::Client::New(fake_->url(), "qwen3:8b", "auto");
    client_->ConfigureGeneration({4096, 0, 0.2}, {8192, 700, 0});
  }

  // The answer is queued before the call because the selection asks the server for it while it
  // runs. The user text is fixed, and the request test looks for it at the end of the prompt.
  PlanSelection select(const std::string& answer) {
    fake_->Queue(Endpoint::Chat, Answer::Text(answer));
    AgentDeps deps{*db_, registry_.get(), *client_, nullptr, zone_, clock_, memory_, {}};
    return selectToolPlanJSON(deps, Context::Background(), "Trag morgen Zahnarzt ein", {});
  }

  // Members are destroyed in reverse order, so the client, the registry and the store are gone
  // before the directory that holds the store's file. For the same reason clock_ stands before
  // memory_, which is constructed from it.
  testing::TempDir dir_;
  FixedClock clock_{Clock::TimePoint(std::chrono::seconds(1742979600))};
  AgentMemory memory_{clock_};
  std::unique_ptr<fake::FakeOllama> fake_;
  std::unique_ptr<Store> db_;
  Zone zone_ = nullptr;
  std::unique_ptr<toolRegistry> registry_;
  std::unique_ptr<llm::Client> client_;
};

// Builds a plan whose steps have no id and no task, so the selection has to fill them in. The
// blanks around the tool name check that it is trimmed, and "n" holds the step's index, which
// shows later that arguments stay with their step. Doubled braces are literal braces to fmt.
std::string planWith(double confidence, int steps, const std::string& tool = "tasks_list") {
  std::string list;
  for (int i = 0; i < steps; ++i) {
    list +=
        fmt::format("{}{{\"tool\":\" {} \",\"arguments\":{{\"n\":{}}}}}", i ? "," : "", tool, i);
  }
  return fmt::format(R"({{"goal":"g","steps":[{}],"confidence":{}}})", list, confidence);
}

// Pins the limits of the selection: 0.5 is refused and 0.6 accepted, yet 0 executes, which is also
// the value a plan without a confidence gets from the parser. Of fifteen steps twelve remain. A
// tool name must match a registered one including its letter case.
TEST_F(PlanSelectionTest, ConfidenceAndStepRules) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    size_t calls;
  } cases[] = {
      {"confidence 0.5 is refused", planWith(0.5, 2), false, 0},
      {"confidence 0 executes", planWith(0, 2), true, 2},
      {"confidence 0.6 executes", planWith(0.6, 2), true, 2},
      {"fifteen steps keep twelve", planWith(0.9, 15), true, 12},
      {"unknown tool", planWith(0.9, 1, "calendar_magic"), false, 0},
      {"tool names are case-sensitive", planWith(0.9, 1, "Tasks_List"), false, 0},
      {"clarification only", R"({"steps":[],"clarification":"Für welchen Tag?"})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanSelection got = select(c.answer);
    // A plan that is refused is not an error: error stays empty and only ok tells the difference.
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.calls.size(), c.calls);
    // Accepted cases have at least two steps, and the size is asserted first, so index 1 exists.
    // The second step has received the id "s2" from its position and the trimmed tool name as its
    // task.
    if (c.ok) {
      ASSERT_EQ(got.plan.Steps.size(), c.calls);
      EXPECT_EQ(got.plan.Steps[1].ID, "s2");
      EXPECT_EQ(got.plan.Steps[1].Task, "tasks_list");
      EXPECT_EQ(got.calls[1].Function.Name, "tasks_list");
      EXPECT_EQ(json::encodeValue(got.calls[1].Function.Arguments), R"({"n":1})");
    }
  }
  // A refused plan still carries its clarification, so the caller can put the question to the
  // user.
  EXPECT_EQ(select(R"({"steps":[],"clarification":"Für welchen Tag?"})").plan.Clarification,
            "Für welchen Tag?");
}

// The unknown tool at position 1 is dropped and the next step stays "s2" instead of moving up to
// "s1". An id given by the model, here "x", is kept. Arguments that were absent in the answer are
// an empty object after selection.
TEST_F(PlanSelectionTest, KeptStepsKeepTheirPositionNumber) {
  PlanSelection got = select(
      R"({"steps":[{"tool":"nope"},{"tool":"tasks_list"},{"id":"x","tool":"kanban_list"}]})");
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.plan.Steps.size(), 2u);
  EXPECT_EQ(got.plan.Steps[0].ID, "s2");
  EXPECT_EQ(got.plan.Steps[1].ID, "x");
  EXPECT_EQ(json::encodeValue(*got.plan.Steps[0].Arguments), "{}");
}

TEST_F(PlanSelectionTest, RequestIsJsonModeWithCatalogueContextAndSession) {
  // Must be set before the selection runs; the SESSION section expected below is made from it.
  memory_.setRecent("event", "event_tool_1");
  // An answer that is not JSON does set error, unlike a refused plan. The server has recorded the
  // request all the same, and the rest of the test examines that record.
  PlanSelection got = select("Das ist kein JSON.");
  EXPECT_FALSE(got.ok);
  ASSERT_TRUE(got.error.has_value());

  auto requests = fake_->Requests("/api/chat");
  // Exactly one request also shows that an unreadable answer is not asked for again.
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& body = requests[0].json;
  EXPECT_EQ(body["format"], "json");
  EXPECT_EQ(json::encodeValue(body["options"]),
            R"({"num_ctx":8192,"num_predict":700,"temperature":0})");
  // The tools travel as text inside the user message, so the request must not offer them as
  // callable tools as well.
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], plannerSystemPrompt());
  std::string user = body["messages"][1]["content"];
  std::string catalogue = json::encode(registry_->Definitions());
  // The catalogue has to be the registry's own definitions, byte for byte, and stand at the very
  // start of the message.
  EXPECT_EQ(user.rfind("TOOL-KATALOG:\n" + catalogue + "\n\nPLANUNGS-KONTEXT:\nAKTUELLE ZEIT: ", 0),
            0u);
  EXPECT_NE(user.find("\n\nSESSION:\nSESSION-REFERENZ: Das zuletzt erfolgreich geänderte Objekt "
                      "war kind=event id=event_tool_1."),
            std::string::npos);
  const std::string tail = "\n\nNUTZER:\nTrag morgen Zahnarzt ein";
  // The user's words come last, after the catalogue, the planning context and the session.
  EXPECT_EQ(user.substr(user.size() - tail.size()), tail);

  // With the server stopped the queued answer is never fetched, and the failed connection must
  // come back as the selection's error.
  fake_->Stop();
  PlanSelection down = select("{}");
  ASSERT_TRUE(down.error.has_value());
  EXPECT_NE(down.error->message.find("ollama nicht erreichbar"), std::string::npos);
}

TEST(PlannerPrompt, FixedOpeningShapeAndEightRules) {
  const std::string& p = plannerSystemPrompt();
  // Compares the opening word for word, so a change to the answer shape shown to the model fails
  // here and can be checked against what parseAgentPlan accepts.
  EXPECT_EQ(p.rfind("Du bist der JSON-Workflow-Planner von ORVANE. Zerlege die Nutzeranfrage in "
                    "1 bis 12 konkrete ausführbare Unteraufgaben. Jede ausführbare Unteraufgabe "
                    "muss exakt ein registriertes Tool verwenden.\n\nAntworte ausschließlich als "
                    "JSON:\n{\"goal\":\"kurzes Ziel\",\"steps\":[{\"id\":\"s1\",\"parent\":"
                    "\"optional\",\"task\":\"kurze Beschreibung\",\"tool\":\"exakter_tool_name\","
                    "\"arguments\":{...}}],\"confidence\":0.0,\"clarification\":\"optional\"}\n\n"
                    "REGELN:\n- ",
                    0),
            0u);
  size_t rules = 0;
  // Counts the line starts "\n- ". The first rule is included because the heading before it ends
  // with a line break, and searching on from at + 1 keeps a match from being found twice.
  for (size_t at = p.find("\n- "); at != std::string::npos; at = p.find("\n- ", at + 1)) ++rules;
  EXPECT_EQ(rules, 8u);
}

}  // namespace
}  // namespace orvane
