/*
 * Launches the simulator with its standard input closed, reads its standard output until the first
 * newline or the deadline, and parses that line as "pty PATH" or "tcp ADDR PORT". If it yields
 * neither a path nor a nonzero port, the child is killed, reaped and its pipes closed.
 */
#include "tools/scale_sim_start.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace qv::proc {

Result<ScaleSimProcess> StartScaleSim(const std::string& bin, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  Options o;
  o.argv = {bin};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto c = Spawn(o);
  if (!c.ok()) return {{}, Error::Wrap("scale-sim", c.error)};
  ScaleSimProcess sim{c.value, "", 0};
  ::close(sim.child.in);
  sim.child.in = -1;
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{sim.child.out, POLLIN, 0};
    // The 100 ms poll timeout lets the loop recheck the deadline while the child stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(sim.child.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream in(line);
  std::string kind, where;
  in >> kind >> where;
  if (kind == "pty") {
    sim.path = where;
  } else if (kind == "tcp") {
    in >> sim.port;
  }
  if (sim.path.empty() && sim.port == 0) {
    ::kill(sim.child.pid, SIGKILL);
    ::waitpid(sim.child.pid, nullptr, 0);
    ::close(sim.child.out);
    ::close(sim.child.err);
    return {{}, Error::New("scale-sim did not start: " + line)};
  }
  return {sim, Error()};
}

}  // namespace qv::proc
