// Store: the household state in memory and in one JSON file.
//
// The state is published as an immutable value: Snapshot() hands out the current version
// (std::shared_ptr<const State>) for the price of a pointer copy, and versions share every list
// that did not change between them (copy-on-write lists, see CowList). Every change is one
// Update(fn): fn runs on a draft of the current version, then the derivation hook that the
// application wires in (its home rules and their activity entries) completes the draft, which is
// published with a pointer swap; the call returns once a save that holds the version has
// reached the disk: the whole file (two-space indented JSON) written through "<path>.tmp",
// fsync and a rename, and the directory fsynced, so that an acknowledged change survives a power
// cut. The saver encodes a published version with no store lock held, copying the kept encoding
// of every list and record that did not change since the last save.
//
// Group commit: changes that arrive while a save is running are published at once and share the
// next save, which covers every change published before it started. One waiting caller at a
// time does the save for all of them; the others sleep until it is done.
//
// A failed save publishes the last version that reached the disk again (memory and file agree)
// and returns the save's error to every caller whose change was undone: those whose change the
// save held, and those whose change was published on top of it while it ran. A caller that got
// an error can retry without creating a duplicate.
//
// Thread-safety: every method may be called from any thread.
// - writer_mu_ serialises the changes: it is held while fn and the hook run on the draft and the
//   draft is published, and by a failed save while it restores. Readers never take it.
// - mu_ guards the published version and the bookkeeping of the changes not yet saved; it is
//   held only to copy or swap pointers.
// - commit_mu_ guards the waiting list and the saving flag. Order: writer_mu_, then mu_ or
//   commit_mu_; mu_ and commit_mu_ are never held together.
// - Readers may see a change before it is durable (while its save runs); if that save fails the
//   change disappears again and its writer gets the error.
// fn and the hook run under writer_mu_: they must not call Update and should not block; they may
// take snapshots.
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
#include "core/context.h"
#include "core/error.h"
#include "store/records.h"
#include "store/state_encoder.h"

namespace orvane {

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
constexpr std::uint32_t bit(StateList list) { return static_cast<std::uint32_t>(list); }
constexpr std::uint32_t kAllStateLists = (1u << 10) - 1;
struct StateChange {
  std::uint64_t version = 0;
  std::uint32_t lists = 0;  // OR of StateList bits
};

// The lists in which two states differ, as StateList bits. Lists that share their elements are
// equal without a look at them.
std::uint32_t differingLists(const State& a, const State& b);

// What a change tells the derivation hook about itself. The store passes it on and reads
// nothing in it but `derive`.
struct ChangeNote {
  std::string reason;  // why the change was made (say "task-change"); empty: no reason given
  Context ctx = Context::Background();  // the caller's context (its trace id)
  bool derive = true;  // false: the change derives its own records; the hook is not called
};

// Gives the changes that this thread makes while the scope lives (through Update without a note
// of their own) the note `note`: for callers that reach the store through code that knows
// nothing of their reason, such as the agent through a tool. Scopes nest; the innermost counts.
class ChangeNoteScope {
 public:
  explicit ChangeNoteScope(ChangeNote note);
  ~ChangeNoteScope();
  ChangeNoteScope(const ChangeNoteScope&) = delete;
  ChangeNoteScope& operator=(const ChangeNoteScope&) = delete;
  // The note of the innermost scope on this thread, or null.
  static const ChangeNote* Current();

 private:
  ChangeNote note_;
  const ChangeNote* outer_;
};

// Replaces the file at path with data, durably (see writeFileDurably, the default). Called by
// one thread at a time; tests pass their own to make saves fail or wait.
using FileWriter = std::function<Result<void>(const std::string& path, std::string_view data)>;

class Store {
 public:
  // Opens the state file: creates its directory (0755), loads the file, or creates a file of
  // ten empty lists when there is none. A zero-byte file loads as an empty state. Errors:
  // directory creation, read, malformed JSON or a wrong-typed value. Saves go through writer
  // (writeFileDurably when empty).
  static Result<std::unique_ptr<Store>> Open(const std::string& path, FileWriter writer = {});

  // The current version, immutable; O(1), no lock held afterwards. Later changes never show in
  // it. A caller that wants to change its copy copies the State (ten pointers): the lists it
  // then changes are copied on their first change.
  std::shared_ptr<const State> Snapshot() const;

  // Calls fn with the current version and its number; the same as reading a Snapshot (no lock
  // is held while fn runs). fn must not keep references past its return.
  void Read(const std::function<void(const State&, std::uint64_t version)>& fn) const;

  // A number that grows with every published change and with every restore after a failed
  // save: equal versions mean an equal state.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Runs fn on a draft of the current state. fn's error is returned as is (the draft is dropped:
  // nothing published, nothing saved). Otherwise the derivation hook completes the draft, the
  // draft is published and the call returns once a save that holds it has reached the disk:
  // success, or that save's error, in which case the change is undone (the state is the last
  // one on disk again). The file is written also when nothing changed. The note is the one of
  // the thread's ChangeNoteScope, if any.
  Result<void> Update(const std::function<Result<void>(State&)>& fn);
  Result<void> Update(const ChangeNote& note, const std::function<Result<void>(State&)>& fn);

  // As Update, for writers that can tell whether they changed anything: when fn returns false,
  // or when the draft (with what the hook derived) equals the current state, nothing is
  // published, saved or waited for, so idempotent background rules cost no disk write when
  // there is nothing to do.
  Result<void> UpdateIfChanged(const std::function<Result<bool>(State&)>& fn);
  Result<void> UpdateIfChanged(const ChangeNote& note,
                               const std::function<Result<bool>(State&)>& fn);

  // The derivation hook: called in every change whose note lets it, after fn, with the draft,
  // the version the draft was made from, the lists in which they differ (StateList bits) and the
  // note. It may change the draft further (that is part of the same change and the same save)
  // and may return work to run once the change is resolved, with the change's result (success
  // also when the change was found to change nothing): on the committing thread, with no store
  // lock held, before Update returns. Runs under writer_mu_ (see above). Set once at start-up,
  // before the first change.
  using AfterChange = std::function<void(const Result<void>& saved)>;
  using Derivation = std::function<AfterChange(State& draft, const State& base,
                                               std::uint32_t touched, const ChangeNote& note)>;
  void SetDerivation(Derivation hook);

  // fn is called after every change that reached the disk (and after a restore/replace), on the
  // committing thread, with no store lock held; it must be quick and must not call Update.
  // Add listeners at start-up, before the first change.
  void AddPublishListener(std::function<void(const StateChange&)> fn);

  // Replaces the whole state by `state` (already normalised). Waits until no change is in
  // flight and keeps new ones out until it returns, so `install` runs while nothing else writes
  // the state file: it must leave that file holding `state` durably (a restore renames its
  // staged copy into place) and may replace other files that must change together with it.
  // When install succeeds, `state` becomes the current and the durable version (the version
  // number grows, the publish listeners hear of every list); when it fails, the store stays as
  // it was and install's error is returned.
  Result<void> Replace(State state, const std::function<Result<void>()>& install);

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

  enum class Saving { Always, IfChanged };

  Store(std::string path, FileWriter writer) : path_(std::move(path)), writer_(std::move(writer)) {}
  // The course of both Update forms; fn's false means "unchanged".
  Result<void> change(const ChangeNote& note, const std::function<Result<bool>(State&)>& fn,
                      Saving saving);
  // Publishes the draft (writer_mu_ held by `writer`, released here) and waits for its save.
  Result<void> publishAndWait(State draft, std::uint32_t touched,
                              std::unique_lock<std::mutex>& writer);
  // One save for every change published so far; done by one waiting caller at a time.
  void saveForAll();
  // Marks every waiter up to `sequence` as done with `result`. commit_mu_ must be held.
  void resolveLocked(std::uint64_t sequence, const Result<void>& result);
  void notifyListeners(const StateChange& change) const;

  const std::string path_;
  const FileWriter writer_;
  Derivation derive_;                                               // set at start-up
  std::vector<std::function<void(const StateChange&)>> listeners_;  // set at start-up

  // Taken shared by every change for its whole course and exclusive by Replace, so that a
  // replacement never interleaves with a change on its way to the disk. Order: replace_mu_,
  // then writer_mu_.
  std::shared_mutex replace_mu_;
  std::mutex writer_mu_;

  mutable std::mutex mu_;
  std::shared_ptr<const State> current_;  // guarded by mu_; never null
  std::uint64_t current_version_ = 0;     // guarded by mu_: the version number of current_
  std::uint64_t applied_ = 0;             // guarded by mu_: sequence of the last published change
  std::uint32_t unsaved_lists_ = 0;       // guarded by mu_: lists changed since the last save began
  std::atomic<std::uint64_t> version_{0};  // written under mu_

  std::mutex commit_mu_;
  std::condition_variable commit_cv_;
  std::vector<Waiter*> waiting_;  // guarded by commit_mu_, in sequence order
  bool saving_ = false;           // guarded by commit_mu_: a caller is saving for all
  // The last version that reached the disk (or the file as loaded), to restore after a failed
  // save, the buffer of the save before and the encodings kept between saves. Used only by the
  // caller that holds the saving role.
  std::shared_ptr<const State> durable_;
  std::string buffer_;
  StateEncoder encoder_;
};

// Every top-level list that is absent becomes empty (vectors are never absent; kept for the
// record of the rule and for decoded states).
void normalizeState(State& state);

// Encodes the state as the file holds it (two-space indented, no trailing newline).
std::string encodeState(const State& state);

// The application's two log writers. Each is one Update; a failed save is ignored.
// Activity: newest first, at most 80 entries. Chat: oldest first, at most 100 turns.
void addActivity(Store& store, const std::string& kind, const std::string& message);
// The activity entry as a record writer, for changes that write their entry themselves.
void pushActivity(State& s, const std::string& kind, const std::string& message);
void appendChat(Store& store, const std::string& role, const std::string& content);

constexpr size_t kMaxActivity = 80;
constexpr size_t kMaxChat = 100;

}  // namespace orvane
