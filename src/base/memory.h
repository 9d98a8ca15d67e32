// Memory allocator settings for a process that lives for one command.
#pragma once

#include <cstddef>
#include <memory>

namespace qv::memory {

// One allocator arena for all threads: the few threads of an exchange do not
// contend, and setting up an arena per thread costs more than the exchange.
void UseSingleArena();

// For a command that works through a few large blocks (a camera's image,
// its encodings, the reply that carries one): the allocator takes blocks of
// up to 32 MiB from its heap instead of mapping each afresh, and sets the
// next `bytes` of the heap aside at once on large pages where the system
// offers them, so that fresh memory costs a fault per large page rather than
// one per page. Nothing is touched here.
void HeapOnLargePages(std::size_t bytes);

// A buffer of `size` bytes for large working data, left uninitialised (its
// pages are taken only as they are written), on large pages where the system
// offers them: touching fresh memory page by page costs more than the work
// done with it. Null when there is no memory.
struct FreeBuffer {
  void operator()(void* p) const;
};
using Buffer = std::unique_ptr<void, FreeBuffer>;
Buffer LargeBuffer(std::size_t size);

}  // namespace qv::memory
