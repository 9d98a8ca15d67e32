// quorvane-send: starts the host, sends it one command and prints every reply
// frame as one JSON line, then the host's exit status.
//
//   quorvane-send [--host PATH] [--timeout SECONDS] JSON
//   quorvane-send [--host PATH] [--timeout SECONDS] -f FILE
//
// --hold SECONDS keeps the host's standard input open that long after the
// command (as a page holding a port does), for commands that go on sending,
// such as WatchWeight.
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/io.h"
#include "tools/proc.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: quorvane-send [--host PATH] [--timeout SECONDS] [--hold SECONDS] (JSON | -f FILE)\n"
               "Starts the host, sends one framed command and prints each reply frame\n"
               "as one line, then \"exit status: N\".\n");
  return 2;
}

// The host beside this program, when no path is given.
std::string DefaultHost(const char* argv0) {
  char buf[PATH_MAX];
  std::string self = ::realpath(argv0, buf) ? buf : argv0;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/quorvane";
}

}  // namespace

int main(int argc, char** argv) {
  // A host that exits before reading all of the request must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  std::string host, body;
  long timeout_s = 120;
  long hold_s = 0;
  bool have_body = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout_s = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--hold" && i + 1 < argc) {
      hold_s = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "-f" && i + 1 < argc) {
      const int fd = ::open(argv[++i], O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::perror(argv[i]);
        return 2;
      }
      auto r = qv::io::ReadAll(fd);
      ::close(fd);
      body = r.value;
      have_body = true;
    } else if (!have_body && (a.empty() || a[0] != '-')) {
      body = a;
      have_body = true;
    } else {
      return Usage();
    }
  }
  if (!have_body) return Usage();
  if (host.empty()) host = DefaultHost(argv[0]);

  qv::proc::Options opts;
  opts.argv = {host};
  qv::proc::Outcome res;
  if (hold_s > 0) {
    auto child = qv::proc::Spawn(opts);
    if (!child.ok()) {
      std::fprintf(stderr, "%s\n", child.error.message().c_str());
      return 2;
    }
    const std::string frame = qv::proc::Frame(body);
    if (qv::Error e = qv::io::WriteAll(child.value.in, frame)) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(hold_s));
    res = qv::proc::Communicate(child.value, "", true, std::chrono::seconds(timeout_s));
  } else {
    res = qv::proc::Run(opts, qv::proc::Frame(body), std::chrono::seconds(timeout_s));
  }
  for (const auto& f : qv::proc::SplitFrames(res.out)) std::printf("%s\n", f.c_str());
  if (!res.err.empty()) std::fprintf(stderr, "%s", res.err.c_str());
  if (res.timed_out) std::printf("timed out after %ld s\n", timeout_s);
  std::printf("exit status: %d\n", res.status);
  return res.status == 0 ? 0 : 1;
}
