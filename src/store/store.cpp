#include "store/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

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

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, FileWriter writer) {
  if (!writer)
    writer = [](const std::string& p, std::string_view data) { return writeFileDurably(p, data); };
  std::unique_ptr<Store> store(new Store(path, std::move(writer)));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto made = makeDirectories(dir); !made) return std::unexpected(made.error());
    ::chmod(dir.c_str(), 0755);
  }
  removeLeftoverTemp(path);
  auto content_or = readFile(path);
  if (!content_or) {
    if (content_or.error().code != kErrorFileNotFound) return std::unexpected(content_or.error());
    std::string fresh = store->encoder_.encode(store->data_);
    auto saved = store->writer_(path, fresh);
    if (!saved) return std::unexpected(saved.error());
    store->durable_ = std::move(fresh);
    return store;
  }
  std::string& content = *content_or;
  if (!content.empty()) {
    auto decoded = json::decodeAll(content, store->data_);
    if (!decoded) return fail("store " + path + ": " + decoded.error().message);
  }
  normalizeState(store->data_);
  store->durable_ = std::move(content);
  return store;
}

State Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return data_;
}

void Store::Read(const std::function<void(const State&, std::uint64_t)>& fn) const {
  std::shared_lock lock(mu_);
  fn(data_, version_.load(std::memory_order_relaxed));
}

Result<void> Store::Update(const std::function<Result<void>(State&)>& fn) {
  std::unique_lock lock(mu_);
  version_.fetch_add(1, std::memory_order_release);
  Result<void> result = fn(data_);
  if (!result) return result;
  return commit(lock);
}

Result<void> Store::UpdateIfChanged(const std::function<Result<bool>(State&)>& fn) {
  std::unique_lock lock(mu_);
  Result<bool> changed = fn(data_);
  if (!changed) {
    version_.fetch_add(1, std::memory_order_release);  // fn may have changed memory
    return std::unexpected(changed.error());
  }
  if (!*changed) return {};
  version_.fetch_add(1, std::memory_order_release);
  return commit(lock);
}

Result<void> Store::commit(std::unique_lock<RwMutex>& lock) {
  normalizeState(data_);
  Waiter me;
  me.sequence = ++applied_;
  {
    // Registered before the write lock goes, so the list stays in sequence order.
    std::lock_guard commit_lock(commit_mu_);
    waiting_.push_back(&me);
  }
  lock.unlock();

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
  // The buffer of the save before last is reused: no fresh pages to fault in for every save.
  std::string bytes = std::move(spare_);
  std::uint64_t covered = 0;
  {
    std::shared_lock read(mu_);
    encoder_.encode(data_, bytes);
    covered = applied_;
  }
  Result<void> saved = writer_(path_, bytes);
  if (saved) {
    spare_ = std::move(durable_);
    durable_ = std::move(bytes);
    std::lock_guard commit_lock(commit_mu_);
    resolveLocked(covered, saved);
    return;
  }
  // Back to what the disk holds. Changes applied while the save ran were made on top of the
  // refused ones, so they go too, and their callers get the same error.
  State restored;
  if (!durable_.empty()) {
    auto decoded = json::decodeAll(durable_, restored);
    if (!decoded) {
      logf("Zustand konnte nicht wiederhergestellt werden: {}", decoded.error().message);
      std::abort();  // the bytes were written or loaded by this store: cannot happen
    }
  }
  normalizeState(restored);
  spare_ = std::move(bytes);
  std::unique_lock write(mu_);
  data_ = std::move(restored);
  version_.fetch_add(1, std::memory_order_release);
  std::lock_guard commit_lock(commit_mu_);
  resolveLocked(applied_, saved);
}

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

void addActivity(Store& store, const std::string& kind, const std::string& message) {
  Activity entry{id("act"), kind, message, Store::Now()};
  (void)store.Update([&](State& s) {
    s.Activity.insert(s.Activity.begin(), entry);
    if (s.Activity.size() > kMaxActivity) s.Activity.resize(kMaxActivity);
    return ok();
  });
}

void appendChat(Store& store, const std::string& role, const std::string& content) {
  ChatTurn turn{id("chat"), role, content, Store::Now()};
  (void)store.Update([&](State& s) {
    s.Chat.push_back(turn);
    if (s.Chat.size() > kMaxChat) {
      s.Chat.erase(s.Chat.begin(), s.Chat.end() - static_cast<long>(kMaxChat));
    }
    return ok();
  });
}

}  // namespace orvane
