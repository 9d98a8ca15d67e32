#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>

#include "base/memory.h"

namespace qv::memory {

void UseSingleArena() { ::mallopt(M_ARENA_MAX, 1); }

Buffer LargeBuffer(std::size_t size) {
  // Transparent huge pages need 2 MiB alignment; where the system gives
  // them only on request, the request is made.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (size < kHuge) return Buffer(std::malloc(size == 0 ? 1 : size));
  const std::size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  return Buffer(p);
}

}  // namespace qv::memory
