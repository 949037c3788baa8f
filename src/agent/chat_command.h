// The chat command: one natural-language message from the dashboard or from speech, run
// through the tool agent under the command lock and a 180-second deadline, recorded in the
// chat log and the activity log, followed by a background kanban or scout run, and answered
// with the reply, the tool results and the plan. A failed agent run is answered with a fixed
// German explanation, never with an error status; when tools had already committed changes
// before the failure, the explanation is followed by their confirmation and their results.
//
// Thread-safety: runChatCommand may be called from any number of request threads; the command
// lock passed in ChatCommandDeps makes the commands run one after another.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent_deps.h"
#include "agent/planner.h"
#include "agent/tool_agent.h"
#include "core/json.h"
#include "rag/index.h"
#include "tools/tool_result.h"

namespace orvane {

// Body of POST "/api/ai/chat".
struct chatRequest {
  std::string Message;
};

constexpr auto jsonFields(const chatRequest*) {
  return std::make_tuple(json::field("message", &chatRequest::Message));
}

// Answer of POST "/api/ai/chat".
struct chatResponse {
  std::string TraceID;
  std::string Reply;
  std::vector<rag::Hit> Sources;  // always present: the documents the command's searches found
  std::vector<automationResult> Automations;
  std::vector<toolResult> ToolResults;
  std::optional<agentPlan> Plan;
  std::string Mode;
};

constexpr auto jsonFields(const chatResponse*) {
  using R = chatResponse;
  using json::field;
  constexpr auto E = json::Omit::Empty;
  return std::make_tuple(field("traceId", &R::TraceID, E), field("reply", &R::Reply),
                         field("sources", &R::Sources), field("automations", &R::Automations, E),
                         field("toolResults", &R::ToolResults, E), field("plan", &R::Plan, E),
                         field("mode", &R::Mode, E));
}

// Starts a background run and returns at once; ctx carries the command's trace id and no
// deadline.
using FollowUpRun = std::function<void(const Context& ctx, std::string reason)>;

struct ChatCommandDeps {
  AgentDeps agent;
  std::timed_mutex& commandMu;
  // How long the connection gives the answer once the request is read. The command's own
  // deadline (and its wait for the command lock) ends early enough before it that the
  // command's answer is still written.
  std::chrono::seconds answerTimeout{180};
  std::string timezoneName;
  FollowUpRun startKanbanAI;  // after a command that committed a change
  FollowUpRun startScout;     // after a plain chat message
};

inline constexpr auto kCommandTimeout = std::chrono::seconds(180);
// The time kept back from the connection's answer deadline for writing the answer: 5 s, a
// quarter of the answer time when that is shorter.
inline constexpr auto kAnswerReserve = std::chrono::seconds(5);

// The command's deadline: 180 s from `now`, but never later than the answer deadline less
// the reserve. `now` is when the handler started, right after the request was read.
std::chrono::steady_clock::time_point commandDeadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::seconds answerTimeout);

// Runs one command whose message is already trimmed and not empty. ctx must carry the
// command's trace id (its value is the answer's "traceId").
chatResponse runChatCommand(const ChatCommandDeps& deps, const Context& ctx,
                            const std::string& message);

// Empties the chat log and both memory slots. Errors: the store's save error.
Result<void> clearChat(Store& db, AgentMemory& memory);

}  // namespace orvane
