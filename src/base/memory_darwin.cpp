#include <cstdlib>

#include "base/memory.h"

namespace qv::memory {

// The system allocator has no per-thread arenas to set up.
void UseSingleArena() {}

// Its pages come as they are touched, at a cost that needs no arranging.
void HeapOnLargePages(std::size_t) {}

Buffer LargeBuffer(std::size_t size) { return Buffer(std::malloc(size == 0 ? 1 : size)); }

}  // namespace qv::memory
