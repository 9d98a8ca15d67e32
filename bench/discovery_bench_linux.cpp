// The time from a printer's answer leaving the responder to its per-printer
// message arriving on the release host's standard output (target: under
// 50 ms), over several launches of "GetPrinters". Runs in a network
// namespace of its own (needs root), with a veth pair for multicast and a
// scripted responder on it.
//
//   discovery_bench [runs]      (default 20)
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fake_responder.h"
#include "tools/proc.h"
#include "tools/veth_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  // Moves this process into a fresh network namespace, which each host spawned below also runs in,
  // so the veth pair and multicast traffic are isolated from the machine's own network. Without
  // the privilege to do so, the benchmark stops with status 1.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("discovery_bench needs root (a network namespace of its own)\n");
    return 1;
  }
  // The returned qv::Error tests true on failure. Its message is printed and the run ends before
  // any responder starts.
  if (qv::Error e = qv::proc::VethPairHere("qva", "qvb", "10.97.0")) {
    std::printf("%s\n", e.message().c_str());
    return 1;
  }

  qv::printer::testing::FakeResponder responder("qvb");
  responder.OnQuestion({{qv::printer::testing::Announcement("Office Printer", "office.local", 631,
                                                            {"rp=ipp/print", "pdl=application/pdf"}, "10.97.0.2")}});
  const std::string request = qv::proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"IPP","timeout":1}})");
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // The start time is taken before the spawn, so responder answer times from earlier launches
    // fall before it and are not matched to this run.
    auto child = qv::proc::Spawn({.argv = {QV_HOST_BIN}, .cwd = "/tmp"});
    if (!child.ok()) return 1;
    (void)!::write(child.value.in, request.data(), request.size());
    std::string out;
    Clock::time_point arrived{};
    // Polls in 100 ms steps for up to 5 s. It stops on end of output or when the first frame is
    // complete, without parsing its JSON.
    while (Clock::now() - start < std::chrono::seconds(5)) {
      pollfd p{child.value.out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(child.value.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() >= 4) {
        // Frames begin with a 4-byte little-endian length. For example, bytes 10 00 00 00 give len
        // 16, so arrival is recorded once 20 bytes have been read.
        const std::uint32_t len = static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8 |
                                  static_cast<unsigned char>(out[2]) << 16 | static_cast<unsigned>(static_cast<unsigned char>(out[3])) << 24;
        if (out.size() >= 4 + len) {
          arrived = Clock::now();
          break;
        }
      }
    }
    (void)qv::proc::Communicate(child.value, "", true, std::chrono::seconds(5));
    Clock::time_point answered{};
    // The answer for this run is the first entry in Answered() that is not earlier than this
    // launch's start.
    for (auto t : responder.Answered()) {
      if (t >= start) {
        answered = t;
        break;
      }
    }
    // A default time_point means that value was never set. The whole benchmark fails rather than
    // skipping the run.
    if (arrived == Clock::time_point{} || answered == Clock::time_point{}) {
      std::printf("run %d: no printer message\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(arrived - answered).count());
  }
  // After sorting, the middle element is the median (the upper one for an even count) and the last
  // is the maximum.
  std::sort(ms.begin(), ms.end());
  std::printf("answer to per-printer message over %d launches: median %.2f ms, max %.2f ms (target < 50 ms)\n",
              runs, ms[ms.size() / 2], ms.back());
  // Exit status 2 marks a worst run of 50 ms or more.
  return ms.back() < 50 ? 0 : 2;
}
