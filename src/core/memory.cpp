#include "core/memory.h"

#include <malloc.h>

namespace orvane {

namespace {

// Arenas for the many request threads: enough to keep them from queueing on one lock, few
// enough that memory freed by one thread is reused by the next.
constexpr int kArenas = 8;

}  // namespace

// Mapping every large buffer on its own (a fixed M_MMAP_THRESHOLD) was measured and rejected:
// the state answer's megabyte buffers then cost a map, page faults and an unmap with its
// cross-processor flush each, which halved the throughput of GET "/api/state". Freed arena
// memory is given back by releaseFreeMemory instead.
void tuneAllocator() { mallopt(M_ARENA_MAX, kArenas); }

void releaseFreeMemory() { malloc_trim(0); }

}  // namespace orvane
