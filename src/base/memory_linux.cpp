#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/memory.h"

namespace qv::memory {

void UseSingleArena() { ::mallopt(M_ARENA_MAX, 1); }

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
}  // namespace

void HeapOnLargePages(std::size_t bytes) {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most it takes
  ::mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(bytes, 1u << 30)));
  // A block larger than what the heap has left makes it grow by the padding
  // at once; freed, it leaves that much free at the top, where the next
  // blocks are cut from in order. Only the part grown here is advised (a
  // heap that did not grow, say under a replaced allocator, is left alone).
  const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  void* volatile block = std::malloc(kHuge);  // volatile: not to be elided
  const auto top = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (before == static_cast<std::uintptr_t>(-1) || after <= before || top >= after) return;
  // Cutting the block wrote the free rest's header just past it: that page,
  // touched already, keeps its range on small pages, so the large pages
  // start after it.
  const std::uintptr_t start = (top + kHuge + 64 + kHuge - 1) / kHuge * kHuge, end = after / kHuge * kHuge;
  if (end <= start) return;
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  // One block, never used and never touched, takes what lies below, so that
  // the blocks to come are cut from large pages.
  static void* head = nullptr;
  if (!head) head = std::malloc(start - top);
}

Buffer LargeBuffer(std::size_t size) {
  // Transparent huge pages need 2 MiB alignment; where the system gives
  // them only on request, the request is made.
  if (size < kHuge) return Buffer(std::malloc(size == 0 ? 1 : size));
  const std::size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  return Buffer(p);
}

}  // namespace qv::memory
