// The scale simulator for the length of a benchmark: started with the given
// arguments (the benchmark ends when it cannot start), killed at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/proc.h"
#include "tools/scale_sim_start.h"

struct Sim {
  qv::proc::Child child;
  std::string where;  // pty path or tcp port
  explicit Sim(std::vector<std::string> args) {
    auto sim = qv::proc::StartScaleSim(QV_SIM_BIN, args);
    if (!sim.ok()) {
      std::printf("%s\n", sim.error.message().c_str());
      std::exit(1);
    }
    child = sim.value.child;
    where = sim.value.where();
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  ~Sim() {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.out);
    ::close(child.err);
  }
};
