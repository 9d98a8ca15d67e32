// How Linux tells that a descriptor's reader has gone: poll() reports
// POLLERR for a pipe whose read end is closed, and POLLHUP for a socket
// whose peer has closed both directions (or a terminal that hung up). Both
// are reported without being asked for, so the descriptor is polled for
// nothing else: neither room to write nor the end of what the peer sends
// wakes the wait.
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/wait.h"

namespace qv {

namespace {
// Without a wake descriptor the context is looked at this often.
constexpr int kFallbackSliceMs = 50;
}  // namespace

Result<bool> WaitReaderGone(int fd, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return {false, Error()};
    const int wake = ctx.WakeFd();
    pollfd p[2] = {{fd, 0, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : kFallbackSliceMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {false, Error::New("wait: " + ErrnoText(errno))};
    }
    if (p[0].revents & POLLNVAL) return {false, Error::New("wait: " + ErrnoText(EBADF))};
    if (p[0].revents & (POLLERR | POLLHUP)) return {true, Error()};
  }
}

}  // namespace qv
