// Memory allocator settings for a process that lives for one command.
#pragma once

namespace qv::memory {

// One allocator arena for all threads: the few threads of an exchange do not
// contend, and setting up an arena per thread costs more than the exchange.
void UseSingleArena();

}  // namespace qv::memory
