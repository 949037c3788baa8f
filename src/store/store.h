// Store: the household state in memory and in one JSON file.
//
// Readers take deep copies with Snapshot(); every change is one Update(fn) that runs fn on the
// live state, then waits until a save that holds the change has reached the disk: the whole
// file (two-space indented JSON) written through "<path>.tmp", fsync and a rename, and the
// directory fsynced, so that an acknowledged change survives a power cut. A save encodes only
// the records that changed since the last one and copies the kept encoding of the others.
//
// Group commit: changes that arrive while a save is running are applied at once and share the
// next save, which covers every change applied before it started. One waiting caller at a time
// does the save for all of them; the others sleep until it is done.
//
// A failed save restores the last state that reached the disk (memory and file agree again) and
// returns the save's error to every caller whose change was undone: those whose change the save
// held, and those whose change was applied on top of it while it ran. A caller that got an
// error can retry without creating a duplicate.
//
// Thread-safety: every method may be called from any thread.
// - mu_ guards data_ and applied_. Snapshot and Read take it shared; Update takes it exclusive
//   only to run fn and register its change; the save encodes under the shared lock and writes
//   the file under no store lock, so readers and new changes go on while the disk works.
// - commit_mu_ guards the waiting list and the saving flag; it is taken after mu_ when both are
//   needed, never the other way round.
// - Readers may see a change before it is durable (while its save runs); if that save fails the
//   change disappears again and its writer gets the error.
// fn runs under the write lock: it must not call Snapshot, Read or Update, and should not block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/rw_mutex.h"
#include "store/records.h"
#include "store/state_encoder.h"

namespace orvane {

// Replaces the file at path with data, durably (see writeFileDurably, the default). Called by
// one thread at a time; tests pass their own to make saves fail or wait.
using FileWriter = std::function<Result<void>(const std::string& path, std::string_view data)>;

// Which top-level lists a published change touched (bit per list, in State's order).
enum class StateList : std::uint32_t {
  tasks = 1u << 0,
  events = 1u << 1,
  reminders = 1u << 2,
  groceries = 1u << 3,
  recipes = 1u << 4,
  mealPlans = 1u << 5,
  kanban = 1u << 6,
  documents = 1u << 7,
  chat = 1u << 8,
  activity = 1u << 9
};
struct StateChange {
  std::uint64_t version = 0;
  std::uint32_t lists = 0;  // OR of StateList bits
};

class Store {
 public:
  // Opens the state file: creates its directory (0755), loads the file, or creates a file of
  // ten empty lists when there is none. A zero-byte file loads as an empty state. Errors:
  // directory creation, read, malformed JSON or a wrong-typed value. Saves go through writer
  // (writeFileDurably when empty).
  static Result<std::unique_ptr<Store>> Open(const std::string& path, FileWriter writer = {});

  // A deep copy of the current state; the caller may change it freely.
  State Snapshot() const;

  // Calls fn with the live state and its version under the read lock, for readers that only
  // encode or scan it (no copy). fn must not keep references past its return, call Snapshot,
  // Read or Update (a writer waiting in between would deadlock a second read lock), or block.
  void Read(const std::function<void(const State&, std::uint64_t version)>& fn) const;

  // A number that grows with every Update (also a failed one, whose function may have changed
  // the state in memory) and with every restore after a failed save: equal versions mean an
  // equal state.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Runs fn on the live state. fn's error is returned as is (nothing saved, nothing undone).
  // Otherwise the state is normalised and the call returns once a save that holds the change
  // has reached the disk: success, or that save's error, in which case the change is undone
  // (the state is the last one on disk again).
  Result<void> Update(const std::function<Result<void>(State&)>& fn);

  // As Update, for writers that can tell whether they changed anything: fn returns true when
  // it changed the state; when it returns false nothing is saved and nothing waited for, so
  // idempotent background rules cost no disk write when there is nothing to do.
  Result<void> UpdateIfChanged(const std::function<Result<bool>(State&)>& fn);

  // fn is called after every change that reached the disk (and after a restore/replace), on the
  // committing thread, with no store lock held; it must be quick and must not call Update.
  // Listeners are added at start-up, before the store is shared; they stay for its life.
  // FIXME: lists is every bit for now; a change does not record which lists it touched yet.
  void AddPublishListener(std::function<void(const StateChange&)> fn);

  const std::string& path() const { return path_; }

  // RFC 3339 with whole seconds in the process's local zone ("Z" for UTC).
  static std::string Now();
  static std::string Now(const Clock& clock);

 private:
  // A change waiting for its save; lives on the waiting caller's stack.
  struct Waiter {
    std::uint64_t sequence = 0;
    bool done = false;
    Result<void> result;
  };

  Store(std::string path, FileWriter writer) : path_(std::move(path)), writer_(std::move(writer)) {}
  // Normalises, registers the change made under `lock` (held exclusive) and waits for its save.
  Result<void> commit(std::unique_lock<RwMutex>& lock);
  // One save for every change applied so far; done by one waiting caller at a time.
  void saveForAll();
  // Marks every waiter up to `sequence` as done with `result`. commit_mu_ must be held.
  void resolveLocked(std::uint64_t sequence, const Result<void>& result);
  // Calls the publish listeners; no store lock may be held.
  void publish();

  const std::string path_;
  const FileWriter writer_;

  mutable RwMutex mu_;         // a waiting writer goes before new readers
  State data_;                 // guarded by mu_
  std::uint64_t applied_ = 0;  // guarded by mu_: sequence number of the last applied change
  std::atomic<std::uint64_t> version_{0};  // written under mu_ (exclusive)

  std::mutex commit_mu_;
  std::condition_variable commit_cv_;
  std::vector<Waiter*> waiting_;  // guarded by commit_mu_, in sequence order
  bool saving_ = false;           // guarded by commit_mu_: a caller is saving for all
  // The bytes of the last save that reached the disk (or of the file as loaded), to restore
  // after a failed save, and the record encodings kept between saves. Used only by the caller
  // that holds the saving role.
  std::string durable_;
  std::string spare_;  // the buffer of the save before, for the next one
  StateEncoder encoder_;

  std::mutex listeners_mu_;
  std::vector<std::function<void(const StateChange&)>> listeners_;  // guarded by listeners_mu_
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
