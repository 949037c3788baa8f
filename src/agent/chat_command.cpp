/*
 * Takes one chat message from arrival to answer: it waits for the command lock, logs the message,
 * lets runToolAgent work under a deadline and turns the outcome into a chatResponse. Three paths
 * lead out: the lock was not obtained in time, the run failed, or the run completed. Each of them
 * appends the user message and then an assistant reply to the chat log. Only the completed path
 * starts background follow-ups, and it does so while the command lock is still held.
 */
#include "agent/chat_command.h"

#include "agent/answer_sources.h"
#include "agent/replies.h"
#include "core/strings.h"
#include "text/command_text.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::string_view kNoChatModelReply =
    "Es ist aktuell kein lokales Chat-Modell für den Tool-Agent verfügbar. Es wurde keine "
    "Home-Änderung ausgeführt.";
constexpr std::string_view kDegradedReply =
    "Der lokale ORVANE-Agent ist momentan nicht vollständig verfügbar. Es wurde keine "
    "unbestätigte Home-Änderung ausgeführt.";
constexpr std::string_view kInterruptedReply =
    "Der lokale ORVANE-Agent ist momentan nicht vollständig verfügbar. Vor dem Abbruch wurde "
    "bereits ausgeführt:";
constexpr std::string_view kEmptyReply =
    "Der Tool-Agent hat keine Antwort erzeugt. Es wurde nichts zusätzlich ausgeführt.";

void traceState(const AgentDeps& deps, const Context& ctx, std::string_view stage,
                tracing::Direction direction) {
  // Tested before the store is read, so a command without tracing does not pay for building the
  // state value.
  if (deps.debug == nullptr || !deps.debug->Enabled()) return;
  trace(deps.debug, ctx, "state", stage, direction, debugStateSnapshot(*deps.db.Snapshot()));
}

bool anyCommitted(const std::vector<toolResult>& results) {
  for (const toolResult& r : results) {
    if (r.Success && r.Mutated) return true;
  }
  return false;
}

}  // namespace

std::chrono::steady_clock::time_point commandDeadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::seconds answerTimeout) {
  // With an answer timeout of 180 s the reserve is min(5, 45) = 5 s and the deadline is now + 175
  // s. With 8 s the reserve shrinks to 2 s and the deadline is now + 6 s.
  auto reserve = std::min<std::chrono::nanoseconds>(kAnswerReserve, answerTimeout / 4);
  return std::min<std::chrono::steady_clock::time_point>(now + kCommandTimeout,
                                                         now + answerTimeout - reserve);
}

chatResponse runChatCommand(const ChatCommandDeps& deps, const Context& ctx,
                            const std::string& message) {
  SteadyTime started = std::chrono::steady_clock::now();
  const AgentDeps& agent = deps.agent;
  trace(agent.debug, ctx, "command", "user_input", tracing::Direction::Input,
        json::Value{{"message", message},
                    {"timezone", deps.timezoneName},
                    {"architecture", "native-tool-agent"}});
  traceState(agent, ctx, "before_command", tracing::Direction::Input);

  auto deadline = commandDeadline(started, deps.answerTimeout);
  // Waiting and running share one deadline: a command that waits 170 s of its 175 s for the lock
  // has 5 s left for the agent. The guard holds the lock until the function returns.
  std::unique_lock command(deps.commandMu, std::defer_lock);
  if (!command.try_lock_until(deadline)) {
    // The commands before this one took all of its time: it is answered, not cut off.
    traceErr(agent.debug, ctx, "agent", "failed", json::Value{{"message", message}},
             "context deadline exceeded", started);
    addActivity(agent.db, "warning", "Tool-Agent: context deadline exceeded");
    appendChat(agent.db, "user", message);
    appendChat(agent.db, "assistant", std::string(kDegradedReply));
    chatResponse busy;
    busy.TraceID = ctx.TraceID();
    busy.Reply = kDegradedReply;
    busy.Mode = "degraded";
    return busy;
  }
  // Logged only once the lock is held, so a waiting command's message does not land between the
  // question and the answer of the running one.
  appendChat(agent.db, "user", message);
  Context run = ctx.WithDeadline(deadline);
  // Cancels the run's context on each way out, including an exception. Being declared after the
  // lock guard, it is destroyed first, so the cancellation happens before the next command can
  // take the lock.
  struct CancelOnReturn {
    const Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancel{run};

  chatResponse response;
  response.TraceID = ctx.TraceID();
  agentRun result = runToolAgent(agent, run, message);
  agentOutcome* outcome = &result.outcome;
  if (result.error) {
    const Error& err = *result.error;
    traceErr(agent.debug, ctx, "agent", "failed", json::Value{{"message", message}}, err.message,
             started);
    addActivity(agent.db, "warning", "Tool-Agent: " + err.message);
    if (anyCommitted(outcome->Results)) {
      // The run broke off after tools had already changed the home state: saying that nothing
      // was changed would be false, so the user gets the confirmation of what was committed.
      // Appended, not joined with +: GCC 12 sees a false -Warray-bounds in the concatenation.
      response.Reply = kInterruptedReply;
      response.Reply += '\n';
      response.Reply += toolCommitReply(outcome->Results, agent.timezone);
      // The sources, like the confirmation above, must be taken from Results before it is moved
      // into the response.
      response.Sources = answerSources(outcome->Results);
      response.Automations = std::move(outcome->Automations);
      response.ToolResults = std::move(outcome->Results);
    } else {
      response.Reply =
          std::string(llm::isError(err, llm::ErrNoChatModel) ? kNoChatModelReply : kDegradedReply);
    }
    appendChat(agent.db, "assistant", response.Reply);
    traceState(agent, ctx, "after_command", tracing::Direction::Output);
    response.Mode = "degraded";
    return response;
  }

  std::string reply(trimSpace(outcome->Reply));
  if (reply.empty()) reply = kEmptyReply;
  appendChat(agent.db, "assistant", reply);
  traceTimed(agent.debug, ctx, "agent", "completed", tracing::Direction::Output,
             json::Value{{"mode", outcome->Mode},
                         {"reply", reply},
                         {"tool_results", json::toValue(outcome->Results)},
                         {"automations", json::toValue(outcome->Automations)},
                         {"plan", json::toValue(outcome->Plan)}},
             started);
  traceState(agent, ctx, "after_command", tracing::Direction::Output);

  if (anyCommitted(outcome->Results)) {
    addActivity(agent.db, "assistant", "ORVANE hat Home-Tools erfolgreich ausgeführt");
    // Derived from ctx and not from run, because run is cancelled as soon as this function returns
    // while the background work goes on.
    if (deps.startKanbanAI) deps.startKanbanAI(traceBackground(ctx), "tool-agent");
  } else {
    addActivity(agent.db, "assistant", "ORVANE Tool-Agent hat eine Anfrage beantwortet");
    if (!requiresHomeTool(message, agent.memory) && !isTerseControlResponse(message) &&
        deps.startScout) {
      deps.startScout(traceBackground(ctx), "chat");
    }
  }

  response.Reply = std::move(reply);
  response.Sources = answerSources(outcome->Results);
  response.Automations = std::move(outcome->Automations);
  response.ToolResults = std::move(outcome->Results);
  response.Plan = std::move(outcome->Plan);
  response.Mode = std::move(outcome->Mode);
  return response;
}

Result<void> clearChat(Store& db, AgentMemory& memory) {
  // The memory slots are emptied before the store is touched, so they stay empty even when the
  // update returns an error.
  memory.clearPending();
  memory.clearRecentMutation();
  return db.Update([](State& s) -> Result<void> {
    s.Chat.clear();
    return {};
  });
}

}  // namespace orvane
