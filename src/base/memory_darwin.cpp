#include "base/memory.h"

namespace qv::memory {

// The system allocator has no per-thread arenas to set up.
void UseSingleArena() {}

}  // namespace qv::memory
