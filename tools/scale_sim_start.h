// Starting the scale simulator (scale-sim) from tests and benchmarks: it
// says where it plays on its first line ("pty PATH" or "tcp ADDR PORT").
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/proc.h"

namespace qv::proc {

struct ScaleSimProcess {
  Child child;
  std::string path;  // the pseudo-terminal, with --pty
  int port = 0;      // the TCP port, with --tcp
  // The path or the port, as a request names it.
  std::string where() const { return path.empty() ? std::to_string(port) : path; }
};

// Starts the simulator at `bin` with `args`, its standard input closed, and
// waits at most `limit` for its first line. On failure the simulator is
// killed and the error holds what it printed.
Result<ScaleSimProcess> StartScaleSim(const std::string& bin, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qv::proc
