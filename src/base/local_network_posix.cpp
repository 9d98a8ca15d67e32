#include <algorithm>
#include <cerrno>

#include "base/local_network.h"
#include "base/wait.h"

namespace qv::local_network {

bool Refused(int err) { return err == EHOSTUNREACH; }

Retry::Retry(Clock::time_point deadline, const Context& ctx)
    : until_(std::min({Clock::now() + kRetryWindow, deadline, ctx.Deadline()})), ctx_(ctx) {}

bool Retry::Again() {
  const auto next = Clock::now() + kRetryPause;
  if (next >= until_ || ctx_.Done()) return false;
  SleepUntil(next, ctx_);
  return !ctx_.Done();
}

}  // namespace qv::local_network
