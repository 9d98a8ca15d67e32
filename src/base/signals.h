// Interrupt handling without work in signal handlers: SIGINT (the user's
// Ctrl-C) and SIGTERM (a request to end, from a service manager or `kill`)
// are blocked in every thread and a watcher thread takes them with
// AwaitInterrupt. Both end what the program is doing the same way.
#pragma once

namespace qv::signals {

enum class Interrupt {
  kUser,       // SIGINT
  kTerminate,  // SIGTERM
};

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit it. Call on the main flow before any thread starts.
void BlockInterrupt();
// Waits until SIGINT or SIGTERM is pending, takes it and tells which.
Interrupt AwaitInterrupt();
// The cause a context ended by `i` carries: "cancelled by user interrupt"
// or "cancelled by termination signal".
const char* CauseText(Interrupt i);
// Makes writes to a closed pipe or socket fail with an error instead of
// ending the process.
void IgnoreBrokenPipe();

}  // namespace qv::signals
