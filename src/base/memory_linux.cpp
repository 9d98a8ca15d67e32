#include <malloc.h>

#include "base/memory.h"

namespace qv::memory {

void UseSingleArena() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace qv::memory
