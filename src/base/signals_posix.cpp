#include <csignal>
#include <pthread.h>

#include "base/signals.h"

namespace qv::signals {

namespace {
sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockInterrupt() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AwaitInterrupt() {
  const sigset_t set = InterruptSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qv::signals
