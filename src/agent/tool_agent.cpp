/*
 * Answers a user message by letting a model call home tools in a loop and reporting what the tools
 * did. runToolAgent builds the conversation, asks the model for up to maxSteps answers and hands
 * the calls to Run::executeCalls, which appends the tool results for the next answer. An answer
 * without calls ends the loop, unless the message needs a tool that has not run; then a planner
 * may supply the calls once. Run keeps the conversation, the results and the mutated flag: after a
 * committed change the reply is built from the results, not from the model's prose.
 */
#include "agent/tool_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/replies.h"
#include "agent/text_tool_calls.h"
#include "core/ids.h"
#include "core/strings.h"
#include "text/change_request.h"
#include "text/command_text.h"
#include "text/model_text.h"
#include "text/token_budget.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::string_view kNoAnswer = "Ich habe dazu keine belastbare Antwort erhalten.";
constexpr std::string_view kToolLimit =
    "Die Anfrage hat zu viele Tool-Schritte benötigt. Ich habe keine weitere Änderung "
    "ausgeführt.";
constexpr std::string_view kNoSafePlan =
    "Ich konnte daraus noch keinen sicheren ausführbaren Plan bilden. Bitte nenne die fehlende "
    "Einschränkung etwas genauer.";
constexpr std::string_view kNothingChanged =
    "Es wurde nichts geändert, weil die Ausführung fehlgeschlagen ist: ";
constexpr std::string_view kNoWorkflow =
    "Ich konnte die Home-Anfrage nicht sicher einem Tool-Workflow zuordnen. Bitte nenne den "
    "Bereich etwas genauer, z. B. Kalender, Aufgaben, Essensplan oder Einkauf.";

// The catalogue in the wire form of a tool-calling request.
std::vector<llm::Tool> wireTools(const std::vector<ToolDefinition>& defs) {
  std::vector<llm::Tool> tools;
  tools.reserve(defs.size());
  for (const ToolDefinition& d : defs) {
    tools.push_back(llm::Tool{
        d.Type, llm::ToolFunction{d.Function.Name, d.Function.Description, d.Function.Parameters}});
  }
  return tools;
}

// Tool calls executed per model answer; the calls beyond get an error result. A week of
// three meals is 21 calls, the planner sends at most 12.
constexpr std::size_t kMaxCallsPerAnswer = 24;

// Goes by the name's ending alone: "mealplan_create" counts as writing, "recipes_search" does not.
// A writing tool with another verb must be added here, or its success without a change will not
// count in wroteOrConfirmed.
bool isWriteTool(std::string_view name) {
  for (std::string_view verb : {"_create", "_update", "_delete", "_add", "_remove", "_move"}) {
    if (hasSuffix(name, verb)) return true;
  }
  return false;
}

// A failure's message without its closing full stop, for joining into a sentence.
std::string failureText(const toolResult& r) {
  // A result without Error gets a general text. "Nicht gefunden. " comes out as "Nicht gefunden",
  // so the callers can add a bracket or their own full stop.
  std::string text = r.Error ? r.Error->Message : std::string("Tool-Anfrage fehlgeschlagen");
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// The state of one run besides the outcome.
struct Run {
  const AgentDeps& deps;
  const Context& ctx;
  agentOutcome outcome;
  std::vector<llm::Turn> conversation;
  // Set by a result that is both Success and Mutated and not reset later; it decides which reply
  // the run ends with.
  bool mutated = false;
  // Same length and order as outcome.Results; outstandingFailures reads both by one index.
  std::vector<std::int64_t> resultSteps;  // the model answer each result belongs to
  std::size_t skippedCalls = 0;           // calls beyond kMaxCallsPerAnswer, not executed

  // Executes the calls of one assistant turn in order and appends a "tool" turn per call. A call
  // repeated with the same arguments gets the first one's result without running again; calls
  // beyond the bound get an error result; once the context is done no further call starts.
  void executeCalls(const std::vector<llm::ToolCall>& calls, std::int64_t step) {
    // Local to one answer: the same call in a later answer runs again, so a list read after a
    // change can show the new state.
    std::vector<std::pair<std::string, std::string>> seen;  // (call key, result JSON)
    std::size_t executed = 0;
    for (const llm::ToolCall& call : calls) {
      if (ctx.Done()) break;
      std::string name(trimSpace(call.Function.Name));
      if (auto resolved = resolveToolName(name, deps.tools->Names())) name = *resolved;
      const json::Value& args =
          call.Function.Arguments.is_object() ? call.Function.Arguments : emptyArguments();
      // nlohmann::json sorts object keys, so arguments that differ in key order alone give the
      // same key.
      std::string key = name + "\n" + nlohmann::json(args).dump();
      if (call.Function.ArgumentsError.empty()) {
        auto same = std::find_if(seen.begin(), seen.end(),
                                 [&](const auto& entry) { return entry.first == key; });
        if (same != seen.end()) {
          // A repeat gets its tool turn but no entry in outcome.Results, and it does not use up
          // the bound, so the reply lists the change once.
          conversation.push_back(llm::Turn{"tool", same->second, {}});
          continue;
        }
      }
      // With 26 different calls, 24 run and 2 are refused here. A refusal goes to the model and
      // into skippedCalls, not into outcome.Results, so commitReply sums the refusals up in one
      // line instead of listing them as failures.
      if (executed >= kMaxCallsPerAnswer) {
        ++skippedCalls;
        toolResult refused = failTool(
            name, id("tool", deps.clock), kCodeInvalidArguments,
            fmt::format("Nicht ausgeführt: höchstens {} Tool-Aufrufe pro Antwort. Sende die "
                        "übrigen Aufrufe in der nächsten Antwort.",
                        kMaxCallsPerAnswer));
        conversation.push_back(llm::Turn{"tool", json::encode(refused), {}});
        continue;
      }
      ++executed;
      trace(deps.debug, ctx, "agent", "tool_call", tracing::Direction::Input,
            json::Value{{"step", step}, {"tool", name}, {"arguments", args}});
      SteadyTime started = std::chrono::steady_clock::now();
      toolResult result = call.Function.ArgumentsError.empty()
                              ? executeWithRules(name, args)
                              : failTool(name, id("tool", deps.clock), kCodeInvalidArguments,
                                         "arguments nicht lesbar (" + call.Function.ArgumentsError +
                                             "); sende ein JSON-Objekt");
      traceTimed(deps.debug, ctx, "agent", "tool_result", tracing::Direction::Output,
                 json::toValue(result), started);
      if (result.Mutated && result.Success) {
        outcome.Automations.push_back(
            automationResult{name, result.Entity ? result.Entity->ID : std::string(),
                             "Home-State über " + result.Tool + " geändert"});
        rememberToolEntity(deps.memory, result);
        mutated = true;
      }
      // Encoded before result is moved into outcome.Results below; the automation entry and the
      // memory need it intact too.
      std::string encoded = json::encode(result);
      seen.emplace_back(std::move(key), encoded);
      conversation.push_back(llm::Turn{"tool", std::move(encoded), {}});
      outcome.Results.push_back(std::move(result));
      resultSteps.push_back(step);
    }
  }

  // Failed calls that no later model answer made good with a successful call of the same tool.
  std::vector<const toolResult*> outstandingFailures() const {
    // The pointers refer into outcome.Results and are valid until it next grows or is moved.
    std::vector<const toolResult*> out;
    const auto& results = outcome.Results;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].Success) continue;
      bool madeGood = false;
      for (std::size_t j = i + 1; j < results.size() && !madeGood; ++j) {
        // A retry may carry corrected arguments, so the tool name is compared and not the
        // arguments. The success must come from a later answer: if mealplan_create fails for one
        // day and succeeds for another in step 1, the failure stands until a success in step 2 or
        // later.
        madeGood = results[j].Success && results[j].Tool == results[i].Tool &&
                   resultSteps[j] > resultSteps[i];
      }
      if (!madeGood) out.push_back(&results[i]);
    }
    return out;
  }

  // True when a writing tool succeeded, whether or not it changed anything (a task that
  // already exists): the request was carried out.
  bool wroteOrConfirmed() const {
    // runToolAgent asks this beside mutated, so a write that found nothing to change does not set
    // off the planner.
    return std::any_of(outcome.Results.begin(), outcome.Results.end(),
                       [](const toolResult& r) { return r.Success && isWriteTool(r.Tool); });
  }

  // The commit confirmation, then one line per call that failed and one for calls not run.
  std::string commitReply() const {
    std::string reply = toolCommitReply(outcome.Results, deps.timezone);
    for (const toolResult* failed : outstandingFailures()) {
      reply += fmt::format("\nNicht ausgeführt ({}): {}.", failed->Tool, failureText(*failed));
    }
    if (skippedCalls > 0) {
      reply += fmt::format(
          "\nWeitere {} Tool-Aufrufe wurden nicht ausgeführt (höchstens {} pro "
          "Antwort).",
          skippedCalls, kMaxCallsPerAnswer);
    }
    return reply;
  }

  // Says that nothing was changed and why; none when no failure is outstanding.
  std::optional<std::string> nothingChangedReply() const {
    // Failed reading tools count too. Two failures end the sentence with, for instance, "Termin
    // nicht gefunden (calendar_delete); Titel fehlt (tasks_create)."
    auto failures = outstandingFailures();
    if (failures.empty()) return std::nullopt;
    std::vector<std::string> reasons;
    for (const toolResult* failed : failures) {
      reasons.push_back(fmt::format("{} ({})", failureText(*failed), failed->Tool));
    }
    return std::string(kNothingChanged) + join(reasons, "; ") + ".";
  }

  // The tool's change runs the home rules inside itself as the run "tool:" + name, under the
  // command's trace id, so the model goes on with the derived records in place.
  toolResult executeWithRules(const std::string& name, const json::Value& args) const {
    // The note must be a named local, so that it lasts until Execute has returned.
    ChangeNoteScope note(ChangeNote{"tool:" + name, traceBackground(ctx)});
    return deps.tools->Execute(ctx, name, args);
  }

  static const json::Value& emptyArguments() {
    // Static because executeCalls keeps a reference to it while the call is handled.
    static const json::Value empty = json::Value::object();
    return empty;
  }
};

}  // namespace

// Built once on first use; the initialisation of a function-local static is thread-safe. The rules
// forbid claiming a change without success, but runToolAgent does not rely on that and replaces
// the prose itself. Tool names quoted in the rules must be kept in step with the registry.
const std::string& agentSystemPrompt() {
  static const std::string prompt =
      "Du bist ORVANE, der lokale Agent eines Home-Dashboards. Kalender, Aufgaben, "
      "Erinnerungen, Einkauf, Rezepte, Essensplan, Kanban und Dokumentwissen erreichst du "
      "ausschließlich über die bereitgestellten Tools; was kein Tool-Ergebnis zeigt, weißt du "
      "nicht, und ändern kannst du nur über Tools.\n"
      "\n"
      "REGELN:\n"
      "1. Nutze vor jeder Aussage über den aktuellen Home-Zustand ein passendes Lese-Tool; "
      "erfinde nie Home-Zustand aus dem Gesprächsgedächtnis.\n"
      "2. Nutze für jede gewünschte Änderung ein Schreib-Tool; behaupte nie eine Änderung ohne "
      "success=true aus einem Tool-Ergebnis.\n"
      "3. Bei Update oder Delete mit unklarer ID nutze zuerst das passende List- oder "
      "Search-Tool und übernimm die ID aus dessen Ergebnis.\n"
      "4. Rechne relative Zeiten nie in Kalenderdaten um; übergib sie symbolisch im "
      "when-Objekt:\n"
      "heute => {\"kind\":\"relative\",\"offset_days\":0}\n"
      "morgen => {\"kind\":\"relative\",\"offset_days\":1}\n"
      "übermorgen => {\"kind\":\"relative\",\"offset_days\":2}\n"
      "Montag => {\"kind\":\"weekday\",\"weekday\":\"monday\"}\n"
      "nächsten/kommenden Montag => "
      "{\"kind\":\"weekday\",\"weekday\":\"monday\",\"force_next\":true}\n"
      "konkretes Datum => {\"kind\":\"absolute\",\"date\":\"YYYY-MM-DD\"}\n"
      "Eine genannte Uhrzeit kommt als \"time\":\"HH:MM\" dazu; wurde keine Uhrzeit genannt, "
      "erfinde keine.\n"
      "5. Termine, Meetings, Arzt und Zahnarzt gehören in calendar_*, nicht in tasks_*.\n"
      "6. \"Erinnere mich\" gehört in reminders_*.\n"
      "7. Mahlzeiten: Frühstück=breakfast, Mittag= lunch, Abendessen=dinner, Snack=snack.\n"
      "8. Wenn ein bekanntes Rezept gemeint sein kann, nutze recipes_search und übergib dessen "
      "Rezept-ID an mealplan_create.\n"
      "9. Liefert ein Tool einen Fehler oder mehrere Kandidaten, korrigiere die Argumente oder "
      "frage kurz nach der fehlenden Information; rate nicht frei.\n"
      "10. Dokumentwissen nur über rag_search; nenne Quellen nur, wenn sie im Tool-Ergebnis "
      "vorkommen.\n"
      "11. Eine Anfrage kann mehrere Aufgaben enthalten; zerlege komplexe Ziele in "
      "Unteraufgaben und mache bei Bedarf mehrere Tool-Calls (Beispiel: ein Essensplan für die "
      "ganze Woche, nur Abendessen, bedeutet mehrere mealplan_create-Calls, typischerweise "
      "einen pro Tag).\n"
      "12. Sagt der Nutzer ausdrücklich \"plane\", \"erstelle\", \"generiere\", \"mach mir\" "
      "oder Ähnliches, ohne die Inhalte festzulegen, ist die Auswahl sinnvoller Vorschläge an "
      "dich delegiert: frage nicht nach jedem einzelnen Punkt, erfinde aber nie harte "
      "persönliche Fakten wie Allergien oder die Zahl der Personen.\n"
      "13. \"ganze Woche\" ohne weitere Angabe bedeutet für die Planung die nächsten 7 "
      "Kalendertage ab heute, als relative offsets 0..6; \"nächste Woche\" bedeutet Montag bis "
      "Sonntag der kommenden Kalenderwoche, wofür du vor der symbolischen Planung der "
      "Wochentage system_get_time nutzen darfst.\n"
      "14. Nutze so wenige Tool-Calls wie nötig, aber so viele, wie die Aufgabe verlangt; "
      "antworte nach erfolgreicher Ausführung kurz auf Deutsch; die Commit-Bestätigung kann vom "
      "Server deterministisch überschrieben werden.";
  return prompt;
}

void rememberToolEntity(AgentMemory& memory, const toolResult& result) {
  if (!result.Entity || result.Entity->Kind.empty() || result.Entity->ID.empty()) return;
  memory.setRecent(result.Entity->Kind, result.Entity->ID);
}

// An error comes back in two cases, a missing registry and a failed model call. A planner error is
// traced and ends in a clarification reply instead, and reaching the step bound without a change
// is a normal outcome with its own Mode.
agentRun runToolAgent(const AgentDeps& deps, const Context& ctx, std::string_view message) {
  if (deps.tools == nullptr) return agentRun{{}, Error("Tool-Registry nicht initialisiert")};

  // Only the chat log of the state is needed here: copy that, not the whole state.
  std::vector<ChatTurn> chat;
  deps.db.Read([&](const State& s, std::uint64_t) { chat = s.Chat.toVector(); });
  std::vector<llm::Turn> history = conversationHistoryAs<llm::Turn>(
      chat, message, static_cast<int>(deps.settings.historyTokens));
  std::string session = deps.memory.agentSessionHint();
  std::vector<ToolDefinition> defs = deps.tools->Definitions();
  std::vector<llm::Tool> tools = wireTools(defs);

  // Filled by position, so a field added to Run or moved within it must be matched here.
  Run run{deps, ctx, agentOutcome{}, {}, false, {}, 0};
  run.conversation.reserve(history.size() + 8);
  run.conversation.push_back(llm::Turn{"system", agentSystemPrompt(), {}});
  run.conversation.insert(run.conversation.end(), history.begin(), history.end());
  // The hint stands after the history and directly before the user's message; an empty one adds no
  // turn.
  if (!session.empty()) run.conversation.push_back(llm::Turn{"system", session, {}});
  run.conversation.push_back(llm::Turn{"user", std::string(message), {}});

  trace(deps.debug, ctx, "agent", "request", tracing::Direction::Input,
        json::Value{{"message", message},
                    {"model", deps.ai.Status().Model},
                    {"history", json::toValue(history)},
                    {"tool_count", tools.size()},
                    {"tools", toolNames(defs)},
                    {"options", json::toValue(deps.settings.options)},
                    {"session", session}});

  agentOutcome& outcome = run.outcome;
  outcome.Mode = "tool-agent";
  std::int64_t step = 0;
  // Bounds the planner to one plan per run; a plan that cannot be used ends the run.
  bool usedPlanner = false;

  // Counts model answers, not tool calls, and the planner's request is not counted. With a bound
  // of 0 the model is not asked and the limit reply is returned.
  while (step < deps.settings.maxSteps) {
    SteadyTime started = std::chrono::steady_clock::now();
    auto answer = deps.ai.ChatWithTools(ctx, run.conversation, tools, deps.settings.options);
    ++step;
    if (!answer) {
      traceErr(deps.debug, ctx, "agent", "model_response", json::Value{{"step", step}},
               answer.error().message, started);
      // Changes committed in earlier steps are not undone here, so their results go back along
      // with the error.
      return agentRun{std::move(run.outcome), answer.error()};
    }
    traceTimed(deps.debug, ctx, "agent", "model_response", tracing::Direction::Output,
               json::Value{{"step", step},
                           {"content", answer->Content},
                           {"tool_calls", json::toValue(answer->ToolCalls)}},
               started);

    llm::Turn turn = std::move(*answer);
    // Native calls take precedence; the text is searched when there are none. Think blocks are cut
    // first, so a call the model merely weighs there does not run.
    if (turn.ToolCalls.empty()) {
      // Calls written as text run as if they had been sent natively.
      auto written = toolCallsFromText(stripThinkBlocks(turn.Content), deps.tools->Names());
      if (!written.empty()) {
        trace(deps.debug, ctx, "agent", "text_tool_calls", tracing::Direction::Output,
              json::Value{{"step", step}, {"tool_calls", json::toValue(written)}});
        turn = llm::Turn{"assistant", "", std::move(written)};
      }
    }
    if (turn.ToolCalls.empty()) {
      // A request for a change that no tool carried out is not answered by the model's prose,
      // which may well claim the change.
      bool changeUndone = !run.mutated && !run.wroteOrConfirmed() && asksForChange(message);
      // Two cases lead to the planner: nothing has run though the message needs a home tool, or a
      // wanted change is still undone. The second also holds after reads: asked to plan a meal, a
      // model that calls recipes_search and then answers in prose has results, but no write.
      bool needPlan =
          !usedPlanner &&
          ((outcome.Results.empty() && requiresHomeTool(message, deps.memory)) || changeUndone);
      if (needPlan) {
        SteadyTime planStarted = std::chrono::steady_clock::now();
        PlanSelection selection = selectToolPlanJSON(deps, ctx, message, history);
        if (selection.error) {
          traceErr(deps.debug, ctx, "agent", "workflow_plan", json::Value{{"message", message}},
                   selection.error->message, planStarted);
        }
        // Nothing is committed on this road (a commit ends the need for a plan).
        if (!selection.ok || selection.calls.empty()) {
          if (auto failed = run.nothingChangedReply()) {
            outcome.Reply = *failed;
          } else if (!selection.plan.Clarification.empty()) {
            outcome.Reply = selection.plan.Clarification;
          } else {
            outcome.Reply = looksActionable(message) ? kNoSafePlan : kNoWorkflow;
          }
          outcome.Mode = "clarification";
          return agentRun{std::move(outcome), std::nullopt};
        }
        trace(deps.debug, ctx, "agent", "workflow_plan", tracing::Direction::Output,
              json::Value{{"plan", json::toValue(selection.plan)},
                          {"tool_calls", json::toValue(selection.calls)}});
        outcome.Plan = std::move(selection.plan);
        outcome.Mode = "tool-workflow";
        usedPlanner = true;
        // The planner's calls take the place of the model's prose and run through executeCalls
        // like native ones; if steps remain, the next round shows the model their results.
        turn = llm::Turn{"assistant", "", std::move(selection.calls)};
      } else {
        std::string text = stripThinkBlocks(turn.Content);
        // The order matters. A commit goes first, since its confirmation also lists the failures.
        // Next come outstanding failures, then a change still undone after the planner's turn; the
        // model's own text is used once these are ruled out.
        if (run.mutated) {
          outcome.Reply = run.commitReply();
        } else if (auto failed = run.nothingChangedReply()) {
          outcome.Reply = *failed;
        } else if (changeUndone) {
          // Reached when the planner has had its turn and still no write succeeded, for example
          // because its calls just read; Mode then changes from "tool-workflow" to
          // "clarification".
          outcome.Reply = looksActionable(message) ? kNoSafePlan : kNoWorkflow;
          outcome.Mode = "clarification";
        } else if (!text.empty()) {
          outcome.Reply = std::move(text);
        } else if (!outcome.Results.empty()) {
          outcome.Reply = toolReadReply(outcome.Results);
        } else {
          outcome.Reply = kNoAnswer;
        }
        return agentRun{std::move(outcome), std::nullopt};
      }
    }

    // The assistant turn must precede the tool turns that answer it. It is pushed as a copy, since
    // the next line still reads turn.ToolCalls.
    run.conversation.push_back(turn);
    run.executeCalls(turn.ToolCalls, step);
  }

  // The last answer allowed still had its calls executed, and no model answer follows them. With
  // maxSteps 3 and calls in each answer, the run ends here after the third batch, and changes made
  // up to then are confirmed.
  if (run.mutated) {
    outcome.Reply = run.commitReply();
  } else {
    outcome.Reply = kToolLimit;
    outcome.Mode = "tool-limit";
  }
  return agentRun{std::move(outcome), std::nullopt};
}

}  // namespace orvane
