// How the process gives memory back to the system.
//
// glibc's allocator keeps freed memory for reuse: in one arena per thread that ever allocated
// (up to eight per core), and, once a large buffer has been freed, it raises its threshold for
// mapping large buffers directly, so that later buffers of a megabyte (state answers, state
// encodings, trace lines) come from the arenas too and stay there after they are freed. A burst
// of a few hundred connections then leaves the process hundreds of megabytes larger for good.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

namespace orvane {

// Called once at start-up, before the threads: bounds the number of arenas.
void tuneAllocator();

// Returns the free memory of every arena to the system (malloc_trim, which also releases free
// pages inside the arenas); cheap when there is little to give back. Called every two seconds
// by a loop of the server, so memory comes back a few seconds after a burst.
void releaseFreeMemory();

}  // namespace orvane
