// The JSON workflow planner: when the chat model answers a home request in prose instead of
// calling a tool, the agent asks the same model, in JSON mode and with a prompt of its own,
// for an explicit plan of tool calls, checks the plan against the tool registry and executes
// the steps that name registered tools.
//
// parseAgentPlan and compactPlanningContext are pure; selectToolPlanJSON makes one model
// request and reads a store snapshot and the agent's memory. All are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/agent_deps.h"
#include "core/error.h"
#include "core/json.h"
#include "llm/wire.h"
#include "store/records.h"

namespace orvane {

// Tool arguments of a plan step: absent, or a JSON object. Any other JSON type fails to decode,
// as a plan whose arguments are not a map is not a usable plan.
struct PlanArguments : std::optional<json::Value> {
  using std::optional<json::Value>::optional;
  using std::optional<json::Value>::operator=;
};

inline bool isEmptyValue(const PlanArguments& v) { return !v.has_value(); }
void read(const json::Value& v, PlanArguments& out, json::DecodeState& st, std::string_view where);

struct agentPlanStep {
  std::string ID;
  std::string Parent;  // carried, never evaluated
  std::string Task;
  std::string Tool;
  PlanArguments Arguments;  // always an object once selectToolPlanJSON has checked the plan
};

constexpr auto jsonFields(const agentPlanStep*) {
  using R = agentPlanStep;
  using json::field;
  return std::make_tuple(field("id", &R::ID), field("parent", &R::Parent, json::Omit::Empty),
                         field("task", &R::Task), field("tool", &R::Tool),
                         field("arguments", &R::Arguments));
}

struct agentPlan {
  std::string Goal;
  std::vector<agentPlanStep> Steps;
  double Confidence = 0;  // 0 when the model gave none
  std::string Clarification;
};

constexpr auto jsonFields(const agentPlan*) {
  using R = agentPlan;
  using json::field;
  return std::make_tuple(field("goal", &R::Goal), field("steps", &R::Steps),
                         field("confidence", &R::Confidence),
                         field("clarification", &R::Clarification, json::Omit::Empty));
}

// The single-tool answer some models give instead of a plan.
struct selectorOutput {
  std::string Tool;
  std::string Name;
  PlanArguments Arguments;
  double Confidence = 0;
};

constexpr auto jsonFields(const selectorOutput*) {
  using R = selectorOutput;
  using json::field;
  return std::make_tuple(field("tool", &R::Tool), field("name", &R::Name, json::Omit::Empty),
                         field("arguments", &R::Arguments), field("confidence", &R::Confidence));
}

// The planner's fixed system prompt.
const std::string& plannerSystemPrompt();

// Reads the model's raw answer as a plan: a code fence is removed, then the text is taken as
// an agentPlan, as a selectorOutput, or as an object with a "tasks", "subtasks" or "actions"
// list. Errors: "leerer Workflow-Plan" for a blank answer, the JSON decoding error for text that
// is no JSON object, "kein ausführbarer Workflow-Plan" for an object of none of these shapes.
Result<agentPlan> parseAgentPlan(std::string_view raw);

// The planning context: the current time in the zone, the first 20 recipes, the first 20
// meal-plan entries and the first 15 open tasks, one line each, in stored order.
std::string compactPlanningContext(const State& state, Zone zone, Clock::TimePoint now);

struct PlanSelection {
  agentPlan plan;
  std::vector<llm::ToolCall> calls;  // one per kept step, in step order
  bool ok = false;                   // true exactly when calls is not empty
  std::optional<Error> error;        // the model request or parse error; the plan is then empty
};

// Asks the model for a plan of the message (with the agent's history) and keeps the first 12
// steps that name registered tools, completing ids, tasks and arguments. A plan whose
// confidence lies above 0 and below 0.6, or that has no steps, gives ok false without error.
PlanSelection selectToolPlanJSON(const AgentDeps& deps, const Context& ctx,
                                 std::string_view message, const std::vector<llm::Turn>& history);

}  // namespace orvane
