// The agent's short-term memory: the entity that a tool changed last, so that follow-up
// corrections ("nein, stattdessen Freitag") can refer to it, and a slot for a pending choice.
//
// One AgentMemory lives in the application record for the whole process. Thread-safe: each slot
// has its own mutex (recentMu_, pendingMu_), held only while the slot is read or replaced and
// never while another lock is taken.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace orvane {

struct recentMutation {
  std::string Kind;
  std::string ID;
  Clock::TimePoint At;
};

struct pendingItem {
  std::string ID;
  std::string Label;
};

struct pendingCommand {
  std::string Kind;
  std::vector<pendingItem> Items;
  Clock::TimePoint ExpiresAt;
};

class AgentMemory {
 public:
  // A recent mutation counts for this long after it was recorded (the boundary included).
  static constexpr std::chrono::minutes kRecentWindow{15};

  // The clock must outlive the memory.
  explicit AgentMemory(const Clock& clock) : clock_(clock) {}

  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;

  // Replaces the recent mutation by {kind, id, now}. Callers pass only non-empty kind and id.
  void setRecent(std::string kind, std::string id);
  // The recent mutation when one exists and is at most kRecentWindow old, else none. An older
  // record is kept (for the debug export) but not returned here.
  std::optional<recentMutation> activeRecent() const;
  bool hasActiveRecent() const { return activeRecent().has_value(); }
  void clearRecentMutation();

  // Nothing in the system fills the pending slot yet; the setter exists for the code that will.
  void setPending(pendingCommand command);
  void clearPending();

  // The reference hint for the model naming the active recent mutation, or "" when there is none.
  std::string agentSessionHint() const;

  // Read-outs for the debug export, whatever their age: the raw slots and their JSON form
  // (field names as keys, times as RFC 3339 with fractional seconds, null when empty).
  std::optional<recentMutation> recent() const;
  std::optional<pendingCommand> pending() const;
  json::Value recentMutationValue() const;
  json::Value pendingCommandValue() const;

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;

  mutable std::mutex recentMu_;
  std::optional<recentMutation> recent_;  // guarded by recentMu_

  mutable std::mutex pendingMu_;
  std::optional<pendingCommand> pending_;  // guarded by pendingMu_
};

// RFC 3339 in the process's local zone with the fraction of the second (trailing zeros dropped,
// no fraction for whole seconds), as time stamps appear in the debug export.
std::string formatRFC3339NanoLocal(Clock::TimePoint t);

}  // namespace orvane
