// A reader-writer mutex in which a waiting writer goes first: new readers wait behind it.
//
// std::shared_mutex on glibc prefers readers, so a steady stream of overlapping readers (state
// encodes, rule checks, trace records) can keep a writer waiting indefinitely. RwMutex uses the
// writer-preferring kind of pthread rwlock; it meets the SharedMutex requirements, so it works
// with std::unique_lock and std::shared_lock. A thread must not take it shared twice (a writer
// waiting in between would deadlock it).
#pragma once

#include <pthread.h>

namespace orvane {

class RwMutex {
 public:
  RwMutex();
  ~RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace orvane
