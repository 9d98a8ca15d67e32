#include <csignal>
#include <pthread.h>

#include "base/signals.h"

namespace qv::signals {

namespace {
sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockInterrupt() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Interrupt AwaitInterrupt() {
  const sigset_t set = InterruptSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
  }
  return sig == SIGTERM ? Interrupt::kTerminate : Interrupt::kUser;
}

const char* CauseText(Interrupt i) {
  return i == Interrupt::kTerminate ? "cancelled by termination signal" : "cancelled by user interrupt";
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qv::signals
