#include "core/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Polls pred for up to five seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (pred()) return true;
  }
  return false;
}

TEST(RwMutexTest, ReadersShareAndAWriterExcludesThem) {
  RwMutex mu;
  std::shared_lock first(mu);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());
  first.unlock();

  std::unique_lock writer(mu);
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
}

// The point of the type: while a writer waits for the readers inside, a new reader does not
// get in before it (a stream of overlapping readers cannot keep a writer out).
TEST(RwMutexTest, AWaitingWriterGoesBeforeNewReaders) {
  RwMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  // Once the writer is queued, new readers are refused.
  EXPECT_TRUE(eventually([&] {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(wrote);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

}  // namespace
}  // namespace orvane
