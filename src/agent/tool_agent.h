// The tool agent: one user message, the chat model with the whole tool catalogue, and the
// loop that executes the model's tool calls, feeds their results back and repeats until the
// model answers without tools or the step limit is reached. Data changes only through tools;
// when something was committed, the reply is the deterministic confirmation of replies.h, not
// the model's words. A home request answered in prose goes once to the workflow planner.
//
// Small local models misbehave in well-known ways, and the loop meets each of them: tool calls
// written into the answer's text run as native ones (text_tool_calls.h), near-miss tool names
// are resolved, "<think>" blocks never reach a reply, a call whose arguments cannot be read is
// answered with an error result of its own, identical calls in one answer run once and at most
// 24 calls of one answer run. A failure is never reported as success: when
// nothing was committed and a call failed, the reply says so with the tools' messages; when a
// message asks for a change (asksForChange) that no tool carried out, the model's prose is not
// the answer (the planner runs, else the clarification text); after a commit, each failed call
// adds a line to the confirmation.
//
// Runs never overlap (the chat command holds its lock around a run), but nothing here depends
// on that: a run keeps its state on its own stack, and the memory slots guard themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/agent_deps.h"
#include "agent/planner.h"
#include "core/error.h"
#include "core/json.h"
#include "tools/tool_result.h"

namespace orvane {

// The short record of one committed change shown to the user.
struct automationResult {
  std::string Type;  // the tool name
  std::string ID;    // the changed entity's id, "" when the result names none
  std::string Message;
};

constexpr auto jsonFields(const automationResult*) {
  using R = automationResult;
  using json::field;
  return std::make_tuple(field("type", &R::Type), field("id", &R::ID, json::Omit::Empty),
                         field("message", &R::Message));
}

inline bool isEmptyValue(const std::optional<agentPlan>& v) { return !v.has_value(); }

struct agentOutcome {
  std::string Reply;
  std::vector<toolResult> Results;            // every executed call, in execution order
  std::vector<automationResult> Automations;  // one per committed call
  std::string Mode;               // "tool-agent", "tool-workflow", "clarification" or "tool-limit"
  std::optional<agentPlan> Plan;  // only when planner steps were executed
};

// The agent's fixed system prompt.
const std::string& agentSystemPrompt();

// Replaces the recent mutation by the result's entity when it names one (kind and id not
// empty); does nothing otherwise.
void rememberToolEntity(AgentMemory& memory, const toolResult& result);

// The outcome of a run and its error. With an error the outcome holds what happened before it
// (the results of the calls already executed, whose changes stay committed).
struct agentRun {
  agentOutcome outcome;
  std::optional<Error> error;
};

// Runs the agent for a message that the caller has trimmed and already appended to the chat
// log. Errors: "Tool-Registry nicht initialisiert" without a registry, and any model request
// error (ErrNoChatModel, an unreachable server, the context's deadline).
agentRun runToolAgent(const AgentDeps& deps, const Context& ctx, std::string_view message);

}  // namespace orvane
