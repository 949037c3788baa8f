// Store: the household state in memory and in one JSON file.
//
// Readers take deep copies with Snapshot(); every change is one Update(fn) that runs fn on the
// live state under the write lock, then rewrites the whole file (two-space indented JSON)
// through "<path>.tmp", fsync and a rename, and fsyncs the directory, so that an acknowledged
// change survives a power cut. A failed save keeps the change in memory; the next successful
// save writes it.
//
// Thread-safety: mu_ guards data_. Snapshot takes it shared, Update exclusive for the whole of
// fn, normalisation and the file write. fn must not call Snapshot or Update.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "store/records.h"

namespace orvane {

class Store {
 public:
  // Opens the state file: creates its directory (0755), loads the file, or creates a file of
  // ten empty lists when there is none. A zero-byte file loads as an empty state. Errors:
  // directory creation, read, malformed JSON or a wrong-typed value.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // A deep copy of the current state; the caller may change it freely.
  State Snapshot() const;

  // Calls fn with the live state and its version under the read lock, for readers that only
  // encode or scan it (no copy). fn must not keep references past its return, call Update or
  // block.
  void Read(const std::function<void(const State&, std::uint64_t version)>& fn) const;

  // A number that grows with every Update (also a failed one, whose function may have changed
  // the state in memory): equal versions mean an equal state.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Runs fn on the live state. fn's error is returned as is (nothing saved, nothing undone);
  // otherwise the state is normalised and saved and the save error, if any, returned.
  Result<void> Update(const std::function<Result<void>(State&)>& fn);

  // As Update, for writers that can tell whether they changed anything: fn returns true when
  // it changed the state; when it returns false nothing is saved (the file already holds the
  // state), so idempotent background rules cost no disk write when there is nothing to do.
  Result<void> UpdateIfChanged(const std::function<Result<bool>(State&)>& fn);

  const std::string& path() const { return path_; }

  // RFC 3339 with whole seconds in the process's local zone ("Z" for UTC).
  static std::string Now();
  static std::string Now(const Clock& clock);

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Result<void> saveLocked();

  const std::string path_;
  mutable std::shared_mutex mu_;
  State data_;  // guarded by mu_
  std::atomic<std::uint64_t> version_{0};  // written under mu_ (exclusive)
};

// Every top-level list that is absent becomes empty (vectors are never absent; kept for the
// record of the rule and for decoded states).
void normalizeState(State& state);

// Encodes the state as the file holds it (two-space indented, no trailing newline).
std::string encodeState(const State& state);

// The application's two log writers. Each is one Update; a failed save is ignored.
// Activity: newest first, at most 80 entries. Chat: oldest first, at most 100 turns.
void addActivity(Store& store, const std::string& kind, const std::string& message);
void appendChat(Store& store, const std::string& role, const std::string& content);

constexpr size_t kMaxActivity = 80;
constexpr size_t kMaxChat = 100;

}  // namespace orvane
