#include "halvora-server/start/memory.h"

#include <malloc.h>

namespace halvora_server {

void settle_allocator() {
  // The allocator makes an arena for each thread that finds the others busy,
  // up to eight per processor, and a burst of requests on the pool would
  // leave dozens of them part-filled. Eight serve the pool's threads without
  // contention worth measuring.
  ::mallopt(M_ARENA_MAX, 8);
  // Left to itself, glibc raises its mapping threshold to the size of each
  // mapped block freed, up to 32 MiB: after one turn's 16 MiB output buffers,
  // the next turn's come from the arenas, whose free tops are not given back
  // (malloc_trim leaves a thread arena's top alone). A fixed threshold keeps
  // every large buffer mapped and unmapped when freed; so does the trim
  // threshold, fixed with it, for the heap's top.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

void give_memory_back() { ::malloc_trim(0); }

}  // namespace halvora_server
