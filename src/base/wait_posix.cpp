#include <algorithm>
#include <cerrno>
#include <sys/select.h>
#include <vector>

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

namespace {

struct Watch {
  int fd;
  Want want;
};

// The one select() loop: the index of a ready descriptor, or -1 once the
// deadline has passed or the context has ended.
Result<int> WaitAny(std::span<const Watch> watches, Clock::time_point deadline, const Context& ctx) {
  int top = -1;
  for (const auto& w : watches) {
    if (w.fd < 0 || w.fd >= FD_SETSIZE) {
      return {-1, Error::New("wait: " + ErrnoText(w.fd < 0 ? EBADF : EINVAL))};
    }
    top = std::max(top, w.fd);
  }
  for (;;) {
    if (ctx.Done()) return {-1, Error()};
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
    for (const auto& w : watches) FD_SET(w.fd, w.want == Want::kRead ? &rd : &wr);
    if (wake >= 0) FD_SET(wake, &rd);
    const int r = ::select(std::max(top, wake) + 1, &rd, &wr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {-1, Error::New("wait: " + ErrnoText(errno))};
    }
    for (std::size_t i = 0; i < watches.size(); ++i) {
      if (FD_ISSET(watches[i].fd, watches[i].want == Want::kRead ? &rd : &wr)) {
        return {static_cast<int>(i), Error()};
      }
    }
    if (Clock::now() >= deadline) return {-1, Error()};
  }
}

}  // namespace

Result<bool> WaitFd(int fd, Want want, Clock::time_point deadline, const Context& ctx) {
  const Watch w{fd, want};
  auto r = WaitAny(std::span(&w, 1), deadline, ctx);
  return {r.value == 0, r.error};
}

Result<int> WaitAnyReadable(std::span<const int> fds, Clock::time_point deadline,
                            const Context& ctx) {
  std::vector<Watch> watches;
  for (int fd : fds) watches.push_back({fd, Want::kRead});
  return WaitAny(watches, deadline, ctx);
}

void SleepUntil(Clock::time_point deadline, const Context& ctx) {
  while (!ctx.Done() && Clock::now() < deadline) {
    ctx.Wait(std::min<Clock::duration>(deadline - Clock::now(), kLongestSlice));
  }
}

}  // namespace qv
