/*
 * Turns a model's free-form answer into tool calls the agent can execute. selectToolPlanJSON
 * builds the prompt from the tool catalog, a compact view of the store and the session hint, makes
 * one JSON-mode request, and hands the answer, freed of its thinking blocks, to parseAgentPlan.
 * That parser tries the strict plan shape first and then looser ones, so its result may still name
 * unknown tools or lack ids. The final loop repairs or drops such steps and keeps plan.Steps and
 * calls parallel.
 */
#include "agent/planner.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "text/model_text.h"
#include "text/token_budget.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::size_t kMaxPlanSteps = 12;
constexpr double kMinConfidence = 0.6;
constexpr std::size_t kContextRecipes = 20;
constexpr std::size_t kContextMealPlans = 20;
constexpr std::size_t kContextOpenTasks = 15;
constexpr std::string_view kFence = "```";

// The text inside the first code fence (one opened with ```json preferred), or the text.
std::string_view stripCodeFence(std::string_view text) {
  // An opening fence without a closing one yields everything after it, so an answer that lacks
  // only its end marker can still be parsed.
  auto cut = [](std::string_view rest) {
    auto end = rest.find(kFence);
    return end == std::string_view::npos ? rest : rest.substr(0, end);
  };
  if (auto at = text.find("```json"); at != std::string_view::npos) {
    // Skips seven characters: the three backticks and the four letters of "json". Text before the
    // fence is dropped too.
    return cut(text.substr(at + kFence.size() + 4));
  }
  if (auto at = text.find(kFence); at != std::string_view::npos) {
    return cut(text.substr(at + kFence.size()));
  }
  return text;
}

// A member of a general object only when it has the expected JSON type.
std::string stringMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Steps from a list of loosely shaped actions; n counts every element, also skipped ones.
std::vector<agentPlanStep> stepsFromList(const json::Value& list) {
  std::vector<agentPlanStep> steps;
  int n = 0;
  for (const json::Value& element : list) {
    // Counted before the type check, so an id tells the element's position in the model's list:
    // for [7, {"tool": "x"}] the only step is "s2", not "s1".
    ++n;
    if (!element.is_object()) continue;
    agentPlanStep step;
    step.ID = fmt::format("s{}", n);
    step.Tool = stringMember(element, "tool");
    if (step.Tool.empty()) step.Tool = stringMember(element, "name");
    if (auto it = element.find("arguments"); it != element.end() && it->is_object()) {
      step.Arguments = *it;
    }
    step.Task = stringMember(element, "task");
    if (step.Task.empty()) step.Task = stringMember(element, "title");
    steps.push_back(std::move(step));
  }
  return steps;
}

json::Value turnsValue(const std::vector<llm::Turn>& turns) { return json::toValue(turns); }

}  // namespace

void read(const json::Value& v, PlanArguments& out, json::DecodeState& st, std::string_view where) {
  // An explicit null counts as absent, the same as a missing member. Other non-object types fail
  // the decoding of the whole plan or selector around them.
  if (v.is_null()) {
    out.reset();
  } else if (v.is_object()) {
    out = v;
  } else {
    st.fail(where, v, "map[string]interface {}");
  }
}

const std::string& plannerSystemPrompt() {
  static const std::string prompt =
      "Du bist der JSON-Workflow-Planner von ORVANE. Zerlege die Nutzeranfrage in 1 bis 12 "
      "konkrete ausführbare Unteraufgaben. Jede ausführbare Unteraufgabe muss exakt ein "
      "registriertes Tool verwenden.\n"
      "\n"
      "Antworte ausschließlich als JSON:\n"
      R"({"goal":"kurzes Ziel","steps":[{"id":"s1","parent":"optional","task":"kurze Beschreibung","tool":"exakter_tool_name","arguments":{...}}],"confidence":0.0,"clarification":"optional"})"
      "\n"
      "\n"
      "REGELN:\n"
      "- Gib mehrere unabhängige Aktionen als mehrere Schritte aus; reduziere sie nicht "
      "künstlich auf ein einziges Tool.\n"
      "- Zerlege komplexe Planungswünsche in Unteraufgaben; \"Essensplan für die ganze Woche, "
      "nur Abendessen\" bedeutet typischerweise 7 \"mealplan_create\"-Schritte mit "
      "meal=\"dinner\" und when.relative offset_days 0..6.\n"
      "- Wenn der Nutzer die kreative Auswahl mit \"plane/erstelle/generiere/mach mir\" "
      "delegiert, wähle sinnvolle, abwechslungsreiche Inhalte, ohne nach einzelnen Vorschlägen "
      "zu fragen.\n"
      "- Nutze vorhandene Rezepte aus \"PLANUNGS-KONTEXT\" nur, wenn sie gut passen, und setze "
      "nur dann \"recipe_id\"; andere Mahlzeiten darfst du als freie Gerichtstitel planen, ohne "
      "ein Rezept zu erfinden.\n"
      "- Relative Zeiten bleiben symbolisch im when-Schema; keine Datumsarithmetik.\n"
      "- Plane Update oder Delete mit einer noch unbekannten ID zuerst als List- oder "
      "Search-Schritt; braucht ein späterer Schritt eine ID, die erst zur Laufzeit bekannt ist, "
      "plane nur den Leseschritt, denn der native Agent kann danach weitermachen.\n"
      "- Keine Tools außerhalb des Katalogs; höchstens 12 Schritte.\n"
      "- Setze \"clarification\" und lass die Schritte leer nur dann, wenn wirklich harte Fakten "
      "fehlen, die nicht sinnvoll delegiert wurden.";
  return prompt;
}

Result<agentPlan> parseAgentPlan(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) return fail("leerer Workflow-Plan");
  text = trimSpace(stripCodeFence(text));

  auto parsed = json::parse(text);
  if (parsed) {
    agentPlan plan;
    // Decoding alone is not enough: an object with neither steps nor a clarification says nothing
    // usable as a plan, so it goes on to the selector and list shapes. A clarification without
    // steps is accepted, which lets the caller see the model's question.
    if (json::decodeValue(*parsed, plan) && (!plan.Steps.empty() || !plan.Clarification.empty())) {
      return plan;
    }
    selectorOutput selector;
    if (json::decodeValue(*parsed, selector)) {
      std::string tool = selector.Tool.empty() ? selector.Name : selector.Tool;
      if (!trimSpace(tool).empty()) {
        agentPlan single;
        single.Goal = tool;
        single.Confidence = selector.Confidence;
        agentPlanStep step;
        step.ID = "s1";
        step.Task = tool;
        step.Tool = tool;
        // Absent arguments become an empty object, so the single step has the same form as a step
        // with arguments.
        step.Arguments = selector.Arguments.value_or(json::Value::object());
        single.Steps.push_back(std::move(step));
        return single;
      }
    }
  }
  // Reached when neither typed shape fitted. Text that is no JSON reports the parser's error,
  // while valid JSON of another type, such as a bare list of steps, is refused with its type
  // named.
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) {
    return fail("json: cannot unmarshal " + json::typeName(*parsed) + " into object");
  }
  const json::Value& object = *parsed;
  // The keys are tried in this order and the first list with at least one object in it wins. With
  // "tasks": [1, 2] and "actions": [{"name": "x"}], the first list yields no steps and the plan
  // comes from "actions". Lists are not merged.
  for (const char* key : {"tasks", "subtasks", "actions"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array() || it->empty()) continue;
    std::vector<agentPlanStep> steps = stepsFromList(*it);
    if (steps.empty()) continue;
    agentPlan plan;
    plan.Goal = stringMember(object, "goal");
    if (auto c = object.find("confidence"); c != object.end() && c->is_number()) {
      plan.Confidence = c->get<double>();
    }
    plan.Steps = std::move(steps);
    return plan;
  }
  return fail("kein ausführbarer Workflow-Plan");
}

std::string compactPlanningContext(const State& state, Zone zone, Clock::TimePoint now) {
  std::string out = "AKTUELLE ZEIT: ";
  out += formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now), zone);
  out += "\nVORHANDENE REZEPTE:\n";
  for (std::size_t i = 0; i < state.Recipes.size() && i < kContextRecipes; ++i) {
    const Recipe& r = state.Recipes[i];
    out += fmt::format("- id={} | {} | {} Portionen\n", r.ID, r.Title, r.Servings);
  }
  out += "ESSENSPLAN (NÄCHSTE EINTRÄGE):\n";
  for (std::size_t i = 0; i < state.MealPlans.size() && i < kContextMealPlans; ++i) {
    const MealPlan& m = state.MealPlans[i];
    out += fmt::format("- id={} | {} | {} | {}\n", m.ID, m.Date, m.Meal, m.Title);
  }
  out += "OFFENE AUFGABEN:\n";
  std::size_t open = 0;
  for (const Task& t : state.Tasks) {
    // The cap counts open tasks, not visited ones: finished tasks are skipped without using up a
    // place, so 30 done tasks at the front do not hide the open ones behind them.
    if (open == kContextOpenTasks) break;
    if (t.Status == "done") continue;
    out += fmt::format("- id={} | {} | {}\n", t.ID, t.Title, t.Priority);
    ++open;
  }
  return out;
}

PlanSelection selectToolPlanJSON(const AgentDeps& deps, const Context& ctx,
                                 std::string_view message, const std::vector<llm::Turn>& history) {
  PlanSelection out;
  std::vector<ToolDefinition> defs = deps.tools->Definitions();
  std::string planning;
  // The text is built inside the callback, so nothing refers to the state once Read has returned
  // and the slow model request runs on plain strings.
  deps.db.Read([&](const State& s, std::uint64_t) {
    planning = compactPlanningContext(s, deps.timezone, deps.clock.Now());
  });
  std::string session = deps.memory.agentSessionHint();
  std::string user =
      fmt::format("TOOL-KATALOG:\n{}\n\nPLANUNGS-KONTEXT:\n{}\n\nSESSION:\n{}\n\nNUTZER:\n{}",
                  json::encode(defs), planning, session, message);

  trace(deps.debug, ctx, "agent", "workflow_plan_request", tracing::Direction::Input,
        json::Value{{"message", message},
                    {"catalog_tools", toolNames(defs)},
                    {"history", turnsValue(history)},
                    {"planning_context", planning},
                    {"prompt_estimated_tokens", estimateTokens(user)}});

  SteadyTime started = std::chrono::steady_clock::now();
  auto raw =
      deps.ai.ChatWithHistory(ctx, plannerSystemPrompt(), history, user, llm::ChatMode::Json);
  if (!raw) {
    out.error = raw.error();
    return out;
  }
  traceTimed(deps.debug, ctx, "agent", "workflow_plan_response", tracing::Direction::Output,
             json::Value{{"raw", *raw}}, started);

  // Reasoning models may think aloud before the JSON, braces and all.
  auto plan = parseAgentPlan(stripThinkBlocks(*raw));
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  // Stored before the checks, so a refused plan still reaches the caller with its goal, confidence
  // and clarification. Its steps are then as the model gave them: tool names, ids and arguments
  // have not been checked.
  out.plan = std::move(*plan);
  // A confidence of 0.5 is refused and 0.6 passes. 0 passes as well, since it also stands for a
  // plan that states no confidence.
  if ((out.plan.Confidence > 0 && out.plan.Confidence < kMinConfidence) || out.plan.Steps.empty()) {
    return out;
  }

  std::vector<agentPlanStep> kept;
  // The limit applies to the steps looked at, before unknown tools are dropped: of 14 steps whose
  // third names an unregistered tool, 11 are kept and the last two are not examined.
  for (std::size_t i = 0; i < out.plan.Steps.size() && i < kMaxPlanSteps; ++i) {
    agentPlanStep step = std::move(out.plan.Steps[i]);
    step.Tool = std::string(trimSpace(step.Tool));
    // Uses the position in the model's plan, so dropping a step leaves a gap in the numbering
    // instead of renaming later steps.
    if (step.ID.empty()) step.ID = fmt::format("s{}", i + 1);
    if (step.Task.empty()) step.Task = step.Tool;
    if (!step.Arguments) step.Arguments = json::Value::object();
    if (step.Tool.empty() || !deps.tools->Has(step.Tool)) continue;
    llm::ToolCall call;
    call.Function.Name = step.Tool;
    // Copied, not moved, because the step itself goes into kept with its arguments two lines
    // further on. Both lists grow together, so calls[i] belongs to Steps[i].
    call.Function.Arguments = *step.Arguments;
    out.calls.push_back(std::move(call));
    kept.push_back(std::move(step));
  }
  out.plan.Steps = std::move(kept);
  out.ok = !out.calls.empty();
  return out;
}

}  // namespace orvane
