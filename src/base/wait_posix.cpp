#include <algorithm>
#include <cerrno>
#include <sys/select.h>

#include "base/wait.h"

namespace qv {

namespace {

// select() takes at most this long at a time; longer waits go round again.
constexpr auto kLongestSlice = std::chrono::hours(1);
// Without a wake descriptor the context is looked at this often.
constexpr auto kFallbackSlice = std::chrono::milliseconds(50);

timeval ToTimeval(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
  return tv;
}

}  // namespace

Result<bool> WaitFd(int fd, Want want, Clock::time_point deadline, const Context& ctx) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    return {false, Error::New("wait: " + ErrnoText(fd < 0 ? EBADF : EINVAL))};
  }
  for (;;) {
    if (ctx.Done()) return {false, Error()};
    const auto now = Clock::now();
    const auto until = std::min(deadline, ctx.Deadline());
    int wake = ctx.WakeFd();
    if (wake >= FD_SETSIZE) wake = -1;
    auto slice = std::min<Clock::duration>(until > now ? until - now : Clock::duration::zero(),
                                           kLongestSlice);
    if (wake < 0) slice = std::min<Clock::duration>(slice, kFallbackSlice);
    // Rounded up, so that a wait does not end just short of its deadline.
    timeval tv = ToTimeval(slice + std::chrono::microseconds(slice.count() > 0 ? 999 : 0));

    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_SET(fd, want == Want::kRead ? &rd : &wr);
    if (wake >= 0) FD_SET(wake, &rd);
    const int r = ::select(std::max(fd, wake) + 1, &rd, &wr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {false, Error::New("wait: " + ErrnoText(errno))};
    }
    if (FD_ISSET(fd, want == Want::kRead ? &rd : &wr)) return {true, Error()};
    if (Clock::now() >= deadline) return {false, Error()};
  }
}

void SleepUntil(Clock::time_point deadline, const Context& ctx) {
  while (!ctx.Done() && Clock::now() < deadline) {
    ctx.Wait(std::min<Clock::duration>(deadline - Clock::now(), kLongestSlice));
  }
}

}  // namespace qv
