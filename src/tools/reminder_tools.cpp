#include <algorithm>
#include <cstdint>

#include "tools/operations.h"
#include "tools/record_helpers.h"

namespace orvane {

toolResult remindersList(const ToolDeps& deps, const Context&, const std::string& requestID,
                         const json::Value& args) {
  std::optional<bool> done = getBoolPtr(args, "done");
  std::int64_t limit = getInt(args, "limit", 20);

  // The limit counts in stored order, before sorting: the answer is the first matching
  // reminders, sorted by time, not the earliest of all.
  std::vector<Reminder> out;
  for (const auto& reminder : deps.db.Snapshot()->Reminders) {
    if (done && reminder.Done != *done) continue;
    out.push_back(reminder);
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Reminder& a, const Reminder& b) { return a.At < b.At; });
  return okTool("reminders_list", requestID, recordData(out));
}

toolResult remindersCreate(const ToolDeps& deps, const Context&, const std::string& requestID,
                           const json::Value& args) {
  constexpr std::string_view kName = "reminders_create";
  std::string title = getString(args, "title");
  TemporalArg when = getTemporal(args, "when");
  if (title.empty() || !when.present || when.error) {
    return failTool(kName, requestID, kCodeInvalidArguments, "title und when erforderlich");
  }
  auto now = deps.clock.Now();
  auto resolved = resolveWhen(when.value, deps.timezone, now);
  if (!resolved) return failTool(kName, requestID, kCodeInvalidTime, resolved.error().message);
  // A reminder is for the future: one more than an hour ago is nearly always a date the model
  // computed wrongly ("morgen" sent as a day of last year). Asking back lets it correct the
  // date; an event in the past, by contrast, is a record the household may want.
  // A day without a clock time counts until its end: "heute" is not in the past at noon.
  auto lastMoment = resolved->allDay ? resolved->at + std::chrono::hours(24) : resolved->at;
  if (lastMoment < now - std::chrono::hours(1)) {
    return failTool(kName, requestID, kCodeInvalidTime,
                    "Die Erinnerung läge in der Vergangenheit (" +
                        formatZoned(resolved->at, deps.timezone) +
                        "). Bitte das Datum prüfen und relative Tage wie morgen symbolisch "
                        "übergeben (kind relative mit offset_days).");
  }

  auto reminder = newToolRecord<Reminder>("rem_tool", deps.clock);
  reminder.Title = title;
  // A reminder keeps no all-day flag: one for a whole day is due at its midnight.
  reminder.At = formatZoned(resolved->at, deps.timezone);
  reminder.Notes = getString(args, "notes");

  return saveChange(deps, kName, requestID, recordData(reminder), "reminder", reminder.ID,
                    [&](State& s) { s.Reminders.push_back(reminder); });
}

toolResult remindersDelete(const ToolDeps& deps, const Context&, const std::string& requestID,
                           const json::Value& args) {
  return deleteByID(deps, "reminders_delete", requestID, getString(args, "id"), &State::Reminders,
                    "reminder", "Erinnerung nicht gefunden");
}

}  // namespace orvane
