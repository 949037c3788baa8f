/*
 * Holds two optional slots, each behind its own mutex, and hands out copies, so no caller works on
 * a slot's contents with a lock held. Writers replace or empty a slot as a whole. Age is judged on
 * reading: the session hint goes through the 15-minute check, while the JSON read-outs show
 * whatever the slots hold.
 */
#include "text/agent_memory.h"

#include <fmt/format.h>

#include "core/timeutil.h"

namespace orvane {

void AgentMemory::setRecent(std::string kind, std::string id) {
  // The record is complete, time stamp included, before the lock is taken, so the mutex covers
  // just the move into the slot.
  recentMutation record{std::move(kind), std::move(id), clock_.Now()};
  std::lock_guard lock(recentMu_);
  recent_ = std::move(record);
}

std::optional<recentMutation> AgentMemory::activeRecent() const {
  std::optional<recentMutation> record = recent();
  if (!record) return std::nullopt;
  // Strictly greater: a record of 10:00:00 still counts at 10:15:00 and drops out right after.
  if (clock_.Now() - record->At > kRecentWindow) return std::nullopt;
  return record;
}

void AgentMemory::clearRecentMutation() {
  std::lock_guard lock(recentMu_);
  recent_.reset();
}

void AgentMemory::setPending(pendingCommand command) {
  std::lock_guard lock(pendingMu_);
  pending_ = std::move(command);
}

void AgentMemory::clearPending() {
  std::lock_guard lock(pendingMu_);
  pending_.reset();
}

std::string AgentMemory::agentSessionHint() const {
  std::optional<recentMutation> record = activeRecent();
  if (!record) return "";
  return fmt::format(
      "SESSION-REFERENZ: Das zuletzt erfolgreich geänderte Objekt war kind={} id={}. Bei Bezügen "
      "wie 'das', 'es', 'den Termin', 'stattdessen' oder einer direkten Korrektur darfst du diese "
      "ID verwenden, sofern der Bereich passt.",
      record->Kind, record->ID);
}

std::optional<recentMutation> AgentMemory::recent() const {
  std::lock_guard lock(recentMu_);
  return recent_;
}

std::optional<pendingCommand> AgentMemory::pending() const {
  std::lock_guard lock(pendingMu_);
  return pending_;
}

json::Value AgentMemory::recentMutationValue() const {
  std::optional<recentMutation> record = recent();
  if (!record) return nullptr;
  json::Value v = json::Value::object();
  v["Kind"] = record->Kind;
  v["ID"] = record->ID;
  v["At"] = formatRFC3339NanoLocal(record->At);
  return v;
}

json::Value AgentMemory::pendingCommandValue() const {
  std::optional<pendingCommand> command = pending();
  // An empty slot gives null, while a command without items gives an object with an empty "Items"
  // array. ExpiresAt is exported without being compared with the clock.
  if (!command) return nullptr;
  json::Value items = json::Value::array();
  for (const pendingItem& item : command->Items) {
    json::Value entry = json::Value::object();
    entry["ID"] = item.ID;
    entry["Label"] = item.Label;
    items.push_back(std::move(entry));
  }
  json::Value v = json::Value::object();
  v["Kind"] = command->Kind;
  v["Items"] = std::move(items);
  v["ExpiresAt"] = formatRFC3339NanoLocal(command->ExpiresAt);
  return v;
}

std::string formatRFC3339NanoLocal(Clock::TimePoint t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // floor rounds towards the past, so the fraction is never negative, even for times before 1970.
  auto whole = std::chrono::floor<std::chrono::seconds>(ns);
  auto fraction = (ns - whole).count();
  std::string text = formatRFC3339Local(SysTime(whole));
  if (fraction == 0) return text;
  // Padding to nine digits keeps leading zeros: 50 ms is 50000000 ns, becomes "050000000" and is
  // cut to "05", giving ".05". The loop ends because a zero fraction has already returned.
  std::string digits = fmt::format("{:09d}", fraction);
  while (digits.back() == '0') digits.pop_back();
  // The whole-second form is YYYY-MM-DDTHH:MM:SS followed by the offset.
  text.insert(19, "." + digits);
  return text;
}

}  // namespace orvane
