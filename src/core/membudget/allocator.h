#pragma once
// How the process's allocator treats large blocks. The memory budget
// bounds what requests hold at once; this makes sure that what they held
// goes back to the system once they let it go, so a burst of large
// documents or bodies does not leave the process at its peak.
#include <cstddef>

namespace tarnwick::membudget {

// Blocks this large or larger are each a mapping of their own. Below it
// sit a request's ordinary buffers, reused from the heap at no cost; from
// it on a block is a document or a body, rare enough per request that
// mapping it anew costs little next to filling it.
inline constexpr size_t kOwnMappingFrom = size_t{1} << 20;

// Every block of kOwnMappingFrom bytes or more is mapped on its own and
// handed back to the system the moment it is freed, whichever thread frees
// it and whatever else is still held. Call once at start, before other
// threads run.
void ConfigureAllocator();

}  // namespace tarnwick::membudget
