#include "core/memory.h"

#include <malloc.h>

namespace orvane {

namespace {

// Buffers from this size on are mapped on their own. Below glibc's default ceiling of 32 MiB
// for the dynamic threshold, and above the usual request and record sizes, so small
// allocations keep the speed of the arenas.
constexpr int kMapThreshold = 256 * 1024;
// Arenas for the many request threads: enough to keep them from queueing on one lock, few
// enough that memory freed by one thread is reused by the next.
constexpr int kArenas = 8;

}  // namespace

void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, 4 * kMapThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

void releaseFreeMemory() { malloc_trim(0); }

}  // namespace orvane
