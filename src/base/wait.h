// Waiting for a descriptor together with a deadline and a cancellation
// context: the one place where this program sleeps on a device, a socket or
// a pipe. Waits wake at once when the context is cancelled.
//
// select() serves every kind of descriptor on every platform we build for;
// poll() on macOS refuses terminals (a tty reports POLLNVAL), so it is not
// used for waiting here.
#pragma once

#include <span>

#include "base/context.h"
#include "base/error.h"

namespace qv {

enum class Want { kRead, kWrite };

// Waits until `fd` is ready for `want`, `deadline` has passed or `ctx` has
// ended. True when the descriptor is ready; false for the other two.
Result<bool> WaitFd(int fd, Want want, Clock::time_point deadline, const Context& ctx);

// Waits until one of `fds` is readable, `deadline` has passed or `ctx` has
// ended. The index of a readable descriptor, or -1 for the other two.
Result<int> WaitAnyReadable(std::span<const int> fds, Clock::time_point deadline,
                            const Context& ctx);

// Sleeps until `deadline` or the end of `ctx`, whichever comes first.
void SleepUntil(Clock::time_point deadline, const Context& ctx);

// Waits until nobody can read what is written to `fd` any more: the read
// end of a pipe has been closed, or the peer of a socket has gone (or a
// terminal hung up). True then; false once `ctx` has ended. Only the
// reader's end counts: the end of what `fd`'s peer writes (standard input
// at its end, when both are one socket) does not. A descriptor that cannot
// tell (a file, /dev/null) waits for `ctx`. Each system tells it its own
// way (wait_linux.cpp, wait_darwin.cpp).
Result<bool> WaitReaderGone(int fd, const Context& ctx);

}  // namespace qv
