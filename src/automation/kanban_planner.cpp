/*
 * Turns the stored tasks into a prompt, collects card suggestions for them and merges these into
 * the Kanban cards. runKanbanAI drives a run: it syncs the task cards, takes a snapshot, builds
 * the context, requests a plan and applies it, then records the outcome. Plans read from model
 * output pass through normalizeKanbanPlan, while the fallback plan is built from the tasks
 * directly. Since the requests work on a snapshot, applyKanbanPlan looks up tasks and cards again
 * inside its store update, so a suggestion for a task deleted in the meantime is dropped.
 */
#include "automation/kanban_planner.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/ids.h"
#include "core/strings.h"
#include "store/field_rules.h"
#include "store/store.h"
#include "trace/trace_functions.h"

namespace orvane {

namespace {

constexpr std::string_view kPlannerComponent = "kanban";
constexpr std::string_view kToolName = "kanban_recommend";
constexpr std::string_view kPlannerCardSource = "orvane-kanban";
constexpr std::size_t kContextTasks = 80;
constexpr std::size_t kContextEvents = 16;
constexpr std::size_t kContextReminders = 20;
// The same 30 is written out in kRetrySystem and as maxItems in kanbanRecommendTool, so a new
// limit has to be entered in all three places.
constexpr std::size_t kPlanLimit = 30;
// Checked with a strict less-than, so exactly 0.7 passes. kRetrySystem quotes the number to the
// model and must follow a change here.
constexpr double kPlannerMinConfidence = 0.7;
// At 20:00 an event that began at 08:00 the same day is still listed and one from 07:59 is not,
// which keeps today's running or recent appointments in view.
constexpr std::chrono::hours kPastEventWindow{12};
// One deadline for both model requests together: time spent on the tool call is no longer
// available to the JSON retry.
constexpr std::chrono::seconds kPlannerRunTimeout{110};

// The tool name and the column names in this text have to match kToolName and the enum in
// kanbanRecommendTool, or the prompt and the schema would contradict each other.
constexpr std::string_view kToolSystem =
    "Du bist der Kanban-Organizer von ORVANE. Analysiere ausschließlich die übergebenen "
    "bestehenden Aufgaben. Verändere keine manuellen Karten. Für jede sinnvolle offene Aufgabe "
    "darfst du eine Empfehlung für inbox|next|doing|waiting|done ausgeben. Nutze Priorität, "
    "Fälligkeit, Kalender und Erinnerungen. Rufe zwingend das Tool kanban_recommend genau "
    "einmal auf. Erfinde keine taskId.";

// No tool schema goes with the second request, so this text carries the whole format. Its keys
// must equal those in jsonFields for kanbanSuggestion and kanbanPlan, since the answer is decoded
// through them.
constexpr std::string_view kRetrySystem =
    "Du bist der Kanban-Organizer von ORVANE. Antworte ausschließlich mit einem vollständigen "
    "JSON-Objekt. Kein Markdown, keine Erklärung. Schema: "
    R"({"cards":[{"taskId":"ID einer existierenden Aufgabe","title":"Titel","notes":"kurzer Grund","column":"inbox|next|doing|waiting|done","priority":"low|normal|high","due":"RFC3339 oder leer","confidence":0.0}]})"
    ". Maximal 30 Karten, nur bestehende taskId, confidence >= 0.70.";

json::Value typeOnly(std::string_view type) { return json::Value{{"type", type}}; }

json::Value stringEnum(std::vector<std::string> values) {
  json::Value out = typeOnly("string");
  out["enum"] = std::move(values);
  return out;
}

// Comparing the sizes first avoids building two lowered copies for names that cannot match; ASCII
// lowering does not change a length.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

}  // namespace

SysTime parseDateForContext(std::string_view text, Zone zone) {
  // A full timestamp brings its own offset, so zone matters just for the bare date below, which
  // becomes 00:00 of that day in zone.
  if (auto t = parseRFC3339(text)) return t->instant;
  if (auto d = parseDate(text)) return zonedMidnight(*d, zone);
  return SysTime{};
}

std::string buildKanbanContext(const State& state, Zone zone, SysTime now) {
  std::string out = fmt::format("ZEIT: {}\nAUFGABEN:\n", formatRFC3339(now, zone));
  // The cap counts tasks in stored order whatever their status, so done tasks take up places too.
  // The id leads each line because the model has to hand it back as taskId.
  for (std::size_t i = 0; i < state.Tasks.size() && i < kContextTasks; ++i) {
    const Task& t = state.Tasks[i];
    out += fmt::format("- id={} | {} | status={} | prio={} | due={} | notes={}\n", t.ID, t.Title,
                       t.Status, t.Priority, t.Due, t.Notes);
  }
  out += "\nNÄCHSTE TERMINE:\n";
  std::size_t events = 0;
  // Sorting comes before the cap, so the 16 places go to the first events in sorted order and not
  // to those stored first.
  for (const auto& e : sortedEvents(state.Events)) {
    if (events >= kContextEvents) break;
    SysTime start = parseDateForContext(e.Start, zone);
    // An unreadable start is shown rather than hidden: the model may still make sense of it.
    if (start != SysTime{} && start < now - kPastEventWindow) continue;
    out += fmt::format("- {} | {} | {}\n", e.Start, e.Title, e.Location);
    // Counted after the age check, so skipped past events do not use up places meant for later
    // ones.
    ++events;
  }
  out += "\nREMINDER:\n";
  std::size_t reminders = 0;
  for (const auto& r : state.Reminders) {
    if (reminders >= kContextReminders) break;
    if (r.Done) continue;
    out += fmt::format("- {} | {}\n", r.At, r.Title);
    ++reminders;
  }
  return out;
}

std::string firstJSONObject(std::string_view s) {
  // Scanning starts at the first brace, so a stray quote in the prose before it cannot switch the
  // string state on.
  std::size_t start = s.find('{');
  if (start == std::string_view::npos) return "";
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // The character after a backslash is consumed unseen: \" leaves the string open, while in
      // \\" the second backslash is the escaped one and the quote closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // For ok {"a":"}"} end, the first brace raises depth to 1, the one in quotes is skipped, and
      // the next lowers it to 0, so {"a":"}"} is returned with both outer braces.
      if (--depth == 0) return std::string(s.substr(start, i - start + 1));
    }
  }
  return "";
}

Result<std::vector<kanbanSuggestion>> parseKanbanPlanText(std::string_view raw) {
  std::string text(trimSpace(raw));
  if (text.empty()) return fail("leere Modellantwort");
  if (hasPrefix(text, "```")) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (true) {
      std::size_t nl = text.find('\n', at);
      // The last line has no newline after it; npos as the length then takes the rest of the text.
      lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // The opening line goes as a whole, because a language tag such as json may follow the
    // backticks.
    if (lines.size() > 1) lines.erase(lines.begin());
    // The closing fence is optional here, so a block that was cut off before it can still be tried
    // as JSON.
    if (!lines.empty() && hasPrefix(trimSpace(lines.back()), "```")) lines.pop_back();
    text = std::string(trimSpace(join(lines, "\n")));
  }
  kanbanPlan plan;
  if (json::decodeAll(text, plan)) return plan.Cards;
  std::string object = firstJSONObject(text);
  if (object.empty()) return fail("kein vollständiges JSON-Objekt in Modellantwort");
  // A second plan object keeps whatever the failed first decode may have filled in out of the
  // result.
  kanbanPlan cut;
  if (auto decoded = json::decodeAll(object, cut); !decoded) {
    return fail("JSON konnte nicht geparst werden: " + decoded.error().message);
  }
  return cut.Cards;
}

std::vector<kanbanSuggestion> normalizeKanbanPlan(const std::vector<kanbanSuggestion>& cards) {
  std::vector<kanbanSuggestion> out;
  std::unordered_set<std::string> taken;
  // The limit counts suggestions read, not kept: of 35 suggestions with 5 unusable among the first
  // 30, 25 come back and the last 5 are not looked at.
  for (std::size_t i = 0; i < cards.size() && i < kPlanLimit; ++i) {
    const kanbanSuggestion& in = cards[i];
    std::string task_id(trimSpace(in.TaskID));
    // A suggestion rejected for low confidence does not reserve its id. With 0.5 and then 0.9 for
    // the same task the second is kept; with 0.8 and then 0.9 the first is.
    if (task_id.empty() || taken.contains(task_id) || in.Confidence < kPlannerMinConfidence)
      continue;
    taken.insert(task_id);
    kanbanSuggestion s;
    s.TaskID = std::move(task_id);
    s.Title = std::string(trimSpace(in.Title));
    s.Notes = std::string(trimSpace(in.Notes));
    s.Column = normalizeColumn(in.Column);
    s.Priority = normalizePriority(in.Priority);
    // Passed on unchecked; applyKanbanPlan validates the format before it writes the value to a
    // card.
    s.Due = in.Due;
    s.Confidence = in.Confidence;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<kanbanSuggestion> deterministicKanbanPlan(const State& state) {
  // Points into state.Kanban without copying, which holds because state is not changed here and
  // the returned suggestions own their strings. If several managed cards share a task, the last
  // one wins, as in applyKanbanPlan.
  std::unordered_map<std::string, const KanbanCard*> managed;
  for (const auto& card : state.Kanban) {
    if (card.AIManaged && !card.TaskID.empty()) managed[card.TaskID] = &card;
  }
  std::vector<kanbanSuggestion> out;
  for (const auto& task : state.Tasks) {
    if (out.size() >= kPlanLimit) break;
    std::string column = "next";
    // The done status is tested before the card, so a finished task leaves its old column even if
    // its card still says doing.
    if (task.Status == "done") {
      column = "done";
    } else if (auto it = managed.find(task.ID);
               it != managed.end() && !it->second->Column.empty()) {
      column = normalizeColumn(it->second->Column);
    }
    // The values follow the field order of kanbanSuggestion, so reordering that struct would mix
    // them up here. Confidence 1.0 carries the entry over the threshold in applyKanbanPlan.
    out.push_back(kanbanSuggestion{task.ID, task.Title, task.Notes, column,
                                   normalizePriority(task.Priority), task.Due, 1.0});
  }
  return out;
}

llm::Tool kanbanRecommendTool() {
  json::Value confidence = typeOnly("number");
  // The schema admits the full range from 0 to 1; weak suggestions are sorted out afterwards by
  // kPlannerMinConfidence.
  confidence["minimum"] = 0;
  confidence["maximum"] = 1;

  json::Value item_props = json::Value::object();
  item_props["taskId"] = typeOnly("string");
  item_props["title"] = typeOnly("string");
  item_props["notes"] = typeOnly("string");
  item_props["due"] = typeOnly("string");
  item_props["column"] = stringEnum({"inbox", "next", "doing", "waiting", "done"});
  item_props["priority"] = stringEnum({"low", "normal", "high"});
  item_props["confidence"] = std::move(confidence);

  json::Value item = json::Value::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  // Title, notes, priority and due may be left out. The three required fields are those a
  // suggestion needs to name its task, place it and pass the confidence check.
  item["required"] = std::vector<std::string>{"taskId", "column", "confidence"};
  item["properties"] = std::move(item_props);

  json::Value cards = json::Value::object();
  cards["type"] = "array";
  cards["maxItems"] = 30;
  cards["items"] = std::move(item);

  json::Value params = json::Value::object();
  params["type"] = "object";
  params["additionalProperties"] = false;
  params["required"] = std::vector<std::string>{"cards"};
  params["properties"] = json::Value{{"cards", std::move(cards)}};

  // The tool is not executed anywhere in this planner: requestKanbanPlan reads the call's
  // arguments as the plan, and changes happen later in applyKanbanPlan.
  return llm::Tool{"function",
                   llm::ToolFunction{std::string(kToolName),
                                     "Liefert strukturierte Kanban-Empfehlungen für bestehende "
                                     "Aufgaben. Dieses Tool verändert noch keinen Zustand.",
                                     std::move(params)}};
}

// What triggers the next step is a failed request or an unreadable answer, not an empty plan. A
// decodable {"cards":[]}, or one whose suggestions are all filtered out, is returned as it is and
// leaves the cards alone.
KanbanPlanResult requestKanbanPlan(const KanbanDeps& deps, const Context& ctx,
                                   const std::string& reason, const std::string& contextText) {
  tracing::Logger* log = deps.home.debug;
  const std::string model = deps.ai.Status().Model;
  const llm::GenerationOptions options = deps.ai.GenerationOptions(llm::ChatMode::Json);

  // The native tool call.
  {
    std::vector<llm::Turn> messages = {{"system", std::string(kToolSystem), {}},
                                       {"user", contextText, {}}};
    std::vector<llm::Tool> tools = {kanbanRecommendTool()};
    trace(log, ctx, kPlannerComponent, "tool_request", tracing::Direction::Input,
          json::Value{{"reason", reason},
                      {"model", model},
                      {"messages", json::toValue(messages)},
                      {"tool", json::toValue(tools.front())},
                      {"options", json::toValue(options)}});
    // A monotonic clock keeps the traced durations right when the wall clock is adjusted. Parse
    // errors below are timed from the same start as the request.
    const auto start = std::chrono::steady_clock::now();
    auto turn = deps.ai.ChatWithTools(ctx, messages, tools, options);
    if (!turn) {
      traceErr(log, ctx, kPlannerComponent, "tool_response", json::Value{{"reason", reason}},
               turn.error().message, start);
    } else {
      traceTimed(
          log, ctx, kPlannerComponent, "tool_response", tracing::Direction::Output,
          json::Value{{"content", turn->Content}, {"tool_calls", json::toValue(turn->ToolCalls)}},
          start);
      for (const auto& call : turn->ToolCalls) {
        // Letter case and surrounding blanks in the name are tolerated, so Kanban_Recommend still
        // counts as a call of this tool.
        if (!equalFoldASCII(trimSpace(call.Function.Name), kToolName)) continue;
        if (!call.Function.ArgumentsError.empty()) {
          traceErr(log, ctx, kPlannerComponent, "tool_arguments_parse",
                   json::Value{{"arguments", call.Function.Arguments}},
                   call.Function.ArgumentsError, start);
          // One unreadable call does not end the search: the next call is tried, and the first
          // whose arguments decode supplies the whole plan.
          continue;
        }
        kanbanPlan plan;
        if (auto decoded = json::decodeValue(call.Function.Arguments, plan); decoded) {
          return {normalizeKanbanPlan(plan.Cards), std::string(kModeNativeTool)};
        } else {
          traceErr(log, ctx, kPlannerComponent, "tool_arguments_parse",
                   json::Value{{"arguments", call.Function.Arguments}}, decoded.error().message,
                   start);
        }
      }
      // Reached when no tool call was usable, for models that write the JSON into their answer
      // instead. A failure here needs no trace of its own, as tool_response has already recorded
      // the content.
      if (auto parsed = parseKanbanPlanText(turn->Content)) {
        return {normalizeKanbanPlan(*parsed), std::string(kModeToolContent)};
      }
    }
  }

  // A second request in pure JSON mode.
  {
    trace(log, ctx, kPlannerComponent, "json_retry_request", tracing::Direction::Input,
          json::Value{{"reason", reason}, {"model", model}, {"context", contextText}});
    const auto start = std::chrono::steady_clock::now();
    auto raw = deps.ai.Chat(ctx, kRetrySystem, contextText, llm::ChatMode::Json);
    if (!raw) {
      traceErr(log, ctx, kPlannerComponent, "json_retry_response", json::Value{{"reason", reason}},
               raw.error().message, start);
    } else {
      traceTimed(log, ctx, kPlannerComponent, "json_retry_response", tracing::Direction::Output,
                 json::Value{{"raw", *raw}}, start);
      auto parsed = parseKanbanPlanText(*raw);
      if (parsed) return {normalizeKanbanPlan(*parsed), std::string(kModeJSONRetry)};
      traceErr(log, ctx, kPlannerComponent, "json_retry_parse", json::Value{{"raw", *raw}},
               parsed.error().message, start);
    }
  }

  // The plan the tasks give by themselves.
  auto cards = deterministicKanbanPlan(*deps.home.db.Snapshot());
  // The reason text is the same for a failed request and for an unreadable answer; the error
  // traces before it tell the two apart.
  trace(log, ctx, kPlannerComponent, "deterministic_fallback", tracing::Direction::Output,
        json::Value{{"cards", json::toValue(cards)},
                    {"reason", "model returned no usable structured plan"}});
  return {std::move(cards), std::string(kModeDeterministic)};
}

KanbanApplyResult applyKanbanPlan(const KanbanDeps& deps,
                                  const std::vector<kanbanSuggestion>& plan) {
  const std::string now = Store::Now(deps.home.clock);
  KanbanApplyResult result;
  // The planner's moves are no household's: they neither mark tasks done nor reopen them, and
  // the card rule's next run judges them as it always did.
  const ChangeNote planner{"", Context::Background(), false};
  // The function's result tells the store whether something changed. Lookups and edits share this
  // one update, so they see the same state.
  result.saved = deps.home.db.UpdateIfChanged(planner, [&](State& s) -> Result<bool> {
    // Reset inside the function, so the count is right even if the store were to call it more than
    // once.
    result.updated = 0;
    std::unordered_map<std::string, const Task*> tasks;
    // A card links to its task through a non-empty id only; a task without one cannot be
    // planned, or every run would add another card for it.
    for (const auto& t : std::as_const(s).Tasks) {
      // emplace keeps the first of several tasks with the same id, whereas managed below keeps the
      // last card.
      if (!t.ID.empty()) tasks.emplace(t.ID, &t);
    }
    // Holds positions, not pointers, because the push_back further down may move the cards in
    // memory. The task pointers stay good since s.Tasks is not modified.
    std::unordered_map<std::string, std::size_t> managed;
    std::unordered_set<std::string> manual;
    for (std::size_t i = 0; i < s.Kanban.size(); ++i) {
      const KanbanCard& card = std::as_const(s).Kanban[i];
      if (card.TaskID.empty()) continue;
      if (card.AIManaged) {
        managed[card.TaskID] = i;
      } else {
        manual.insert(card.TaskID);
      }
    }

    for (const auto& sug : plan) {
      // A card the user made blocks its task even when a managed card for it exists as well.
      // Confidence is tested again because this function accepts plans that did not pass
      // normalizeKanbanPlan.
      if (manual.contains(sug.TaskID) || sug.Confidence < kPlannerMinConfidence) continue;
      auto found = tasks.find(sug.TaskID);
      if (found == tasks.end()) continue;
      const Task& task = *found->second;

      // The status is read from the current state, so a task finished while the model was working
      // goes to done whatever column was suggested.
      std::string column = task.Status == "done" ? "done" : normalizeColumn(sug.Column);
      // The model may move a priority away from "normal", never back to it.
      std::string priority = normalizePriority(sug.Priority);
      // A high task with the suggestion normal stays high, and with the suggestion low its card
      // becomes low. A task with a blank priority takes the suggestion as it stands.
      if (priority == "normal" && !trimSpace(task.Priority).empty()) {
        priority = normalizePriority(task.Priority);
      }
      std::string notes(trimSpace(sug.Notes));

      if (auto linked = managed.find(sug.TaskID); linked != managed.end()) {
        KanbanCard& card = s.Kanban[linked->second];
        // Has to be computed before the assignments below, which would make both sides equal. An
        // unchanged suggestion then leaves UpdatedAt and the count alone.
        bool changed = card.Column != column || card.Priority != priority || card.Notes != notes ||
                       card.Confidence != sug.Confidence;
        card.Column = column;
        card.Priority = priority;
        card.Confidence = sug.Confidence;
        card.Notes = notes;
        // An empty or unreadable due leaves the card's date in place, so a suggestion can replace
        // a date but not clear it.
        if (!sug.Due.empty() && validRFC3339(sug.Due)) {
          changed = changed || card.Due != sug.Due;
          card.Due = sug.Due;
        }
        if (changed) {
          card.UpdatedAt = now;
          ++result.updated;
        }
        continue;
      }

      KanbanCard card;
      card.ID = id("card_ai", deps.home.clock);
      // Title and due come from the task, not from the suggestion. A due the model proposes can
      // thus reach a card that already exists, but not one being created.
      card.Title = task.Title;
      card.Notes = notes;
      card.Column = column;
      card.Priority = priority;
      card.Due = task.Due;
      card.TaskID = task.ID;
      card.Source = kPlannerCardSource;
      card.AIManaged = true;
      card.Confidence = sug.Confidence;
      card.CreatedAt = now;
      card.UpdatedAt = now;
      s.Kanban.push_back(std::move(card));
      // Two suggestions for one task (possible with duplicate task ids) then share one card.
      managed[sug.TaskID] = s.Kanban.size() - 1;
      ++result.updated;
    }
    return result.updated > 0;
  });
  return result;
}

Result<int> runKanbanAI(const KanbanDeps& deps, const Context& ctx, const std::string& reason) {
  auto [run_ctx, trace_id] = tracing::EnsureTrace(ctx, "kanban");
  tracing::Logger* log = deps.home.debug;
  auto guard = deps.kanbanMu.TryStart();
  if (!guard) {
    trace(log, run_ctx, kPlannerComponent, "skipped", tracing::Direction::Output,
          json::Value{{"reason", "already_running"}});
    return 0;
  }

  // Runs before the snapshot, so the context and the plan are based on the state the card rule
  // leaves behind.
  syncTaskCards(deps.home);

  // Bounds the model requests. applyKanbanPlan takes no context, so a plan that arrives just
  // before the deadline is still stored.
  Context limited = run_ctx.WithTimeout(kPlannerRunTimeout);
  const State snapshot = *deps.home.db.Snapshot();
  if (snapshot.Tasks.empty()) return 0;

  std::string context_text =
      buildKanbanContext(snapshot, deps.home.timezone, nowOf(deps.home.clock));
  KanbanPlanResult plan = requestKanbanPlan(deps, limited, reason, context_text);
  trace(log, limited, kPlannerComponent, "parsed", tracing::Direction::Output,
        json::Value{{"mode", plan.mode}, {"plan", json::toValue(plan.cards)}});

  KanbanApplyResult applied = applyKanbanPlan(deps, plan.cards);
  if (applied.saved && applied.updated > 0) {
    addActivity(
        deps.home.db, "kanban",
        fmt::format("KI-Kanban ({}/{}): {} Karten gepflegt", reason, plan.mode, applied.updated));
  }

  // Read again because snapshot predates the plan. The trace shows the cards as they are now,
  // including changes others made during the run.
  const State after = *deps.home.db.Snapshot();
  trace(log, limited, kPlannerComponent, "persisted", tracing::Direction::Output,
        json::Value{{"reason", reason},
                    {"mode", plan.mode},
                    {"updated", applied.updated},
                    {"error", applied.saved ? std::string() : applied.saved.error().message},
                    {"cards", json::toValue(after.Kanban)}});
  // Returned after the trace, so a failed save is recorded there as well.
  if (!applied.saved) return std::unexpected(applied.saved.error());
  return applied.updated;
}

std::unique_ptr<PeriodicLoop> kanbanLoop(const KanbanDeps& deps, std::chrono::nanoseconds interval,
                                         LoopTimer& timer) {
  if (interval <= std::chrono::nanoseconds::zero()) return nullptr;
  // The lambda keeps its own copy of deps, so the caller's object may go away, though what its
  // references point to may not. The result can be dropped because the run traces its own save
  // error.
  return std::make_unique<PeriodicLoop>(
      interval, [deps] { (void)runKanbanAI(deps, Context::Background(), "interval"); }, timer);
}

}  // namespace orvane
