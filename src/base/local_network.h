// Refusals of local network access. macOS asks the user before a program
// reaches the local network (TCP connections, UDP and multicast sends); until
// the user allows it, and after "Don't Allow", a connect or send fails at
// once with EHOSTUNREACH, possibly while the prompt is still on screen. Such
// a failure is tried again for a short while (the user may be answering),
// and when it lasts the error tells the user where to allow the access. The
// same errno means a real routing problem elsewhere: the retry is the same on
// every system, the hint is only given where the system asks (macOS).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"

namespace qv::local_network {

// How long a refused attempt is repeated, counted from the first refusal,
// and the pause between attempts.
inline constexpr auto kRetryWindow = std::chrono::seconds(5);
inline constexpr auto kRetryPause = std::chrono::milliseconds(250);

// Whether `err` (an errno value) is the refusal.
bool Refused(int err);

// Repeats a refused attempt: construct it at the first refusal, with the
// attempt's own deadline (max for none) and context; Again() waits for the
// next attempt and is false once the window, the deadline or the context is
// over (then nothing is waited for).
class Retry {
 public:
  Retry(Clock::time_point deadline, const Context& ctx);
  bool Again();

 private:
  Clock::time_point until_;
  Context ctx_;
};

// The text of a refusal that outlasted the retries: `text` (the system's
// own, as it reads) followed, on macOS, by where to allow quorvane's access.
std::string Explain(std::string text);

}  // namespace qv::local_network
