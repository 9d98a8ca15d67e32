// Tasks: detached threads with a stack of a known size. A secondary thread's
// default stack differs between systems (512 KB on macOS, the stack limit on
// Linux); the tasks of this program parse and write JSON nested up to the
// reader's depth limit, so they ask for a stack that holds that depth.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace qv {

// Large enough for the deepest JSON value the reader accepts, written back
// to text recursively, with room for the sanitizers' larger frames.
inline constexpr std::size_t kTaskStackSize = std::size_t{64} << 20;

// Runs `fn` on a new detached thread with a stack of `stack_size` bytes.
Error StartTask(std::function<void()> fn, std::size_t stack_size = kTaskStackSize);

// Runs `fn` on the calling thread as a task runs: an exception that escapes
// it ends `fn` and is logged, and does not end the process.
void RunAsTask(const std::function<void()>& fn);

}  // namespace qv
