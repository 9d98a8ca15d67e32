// Starting a program with pipes on its standard streams, feeding it and
// collecting what it writes, with bounded waits. Used by the client, the
// tests and the benchmarks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace qv::proc {

struct Options {
  std::vector<std::string> argv{};
  std::string cwd{};                     // empty: inherit
  std::vector<std::string> env_set{};    // "KEY=VALUE" entries to set
  std::vector<std::string> env_unset{};  // names to remove
  std::optional<uid_t> uid{};            // run as this user (and group)
  std::optional<std::uint64_t> stack_limit{};  // the child's stack size limit, bytes
  bool block_interrupt = false;        // start with SIGINT and SIGTERM blocked (they stay pending)
  // Start the child without copying this process's memory (posix_spawn;
  // not with uid or stack_limit), so that a launch's time does not depend on
  // how large this process is. Its peak memory then counts this process's
  // peak as well: leave it off where max_rss is read.
  bool without_copy = false;
};

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal; -1 when it could not be learnt
  bool timed_out = false;
  double cpu_seconds = 0;  // user and system time the child used
  long max_rss = 0;        // its peak resident memory as getrusage gives it (KB on Linux, bytes on macOS)
};

Result<Child> Spawn(const Options& opts);

// Writes `input` (then closes standard input when `close_input`), collects
// both outputs until they end and waits for the exit. Kills the child when
// `limit` passes first.
Outcome Communicate(Child& child, std::string_view input, bool close_input,
                    std::chrono::milliseconds limit);

// Spawn and Communicate in one.
Outcome Run(const Options& opts, std::string_view input, std::chrono::milliseconds limit,
            bool close_input = true);

// A native-messaging frame: 4-byte little-endian length, then the body.
std::string Frame(std::string_view body);
// Splits a stream of frames; a cut-off tail is returned as a last element
// beginning with "<partial>".
std::vector<std::string> SplitFrames(std::string_view data);

}  // namespace qv::proc
