/*
 * Keeps the state in memory as immutable versions and saves changes to one file. A change edits a
 * draft copy, gives back lists that came out equal, publishes the draft to readers and waits for a
 * save; one waiting caller writes for the others too. A failed write returns current_ to durable_,
 * the last state that was saved. Locks are taken in the order replace_mu_, writer_mu_, then mu_ or
 * commit_mu_, and those last two are never held together.
 */
#include "store/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/timeutil.h"

namespace orvane {

void normalizeState(State&) {}

std::string encodeState(const State& state) {
  // The file grows slowly: start from the size of the last encoding to avoid regrowing.
  static std::atomic<size_t> last_size{0};
  std::string out;
  out.reserve(last_size.load(std::memory_order_relaxed) + 4096);
  json::Writer w(out, json::Indent::Pretty);
  json::write(w, state);
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

namespace {
thread_local const ChangeNote* t_note = nullptr;

template <std::size_t... I>
std::uint32_t differing(const State& a, const State& b, std::index_sequence<I...>) {
  constexpr auto fields = jsonFields(static_cast<const State*>(nullptr));
  std::uint32_t mask = 0;
  ((mask |= (a.*(std::get<I>(fields).member) == b.*(std::get<I>(fields).member)) ? 0u : 1u << I),
   ...);
  return mask;
}

// Hands every list of the draft whose elements equal the base's the base's elements again, so
// that a list a writer read through a non-const reference (a detached copy) counts as
// unchanged, and returns the lists that differ.
template <std::size_t... I>
std::uint32_t settle(State& draft, const State& base, std::index_sequence<I...>) {
  constexpr auto fields = jsonFields(static_cast<const State*>(nullptr));
  std::uint32_t mask = 0;
  auto one = [&](auto& mine, const auto& theirs, std::uint32_t bit) {
    if (mine.sharesWith(theirs)) return;
    // Taking the base's elements back also lets StateEncoder reuse the list's kept bytes, since it
    // recognises a list by its share() pointer.
    if (mine == theirs)
      mine = theirs;
    else
      mask |= bit;
  };
  (one(draft.*(std::get<I>(fields).member), base.*(std::get<I>(fields).member), 1u << I), ...);
  return mask;
}

constexpr auto kListIndexes = std::make_index_sequence<
    std::tuple_size_v<decltype(jsonFields(static_cast<const State*>(nullptr)))>>{};
}  // namespace

std::uint32_t differingLists(const State& a, const State& b) {
  return differing(a, b, kListIndexes);
}

// outer_ remembers the note in force so that scopes can nest; they must end in reverse order on
// the thread that opened them.
ChangeNoteScope::ChangeNoteScope(ChangeNote note) : note_(std::move(note)), outer_(t_note) {
  t_note = &note_;
}
ChangeNoteScope::~ChangeNoteScope() { t_note = outer_; }
const ChangeNote* ChangeNoteScope::Current() { return t_note; }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, FileWriter writer) {
  if (!writer)
    writer = [](const std::string& p, std::string_view data) { return writeFileDurably(p, data); };
  std::unique_ptr<Store> store(new Store(path, std::move(writer)));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    // A directory made here gets 0755 whatever the umask; one that exists keeps its mode (the
    // package's /var/lib/orvane is 0750).
    struct stat existing {};
    const bool existed = ::stat(dir.c_str(), &existing) == 0;
    if (auto made = makeDirectories(dir); !made) return std::unexpected(made.error());
    if (!existed) ::chmod(dir.c_str(), 0755);
  }
  removeLeftoverTemp(path);
  auto loaded = std::make_shared<State>();
  auto content_or = readFile(path);
  if (!content_or) {
    // Only a missing file starts a fresh store. Other read errors end here, so a file that exists
    // but cannot be read is not overwritten with an empty state.
    if (content_or.error().code != kErrorFileNotFound) return std::unexpected(content_or.error());
    std::string fresh = store->encoder_.encode(*loaded);
    auto saved = store->writer_(path, fresh);
    if (!saved) return std::unexpected(saved.error());
  } else if (!content_or->empty()) {
    auto decoded = json::decodeAll(*content_or, *loaded);
    if (!decoded) return fail("store " + path + ": " + decoded.error().message);
  }
  normalizeState(*loaded);
  store->current_ = loaded;
  store->durable_ = std::move(loaded);
  return store;
}

std::shared_ptr<const State> Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return current_;
}

// State and version are copied under one lock, so they belong together. fn runs after it is
// released, on a State the shared pointer keeps alive, and so does not hold up writers.
void Store::Read(const std::function<void(const State&, std::uint64_t)>& fn) const {
  std::shared_ptr<const State> state;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    state = current_;
    version = current_version_;
  }
  fn(*state, version);
}

void Store::SetDerivation(Derivation hook) { derive_ = std::move(hook); }

// listeners_ and derive_ are set without a lock, so both have to be in place before other threads
// use the store.
void Store::AddPublishListener(std::function<void(const StateChange&)> fn) {
  listeners_.push_back(std::move(fn));
}

Result<void> Store::Update(const std::function<Result<void>(State&)>& fn) {
  static const ChangeNote kNone;
  const ChangeNote* note = t_note != nullptr ? t_note : &kNone;
  return Update(*note, fn);
}

Result<void> Store::Update(const ChangeNote& note, const std::function<Result<void>(State&)>& fn) {
  return change(
      note,
      [&](State& s) -> Result<bool> {
        if (auto done = fn(s); !done) return std::unexpected(done.error());
        return true;
      },
      Saving::Always);
}

Result<void> Store::UpdateIfChanged(const std::function<Result<bool>(State&)>& fn) {
  static const ChangeNote kNone;
  const ChangeNote* note = t_note != nullptr ? t_note : &kNone;
  return UpdateIfChanged(*note, fn);
}

Result<void> Store::UpdateIfChanged(const ChangeNote& note,
                                    const std::function<Result<bool>(State&)>& fn) {
  return change(note, fn, Saving::IfChanged);
}

Result<void> Store::change(const ChangeNote& note, const std::function<Result<bool>(State&)>& fn,
                           Saving saving) {
  // Held shared until the save is answered, which is how Replace can wait for running changes to
  // finish.
  std::shared_lock replacing(replace_mu_);
  // One draft at a time. fn and the derivation run under this mutex, so an Update on the same
  // store from inside them would block forever.
  std::unique_lock writer(writer_mu_);
  const std::shared_ptr<const State> base = Snapshot();
  State draft = *base;
  Result<bool> changed = fn(draft);
  if (!changed) return std::unexpected(changed.error());
  // A false from fn discards whatever it did to the draft, before the derivation runs.
  if (!*changed && saving == Saving::IfChanged) return {};
  std::uint32_t touched = settle(draft, *base, kListIndexes);
  AfterChange after;
  if (derive_ && note.derive) {
    after = derive_(draft, *base, touched, note);
    // Counted afresh from the base, since the derivation may touch further lists or undo a change.
    touched = settle(draft, *base, kListIndexes);
  }
  Result<void> result;
  // Update saves even when no list differs; UpdateIfChanged then publishes nothing, even if fn
  // returned true.
  if (touched != 0 || saving == Saving::Always) {
    normalizeState(draft);
    result = publishAndWait(std::move(draft), touched, writer);
  } else {
    writer.unlock();
  }
  if (after) after(result);
  return result;
}

// Entered with the writer lock held; releases it once the change is registered, so others can
// build on this version while its save is pending.
Result<void> Store::publishAndWait(State draft, std::uint32_t touched,
                                   std::unique_lock<std::mutex>& writer) {
  auto next = std::make_shared<const State>(std::move(draft));
  // Lives on this stack while waiting_ points to it, so the loop below may end only after
  // resolveLocked has taken it off the list.
  Waiter me;
  {
    std::lock_guard lock(mu_);
    current_ = std::move(next);
    current_version_ = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
    unsaved_lists_ |= touched;
    me.sequence = ++applied_;
  }
  {
    // Registered before the writer lock goes, so the list stays in sequence order.
    std::lock_guard commit_lock(commit_mu_);
    waiting_.push_back(&me);
  }
  writer.unlock();

  std::unique_lock commit_lock(commit_mu_);
  while (!me.done) {
    if (saving_) {
      commit_cv_.wait(commit_lock);
      continue;
    }
    // Nobody is saving: this caller saves for everyone waiting, itself included.
    saving_ = true;
    commit_lock.unlock();
    saveForAll();
    commit_lock.lock();
    saving_ = false;
    commit_cv_.notify_all();
  }
  return me.result;
}

void Store::saveForAll() {
  std::shared_ptr<const State> state;
  std::uint64_t covered = 0;
  StateChange published;
  {
    std::lock_guard lock(mu_);
    state = current_;
    // One write covers everything published so far: with 5, 6 and 7 waiting, covered is 7, and a
    // change 8 arriving during the write is left for the next save.
    covered = applied_;
    published = StateChange{current_version_, unsaved_lists_};
    unsaved_lists_ = 0;
  }
  // No store lock while the version is encoded and written: it cannot change.
  encoder_.encode(*state, buffer_);
  Result<void> saved = writer_(path_, buffer_);
  if (saved) {
    durable_ = std::move(state);
    {
      std::lock_guard commit_lock(commit_mu_);
      resolveLocked(covered, saved);
    }
    // This thread still has the saving role, so a listener that waited here for a change of its
    // own would wait for itself.
    notifyListeners(published);
    return;
  }
  // Back to what the disk holds. Changes published while the save ran were made on top of the
  // refused ones, so they go too, and their callers get the same error. The writer lock keeps
  // a change from being made on the refused version meanwhile.
  StateChange restored;
  std::uint64_t undone = 0;
  {
    std::lock_guard writer(writer_mu_);
    {
      std::lock_guard lock(mu_);
      // Includes lists of the refused save and of later changes, because readers may already have
      // seen them.
      restored.lists = differingLists(*current_, *durable_) | published.lists | unsaved_lists_;
      unsaved_lists_ = 0;
      current_ = durable_;
      // The version rises on the way back too, so one number never stands for two states.
      current_version_ = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
      restored.version = current_version_;
      undone = applied_;
    }
    std::lock_guard commit_lock(commit_mu_);
    resolveLocked(undone, saved);
  }
  notifyListeners(restored);
}

Result<void> Store::Replace(State state, const std::function<Result<void>()>& install) {
  std::unique_lock replacing(replace_mu_);
  // Every change has returned: no save runs and none waits.
  auto next = std::make_shared<const State>(std::move(state));
  // If install fails, memory stays as it was. If it succeeds, the file is taken to hold this
  // state: durable_ is set to it below without a write.
  if (auto installed = install(); !installed) return installed;
  StateChange change;
  {
    std::lock_guard writer(writer_mu_);
    std::lock_guard lock(mu_);
    current_ = next;
    current_version_ = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
    unsaved_lists_ = 0;
    change = StateChange{current_version_, kAllStateLists};
  }
  durable_ = std::move(next);  // the saving role's, and no save can run now
  replacing.unlock();
  notifyListeners(change);
  return ok();
}

void Store::notifyListeners(const StateChange& change) const {
  for (const auto& listener : listeners_) listener(change);
}

// Needs commit_mu_ held. Survivors are packed in place: of 4, 5 and 6 with sequence 5, only 6
// stays and moves to slot 0.
void Store::resolveLocked(std::uint64_t sequence, const Result<void>& result) {
  size_t kept = 0;
  for (Waiter* w : waiting_) {
    if (w->sequence <= sequence) {
      w->result = result;
      w->done = true;
    } else {
      waiting_[kept++] = w;
    }
  }
  waiting_.resize(kept);
}

std::string Store::Now() { return Now(Clock::System()); }

std::string Store::Now(const Clock& clock) {
  return formatRFC3339Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now()));
}

void pushActivity(State& s, const std::string& kind, const std::string& message) {
  s.Activity.insert(s.Activity.begin(), Activity{id("act"), kind, message, Store::Now()});
  // New entries sit in front, so the cut takes the oldest.
  if (s.Activity.size() > kMaxActivity) s.Activity.resize(kMaxActivity);
}

// Opens its own Update. Code already inside one must call pushActivity instead, because the writer
// lock is taken.
void addActivity(Store& store, const std::string& kind, const std::string& message) {
  (void)store.Update([&](State& s) {
    pushActivity(s, kind, message);
    return ok();
  });
}

void appendChat(Store& store, const std::string& role, const std::string& content) {
  ChatTurn turn{id("chat"), role, content, Store::Now()};
  (void)store.Update([&](State& s) {
    s.Chat.push_back(turn);
    if (s.Chat.size() > kMaxChat) {
      // Turns are appended, so the surplus is at the front: with kMaxChat + 2 turns the first two
      // go.
      s.Chat.erase(s.Chat.begin(), s.Chat.end() - static_cast<long>(kMaxChat));
    }
    return ok();
  });
}

}  // namespace orvane
