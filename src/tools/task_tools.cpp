/*
 * Serves the tool calls that list, create, change and delete tasks. Arguments are read with the
 * lenient getters, so a missing or mistyped text simply arrives empty. A write first looks at a
 * snapshot and builds the whole record locally. It then hands the store helper a closure that puts
 * the record into State. Refusals leave through failTool before that step, so they change nothing.
 */
#include <cstdint>
#include <utility>

#include "store/field_rules.h"
#include "store/store.h"
#include "text/similarity.h"
#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

namespace {
// Lowest similarity that still counts as a hit: a score of exactly 0.2 stays in the list.
constexpr double kTaskListMatch = 0.2;
}  // namespace

toolResult tasksList(const ToolDeps& deps, const Context&, const std::string& requestID,
                     const json::Value& args) {
  std::string status = getString(args, "status");
  std::string query = getString(args, "query");
  std::int64_t limit = getInt(args, "limit", 20);

  std::vector<Task> out;
  for (const auto& task : deps.db.Snapshot()->Tasks) {
    // Whatever is not "done" counts as open. A status argument other than these two exact words,
    // such as "all" or "Done", filters nothing.
    if (status == "open" && task.Status == "done") continue;
    if (status == "done" && task.Status != "done") continue;
    if (!query.empty() && textSimilarity(query, task.Title + " " + task.Notes) < kTaskListMatch) {
      continue;
    }
    out.push_back(task);
    // The limit counts hits after the filters, and the walk follows stored order. A search
    // therefore returns the first tasks that match, not the best scoring ones.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return okTool("tasks_list", requestID, recordData(out));
}

toolResult tasksCreate(const ToolDeps& deps, const Context&, const std::string& requestID,
                       const json::Value& args) {
  constexpr std::string_view kName = "tasks_create";
  std::string title = getString(args, "title");
  if (title.empty()) return failTool(kName, requestID, kCodeInvalidArguments, "title fehlt");

  std::string due;
  TemporalArg when = getTemporal(args, "due");
  // A due of the wrong shape ends the call here with INVALID_ARGUMENTS. One that decodes but names
  // no valid day or time gets INVALID_TIME below.
  if (when.error) return failTool(kName, requestID, kCodeInvalidArguments, when.error->message);
  if (when.present) {
    auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
    if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
    // Only the instant is kept: a due without a clock time is stored as local midnight, for
    // example 2025-03-01T00:00:00+01:00.
    due = formatZoned(resolved->at, deps.timezone);
  }

  // Open tasks with the same normalised title are doubles; done ones are history.
  std::string normalized = normalizeTask(title);
  for (const auto& stored : deps.db.Snapshot()->Tasks) {
    if (stored.Status != "done" && normalizeTask(stored.Title) == normalized) {
      // A double is answered as a success carrying the stored task, with Mutated left false. The
      // notes, due and priority of this call are dropped, and the warning tells the caller so.
      toolResult r = okTool(kName, requestID, recordData(stored));
      r.Warnings.push_back("ALREADY_EXISTS");
      r.Entity = toolEntity{"task", stored.ID};
      return r;
    }
  }

  auto task = newToolRecord<Task>("task_tool", deps.clock);
  task.Title = title;
  task.Notes = getString(args, "notes");
  task.Due = due;
  task.Status = "open";
  task.Priority = normalizePriority(getString(args, "priority"));
  // The task scout files its findings through here with its own source, confidence and
  // fingerprint; the model is not offered these members.
  std::string source = getString(args, "source");
  if (!source.empty()) task.Source = source;
  // Read directly because getInt would truncate a fraction, turning 0.85 into 0.
  if (auto it = args.find("confidence"); it != args.end() && it->is_number()) {
    task.Confidence = it->get<double>();
  }
  task.Fingerprint = getString(args, "fingerprint");

  // The closure holds the local task by reference, so it must run before this function returns.
  return saveChange(deps, kName, requestID, recordData(task), "task", task.ID,
                    [&](State& s) { placeTask(s, task); });
}

toolResult tasksUpdate(const ToolDeps& deps, const Context&, const std::string& requestID,
                       const json::Value& args) {
  constexpr std::string_view kName = "tasks_update";
  std::string taskID = getString(args, "id");
  auto found = findByID(deps.db.Snapshot()->Tasks, taskID);
  if (!found) return failTool(kName, requestID, kCodeNotFound, "Aufgabe nicht gefunden");

  // All edits go to a copy, so a due that fails further down leaves the stored title and notes
  // untouched. An empty or absent argument means "keep", hence no text can be cleared through this
  // call.
  Task task = *found;
  if (auto v = getString(args, "title"); !v.empty()) task.Title = v;
  if (auto v = getString(args, "notes"); !v.empty()) task.Notes = v;
  if (auto v = getString(args, "priority"); !v.empty()) task.Priority = normalizePriority(v);
  // Any other status is ignored without an error.
  if (auto v = getString(args, "status"); v == "open" || v == "done") task.Status = v;

  // A malformed "due" is resolved with the members that did decode, so a "due" that is not an
  // object ends in the resolver's complaint about the kind.
  TemporalArg when = getTemporal(args, "due");
  if (when.present) {
    auto resolved = resolveWhen(when.value, deps.timezone, deps.clock.Now());
    if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
    task.Due = formatZoned(resolved->at, deps.timezone);
  }
  task.UpdatedAt = Store::Now(deps.clock);

  return saveChange(deps, kName, requestID, recordData(task), "task", taskID, [&](State& s) {
    // The position is searched for again in the State being changed, since an index taken from the
    // earlier snapshot need not match it.
    for (size_t i = 0; i < s.Tasks.size(); ++i) {
      if (std::as_const(s).Tasks[i].ID == taskID) s.Tasks.set(i, task);
    }
  });
}

toolResult tasksDelete(const ToolDeps& deps, const Context&, const std::string& requestID,
                       const json::Value& args) {
  std::string taskID = getString(args, "id");
  // The task's cards go with it.
  return deleteByID(deps, "tasks_delete", requestID, taskID, &State::Tasks, "task",
                    "Aufgabe nicht gefunden", [&](State& s) { removeTask(s, taskID); });
}

}  // namespace orvane
