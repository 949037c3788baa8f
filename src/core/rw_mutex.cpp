/*
 * Wraps a pthread rwlock whose kind, set once in the constructor, makes new readers queue behind a
 * waiting writer.
 */
#include "core/rw_mutex.h"

#include <cstdlib>

namespace orvane {

RwMutex::RwMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The NONRECURSIVE kind is needed: glibc treats plain PTHREAD_RWLOCK_PREFER_WRITER_NP like the
  // reader-preferring default.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();  // only on exhausted resources
  pthread_rwlockattr_destroy(&attr);
}

RwMutex::~RwMutex() { pthread_rwlock_destroy(&rw_); }

void RwMutex::lock() { pthread_rwlock_wrlock(&rw_); }
bool RwMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RwMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void RwMutex::lock_shared() { pthread_rwlock_rdlock(&rw_); }
bool RwMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RwMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace orvane
