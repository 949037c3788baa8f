// Background work that outlives the request or loop that started it.
//
// runDetached is the one place where the process starts a thread it does not join: one-off runs
// after a change, a chat command or an upload. What the job throws is caught and logged with the
// job's name, so a failing background run never ends the process. The application record lives
// for the whole process, so a job may keep references into it.
//
// ExclusiveJob admits one run of a job at a time (the task scout, the kanban planner). A trigger
// that finds the job busy is dropped, never queued: the caller learns it from TryStart and may
// trace it as skipped.
//
// Thread-safety: both are safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

// Starts job on a detached thread. name appears in the log line when the job throws.
void runDetached(std::string name, std::function<void()> job);

class ExclusiveJob {
 public:
  // Held while a run is in progress; releasing it admits the next trigger.
  class Guard {
   public:
    explicit Guard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

   private:
    std::unique_lock<std::mutex> lock_;
  };

  // A guard when no run is in progress; nullopt (at once, without waiting) when one is.
  std::optional<Guard> TryStart() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock));
  }

 private:
  std::mutex mu_;
};

}  // namespace orvane
