#include <cstdlib>

#include "base/memory.h"

namespace qv::memory {

void FreeBuffer::operator()(void* p) const { std::free(p); }

}  // namespace qv::memory
