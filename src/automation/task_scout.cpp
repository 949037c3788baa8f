/*
 * Asks the chat model for obligations found in the user's chat lines and in document excerpts, and
 * files the acceptable ones through the tasks_create tool. runScout gathers the material, sends
 * one request and puts each proposal through checks on title, confidence, calendar origin and
 * duplicates, noting every verdict for the closing trace. The calendar check is shared with
 * repairLegacyCalendarTasks, which applies it to stored tasks, so changing its thresholds also
 * changes which existing tasks the repair deletes.
 */
#include "automation/task_scout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/strings.h"
#include "store/field_rules.h"
#include "store/store.h"
#include "text/command_text.h"
#include "text/fold.h"
#include "text/similarity.h"
#include "text/token_budget.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::string_view kScoutComponent = "scout";
constexpr std::string_view kTool = "tasks_create";
// Counts turns of both sides before filtering, so far fewer than 40 user lines may reach the
// model.
constexpr std::size_t kChatTurns = 40;
constexpr std::size_t kDocumentBytes = 6500;
constexpr std::size_t kDocumentsTotalBytes = 45000;
// kSystem quotes this number to the model, so both need changing together.
constexpr double kScoutMinConfidence = 0.78;
// Two levels of title likeness: from 0.42 the title alone marks a proposal as an event, while from
// 0.25 it takes a due time close to the event's start as well.
constexpr double kEventTitleSimilarity = 0.42;
constexpr double kNearEventSimilarity = 0.25;
constexpr double kReminderSimilarity = 0.35;
constexpr std::chrono::minutes kNearEventWindow{90};
constexpr std::chrono::seconds kScoutRunTimeout{110};

constexpr std::string_view kSystem =
    "Du bist der lokale Task-Scout eines persönlichen ORVANE-Systems. "
    "Suche ausschließlich nach echten Aufgaben, Verpflichtungen, Zusagen und Fristen, die sich "
    "wörtlich oder sehr eindeutig aus den NUTZER-AUSSAGEN oder den DOKUMENTEN ergeben. "
    "Keine allgemeinen Tipps, keine Vorbereitungsvorschläge und keine erfundenen nächsten "
    "Schritte. "
    "Ignoriere alles, was bereits als Aufgabe vorhanden ist. "
    "Kalendertermine, Meetings, Arzttermine, Verabredungen mit Personen, Erinnerungen und deren "
    "mögliche Vorbereitung sind KEINE Aufgaben. "
    "Die eigenen Antworten des Assistenten sind keine Quelle für Aufgaben. "
    "Explizite Anweisungen, die Haushaltsdaten zu ändern, werden an anderer Stelle ausgeführt und "
    "dürfen nicht dupliziert werden. "
    R"(Gib ausschließlich valides JSON zurück: {"tasks":[{"title":"kurz und konkret","notes":"Begründung oder Kontext","due":"RFC3339 oder leer","priority":"low|normal|high","source":"chat|Dokumentname","confidence":0.0}]}.)"
    " Confidence muss zwischen 0 und 1 liegen."
    " Erzeuge nur Einträge ab 0.78 Confidence und höchstens 10 Aufgaben.";

// At most limit bytes of s, shortened so that no UTF-8 sequence is cut in two (the context
// travels to the LLM server inside a JSON string).
std::string_view utf8Prefix(std::string_view s, std::size_t limit) {
  // Leaving early here also guarantees that s[n] below is inside the text, as n starts at limit
  // and s is longer than that.
  if (s.size() <= limit) return s;
  // Looks at the first byte left out, not the last one kept. Take abcdé with limit 5: é fills
  // bytes 4 and 5, byte 5 is a continuation byte, so n drops to 4 and abcd is returned.
  std::size_t n = limit;
  // A sequence is at most four bytes long, so at most three continuation bytes are stepped over.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  return s.substr(0, n);
}

// The due of a proposal as the tools' time object, in the household zone; null when the text is
// not RFC 3339.
json::Value dueArgument(std::string_view due, Zone zone) {
  auto parsed = parseRFC3339(due);
  if (!parsed) return nullptr;
  // Converted before cutting, because date and time must be those of the household: 23:30Z in a
  // zone one hour ahead becomes 00:30 of the next day. Seconds are dropped.
  std::string local = formatRFC3339(parsed->instant, zone);  // YYYY-MM-DDTHH:MM:SS...
  return json::Value{
      {"kind", "absolute"}, {"date", local.substr(0, 10)}, {"time", local.substr(11, 5)}};
}

json::Value decision(const scoutTask& candidate, std::string_view outcome) {
  return json::Value{{"candidate", json::toValue(candidate)}, {"decision", outcome}};
}

// Builds on decision so that accepted and rejected proposals have the same shape in the trace,
// with the reason as an extra.
json::Value rejection(const scoutTask& candidate, std::string_view reason) {
  json::Value d = decision(candidate, "rejected");
  d["reason"] = reason;
  return d;
}

}  // namespace

std::string_view scoutSystemText() { return kSystem; }

std::string buildScoutContext(const State& state, SysTime now) {
  std::string material = "NUTZER-AUSSAGEN, DIE NOCH KEIN EXPLIZITER HOME-BEFEHL WAREN:\n";
  // Set once a chat line or a document has been written. Headings alone are not material, and the
  // empty string returned then spares runScout the model request.
  bool any = false;
  // The comparison guards the unsigned subtraction: 100 turns start at index 60, while 12 turns
  // start at 0 instead of wrapping round.
  std::size_t first = state.Chat.size() > kChatTurns ? state.Chat.size() - kChatTurns : 0;
  for (std::size_t i = first; i < state.Chat.size(); ++i) {
    const ChatTurn& turn = state.Chat[i];
    if (turn.Role != "user") continue;
    // Commands are left out because they are carried out elsewhere and would be filed twice. The
    // tests see the raw turn; module context is stripped from the lines that remain.
    if (looksActionable(turn.Content) || isDeleteCommand(turn.Content) ||
        isTerseControlResponse(turn.Content)) {
      continue;
    }
    std::string text(trimSpace(stripModuleContext(turn.Content)));
    if (text.empty()) continue;
    material += fmt::format("user: {}\n", text);
    any = true;
  }
  material += "\nDOKUMENTE (AUSZÜGE):\n";
  std::size_t written = 0;
  for (const auto& doc : state.Documents) {
    // Tested before a document is added, so the total can pass the limit by one excerpt: at
    // exactly 45000 bytes another 6500 still go in, making 51500.
    if (written > kDocumentsTotalBytes) break;
    std::string_view text = trimSpace(doc.Text);
    if (text.empty()) continue;
    std::string_view cut = utf8Prefix(text, kDocumentBytes);
    material += fmt::format("\n--- {} ---\n{}\n", doc.Name, cut);
    written += cut.size();
    any = true;
  }
  if (!any) return "";

  std::string head = fmt::format("AKTUELLE SERVERZEIT: {}\n", formatRFC3339Local(now));
  head += "BEREITS VORHANDENE AUFGABEN:\n";
  for (const auto& t : state.Tasks) {
    // Done tasks are not listed, so the model may propose one again; the duplicate check in
    // runScout compares with them too and rejects it.
    if (t.Status == "done") continue;
    head += fmt::format("- {} | source={} | due={}\n", t.Title, t.Source, t.Due);
  }
  head += "\n";
  return head + material;
}

bool candidateLooksCalendarDerived(const scoutTask& c, const State& st) {
  std::string source = foldCommand(c.Source);
  for (std::string_view word : {"kalender", "calendar", "reminder", "erinnerung"}) {
    if (containsText(source, word)) return true;
  }
  std::string_view due = trimSpace(c.Due);
  // An empty or unreadable due yields no value, and then the title alone decides about events.
  auto due_time = due.empty() ? std::nullopt : parseRFC3339(due);
  for (const auto& event : st.Events) {
    // With likeness 0.30 and a due of 14:00, an event at 15:00 is 60 minutes away and matches,
    // while one at 15:30 is exactly 90 away and does not.
    double sim = textSimilarity(c.Title, event.Title);
    if (sim >= kEventTitleSimilarity) return true;
    if (!due_time || sim < kNearEventSimilarity) continue;
    auto start = parseRFC3339(event.Start);
    if (!start) continue;
    auto apart = due_time->instant - start->instant;
    // Takes the absolute distance, so a due shortly before the event counts as much as one shortly
    // after it.
    if (apart < SysTime::duration::zero()) apart = -apart;
    if (apart < kNearEventWindow) return true;
  }
  for (const auto& reminder : st.Reminders) {
    // Reminders not linked to an event are passed over, since likeness to one of those says
    // nothing about a calendar origin.
    if (reminder.LinkedType != "event") continue;
    if (textSimilarity(c.Title, reminder.Title) >= kReminderSimilarity) return true;
  }
  return false;
}

Result<int> runScout(const ScoutDeps& deps, const Context& ctx, const std::string& reason) {
  auto [run_ctx, trace_id] = tracing::EnsureTrace(ctx, "scout");
  tracing::Logger* log = deps.home.debug;
  // Held until the function returns, so filing and follow-up work fall under it too. A second
  // trigger gives up at once instead of queueing.
  auto guard = deps.scoutMu.TryStart();
  if (!guard) {
    trace(log, run_ctx, kScoutComponent, "skipped", tracing::Direction::Output,
          json::Value{{"reason", "already_running"}, {"trigger", reason}});
    return 0;
  }

  // The same deadline covers the model request and the tool calls after it.
  Context limited = run_ctx.WithTimeout(kScoutRunTimeout);
  std::string context_text = buildScoutContext(*deps.home.db.Snapshot(), nowOf(deps.home.clock));
  if (trimSpace(context_text).empty()) {
    trace(log, limited, kScoutComponent, "input", tracing::Direction::Input,
          json::Value{{"trigger", reason}, {"context", ""}, {"note", "no material"}});
    return 0;
  }

  trace(log, limited, kScoutComponent, "llm_request", tracing::Direction::Input,
        json::Value{{"trigger", reason},
                    {"model", deps.ai.Status().Model},
                    {"options", json::toValue(deps.ai.GenerationOptions(llm::ChatMode::Json))},
                    {"system", kSystem},
                    {"context", context_text},
                    {"estimated_tokens", estimateTokens(context_text)}});
  const auto start = std::chrono::steady_clock::now();
  auto raw = deps.ai.Chat(limited, kSystem, context_text, llm::ChatMode::Json);
  if (!raw) {
    traceErr(log, limited, kScoutComponent, "llm_response", json::Value{{"trigger", reason}},
             raw.error().message, start);
    // Unlike the Kanban planner there is no fallback: without an answer there is nothing to file,
    // so the caller gets the error.
    return std::unexpected(raw.error());
  }
  traceTimed(log, limited, kScoutComponent, "llm_response", tracing::Direction::Output,
             json::Value{{"raw", *raw}}, start);

  scoutOutput output;
  // The complete answer has to decode; code fences or text around the JSON end the run with an
  // error before a task is filed.
  if (auto decoded = json::decodeAll(*raw, output); !decoded) {
    traceErr(log, limited, kScoutComponent, "parse", json::Value{{"raw", *raw}},
             decoded.error().message, start);
    return fail("Task-Scout JSON ungültig: " + decoded.error().message);
  }
  trace(log, limited, kScoutComponent, "parsed", tracing::Direction::Output, json::toValue(output));

  int created = 0;
  json::Value decisions = json::Value::array();
  for (const auto& proposal : output.Tasks) {
    // Works on a copy, so the decisions list shows the trimmed title while output stays as the
    // model sent it.
    scoutTask candidate = proposal;
    candidate.Title = std::string(trimSpace(proposal.Title));
    // The prompt asks for this minimum, but the model may ignore it, so it is enforced here.
    // Exactly 0.78 passes.
    if (candidate.Title.empty() || candidate.Confidence < kScoutMinConfidence) {
      decisions.push_back(rejection(candidate, "empty_or_low_confidence"));
      continue;
    }
    // A fresh snapshot per proposal, so tasks filed earlier in this run count as duplicates.
    const State snapshot = *deps.home.db.Snapshot();
    if (candidateLooksCalendarDerived(candidate, snapshot)) {
      decisions.push_back(rejection(candidate, "calendar_derived"));
      continue;
    }
    std::string source(trimSpace(candidate.Source));
    std::string normalized = normalizeTask(candidate.Title);
    // Combines title and source. A stored task whose title was edited later can still be
    // recognised by this value, while the title comparison catches the same task coming from
    // another source.
    std::string print = fingerprint(normalized + "|" + unicodeLower(source));
    bool duplicate = std::any_of(snapshot.Tasks.begin(), snapshot.Tasks.end(), [&](const Task& t) {
      return normalizeTask(t.Title) == normalized ||
             (!t.Fingerprint.empty() && t.Fingerprint == print);
    });
    if (duplicate) {
      decisions.push_back(rejection(candidate, "duplicate"));
      continue;
    }

    json::Value args = json::Value::object();
    args["title"] = candidate.Title;
    args["notes"] = std::string(trimSpace(candidate.Notes));
    args["priority"] = normalizePriority(candidate.Priority);
    args["source"] = "ai-scout:" + source;
    args["confidence"] = candidate.Confidence;
    args["fingerprint"] = print;
    // A due that does not parse is left out, and the task is filed without one rather than
    // rejected.
    if (json::Value due = dueArgument(trimSpace(candidate.Due), deps.home.timezone);
        !due.is_null()) {
      args["due"] = std::move(due);
    }
    trace(log, limited, kScoutComponent, "tool_call", tracing::Direction::Input,
          json::Value{{"tool", kTool}, {"arguments", args}});
    toolResult result;
    {
      // The scout's tasks get their cards in its own run once all are filed (reason
      // "task-scout", below), not one by one in the tool's change.
      ChangeNoteScope note(ChangeNote{"", limited, false});
      result = deps.tools.Execute(limited, kTool, args);
    }
    json::Value result_value = json::toValue(result);
    trace(log, limited, kScoutComponent, "tool_result", tracing::Direction::Output, result_value);

    // Success alone is not enough: a call that succeeded without changing anything is recorded
    // below as a duplicate and does not raise the count.
    if (result.Success && result.Mutated) {
      ++created;
      json::Value d = decision(candidate, "created");
      d["task_id"] = result.Entity ? result.Entity->ID : std::string();
      d["tool"] = kTool;
      decisions.push_back(std::move(d));
      continue;
    }
    json::Value d = rejection(candidate, result.Success ? "duplicate" : "tool_error");
    d["tool_result"] = std::move(result_value);
    decisions.push_back(std::move(d));
  }

  // Follow-up work runs once for the whole batch, and not at all when nothing was filed.
  if (created > 0) {
    addActivity(
        deps.home.db, "scout",
        fmt::format("Task-Scout ({}): {} neue Aufgabe(n) via Tool-Registry", reason, created));
    runHomeAutomations(deps.home, traceBackground(limited), "task-scout");
    // startKanban is optional. It comes after runHomeAutomations has returned, so the planner
    // starts from the state those automations leave.
    if (deps.startKanban) deps.startKanban(traceBackground(limited), "task-scout");
  }

  trace(
      log, limited, kScoutComponent, "completed", tracing::Direction::Output,
      json::Value{{"trigger", reason}, {"created", created}, {"decisions", std::move(decisions)}});
  return created;
}

int repairLegacyCalendarTasks(const AutomationDeps& deps) {
  int removed = 0;
  (void)deps.db.UpdateIfChanged([&](State& s) -> Result<bool> {
    removed = 0;
    std::unordered_set<std::string> ids;
    std::vector<Task> kept;
    // Every task is judged against the state as it was, before any removal.
    for (const auto& t : std::as_const(s).Tasks) {
      // Carries just the three fields the calendar check reads; the remaining ones keep their
      // defaults.
      scoutTask as_proposal;
      as_proposal.Title = t.Title;
      as_proposal.Due = t.Due;
      as_proposal.Source = t.Source;
      // Both marks are required, so a task without them stays even if its title resembles an
      // event.
      if (t.AIManaged && hasPrefix(t.ID, "ai_task") &&
          candidateLooksCalendarDerived(as_proposal, s)) {
        ids.insert(t.ID);
        ++removed;
      } else {
        kept.push_back(t);
      }
    }
    // Reporting no change leaves the task list as it was, and the copies in kept are discarded.
    if (removed == 0) return false;
    s.Tasks = std::move(kept);
    // Cards of removed tasks go too, user-made ones included, or they would point to nothing.
    // Collected ids begin with ai_task, so a card without a task id cannot match.
    erase_if(s.Kanban, [&](const KanbanCard& c) { return ids.contains(c.TaskID); });
    return true;
  });
  if (removed > 0) {
    addActivity(
        deps.db, "repair",
        fmt::format("Legacy-Reparatur: {} kalenderabgeleitete KI-Aufgabe(n) entfernt", removed));
  }
  return removed;
}

std::unique_ptr<PeriodicLoop> scoutLoop(const ScoutDeps& deps, std::chrono::nanoseconds interval,
                                        LoopTimer& timer) {
  if (interval <= std::chrono::nanoseconds::zero()) return nullptr;
  // deps is captured by value, so the loop does not depend on the caller's object, but what it
  // refers to must outlive the loop. Request and parse errors are traced inside runScout, which is
  // why the result can be ignored.
  return std::make_unique<PeriodicLoop>(
      interval, [deps] { (void)runScout(deps, Context::Background(), "interval"); }, timer);
}

}  // namespace orvane
