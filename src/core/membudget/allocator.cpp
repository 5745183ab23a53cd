#include "core/membudget/allocator.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnwick::membudget {

void ConfigureAllocator() {
#ifdef __GLIBC__
  // Left to itself, glibc raises its mapping threshold to the largest block
  // freed so far (up to 32 MiB), and its trim threshold with it. After the
  // first large body the next ones come from the arenas of the threads that
  // read them, and a freed one merges into the top of its arena and stays
  // resident: after 200 concurrent 15 MB audit bodies up to 250 MiB stayed
  // in 63 thread arenas, which malloc_trim did not give back. A threshold
  // set here is never raised, and the trim threshold keeps its small
  // default, so each arena's top is trimmed as blocks are freed too.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
#endif
}

}  // namespace tarnwick::membudget
