// Interrupt handling without work in signal handlers: SIGINT is blocked in
// every thread and a watcher thread takes it with AwaitInterrupt.
#pragma once

namespace qv::signals {

// Blocks SIGINT in the calling thread; threads started afterwards inherit it.
// Call on the main flow before any thread starts.
void BlockInterrupt();
// Waits until a SIGINT is pending and takes it.
void AwaitInterrupt();
// Makes writes to a closed pipe or socket fail with an error instead of
// ending the process.
void IgnoreBrokenPipe();

}  // namespace qv::signals
