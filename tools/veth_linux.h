// Network links for tests and benchmarks that make their own network
// namespace (Linux, as root): the `ip` tool, and a veth pair whose two ends
// both stay in the caller's namespace, which gives multicast a link to run
// on where loopback has none.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv::proc {

// Runs `ip` (from the PATH) with `args`; the error holds what it printed.
Error Ip(const std::vector<std::string>& args);

// Whether the link `name` of the calling thread's namespace is running.
bool LinkRunning(const std::string& name);

// Creates veth ends `a` and `b` in the calling thread's network namespace,
// with `net`.1/24 on `a` and `net`.2/24 on `b` (`net` like "10.96.0"), sets
// them up and waits (bounded) until both are running.
Error VethPairHere(const std::string& a, const std::string& b, const std::string& net);

}  // namespace qv::proc
