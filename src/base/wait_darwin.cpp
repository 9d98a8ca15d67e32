// How macOS tells that a descriptor's reader has gone: kqueue's write
// filter marks its event EV_EOF once the read end of a pipe is closed, the
// peer of a socket can take nothing more, or a terminal is disconnected.
// The filter also fires whenever there is room to write; registered with
// EV_CLEAR it fires again only when that changes, and such events are passed
// over. poll() and select() cannot tell a closed reader from room to write.
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "base/wait.h"

namespace qv {

namespace {

// Without a wake descriptor the context is looked at this often.
constexpr long kFallbackSliceNs = 50'000'000;
// At least this long between two looks when the write filter keeps firing
// without an end (a descriptor whose writability changes all the time).
constexpr auto kQuietSlice = std::chrono::milliseconds(20);

struct Queue {
  int fd = ::kqueue();
  ~Queue() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<bool> WaitReaderGone(int fd, const Context& ctx) {
  Queue q;
  if (q.fd < 0) return {false, Error::New("wait: kqueue: " + ErrnoText(errno))};
  const int wake = ctx.WakeFd();
  struct kevent changes[2];
  int n = 0;
  EV_SET(&changes[n++], fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (wake >= 0) EV_SET(&changes[n++], wake, EVFILT_READ, EV_ADD, 0, 0, nullptr);
  if (::kevent(q.fd, changes, n, nullptr, 0, nullptr) != 0) {
    // A descriptor the write filter does not serve cannot tell.
    if (errno == EINVAL || errno == ENOTSUP || errno == ENODEV) {
      ctx.Wait();
      return {false, Error()};
    }
    return {false, Error::New("wait: kevent: " + ErrnoText(errno))};
  }
  for (;;) {
    if (ctx.Done()) return {false, Error()};
    struct kevent events[2];
    const timespec slice{0, kFallbackSliceNs};
    const int r = ::kevent(q.fd, nullptr, 0, events, 2, wake >= 0 ? nullptr : &slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {false, Error::New("wait: kevent: " + ErrnoText(errno))};
    }
    bool fired = false;
    for (int i = 0; i < r; ++i) {
      if (events[i].filter != EVFILT_WRITE) continue;
      if (events[i].flags & EV_EOF) return {true, Error()};
      fired = true;
    }
    if (fired) SleepUntil(Clock::now() + kQuietSlice, ctx);
  }
}

}  // namespace qv
