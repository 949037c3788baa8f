#include "store/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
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

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> store(new Store(path));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto made = makeDirectories(dir); !made) return std::unexpected(made.error());
    ::chmod(dir.c_str(), 0755);
  }
  auto content_or = readFile(path);
  if (!content_or) {
    if (content_or.error().code != kErrorFileNotFound) return std::unexpected(content_or.error());
    auto saved = store->saveLocked();
    if (!saved) return std::unexpected(saved.error());
    return store;
  }
  const std::string& content = *content_or;
  if (!content.empty()) {
    auto decoded = json::decodeAll(content, store->data_);
    if (!decoded) return fail("store " + path + ": " + decoded.error().message);
  }
  normalizeState(store->data_);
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
  normalizeState(data_);
  return saveLocked();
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
  normalizeState(data_);
  return saveLocked();
}

Result<void> Store::saveLocked() { return writeFileDurably(path_, encodeState(data_)); }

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
