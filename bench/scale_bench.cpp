// Scale reading figures, through the release host and the scale simulator:
//  1. the time from the deciding packet leaving the simulator to the reply
//     frame arriving (serial over a pseudo-terminal, and TCP), median of runs;
//  2. the CPU time the host burns while a vanished serial device runs to a
//     5-second time limit, as a share of one core (target under 5%);
//  3. the same while a scale floods the host with data that never makes a
//     weight, over TCP and on a serial line (target under 10%).
//
//   scale_bench [runs]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/proc.h"
#include "tools/scale_sim_start.h"

#include "bench_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs one GetWeight and returns the time the whole reply frame arrived.
Clock::time_point ReplyArrival(const std::string& request, std::string& reply) {
  qv::proc::Options o;
  o.argv = {QV_HOST_BIN};
  o.cwd = "/tmp";
  auto child = qv::proc::Spawn(o).value;
  const std::string frame = qv::proc::Frame(request);
  if (::write(child.in, frame.data(), frame.size()) < 0) std::exit(1);
  std::string out;
  Clock::time_point arrived{};
  while (true) {
    pollfd p{child.out, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    const auto frames = qv::proc::SplitFrames(out);
    if (!frames.empty() && frames[0].rfind("<partial>", 0) != 0) {
      arrived = Clock::now();
      reply = frames[0];
      break;
    }
  }
  ::close(child.in);
  ::close(child.out);
  ::close(child.err);
  ::waitpid(child.pid, nullptr, 0);
  return arrived;
}

// The last packet the simulator sent at or before `t`.
Clock::time_point LastSentBefore(const std::string& file, Clock::time_point t) {
  std::ifstream in(file);
  long long idx, ns, best = 0;
  const long long limit = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  while (in >> idx >> ns) {
    if (ns <= limit) best = ns;
  }
  return Clock::time_point(std::chrono::nanoseconds(best));
}

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Latency(bool serial, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const std::string ts = "/tmp/qv-scale-bench-ts";
    std::remove(ts.c_str());
    std::vector<std::string> args = {"--profile", "csv", "--weights", "1234", "--interval", "20",
                                     "--timestamps", ts, "--lifetime", "30"};
    const std::vector<std::string> line =
        serial ? std::vector<std::string>{"--pty"} : std::vector<std::string>{"--tcp", "0"};
    args.insert(args.begin(), line.begin(), line.end());
    Sim sim(args);
    const std::string req =
        serial ? R"({"command":"GetWeight","requestData":{"type":"SERIAL","portName":")" +
                     sim.where +
                     R"(","packetStartChar":10,"weightPosition":6,"weightLength":7,"motionChar":"US"}})"
               : R"({"command":"GetWeight","requestData":{"type":"IP","hostname":"127.0.0.1","portNo":)" +
                     sim.where + R"(,"weightPosition":6,"weightLength":7,"motionChar":"US"}})";
    std::string reply;
    const auto arrived = ReplyArrival(req, reply);
    if (reply.find(R"("weight":1234)") == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
      std::exit(1);
    }
    const auto sent = LastSentBefore(ts, arrived);
    samples.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
  }
  return MedianMs(samples);
}

// Runs one command through the host and prints the CPU it used as a share of
// one core over the wall time, and the start of the reply.
void CpuShare(const char* what, int target_percent, const std::string& request) {
  ::usleep(100000);
  qv::proc::Options o;
  o.argv = {QV_HOST_BIN};
  o.cwd = "/tmp";
  const auto t0 = Clock::now();
  auto r = qv::proc::Run(o, qv::proc::Frame(request), std::chrono::seconds(30));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto frames = qv::proc::SplitFrames(r.out);
  std::printf("%s: %.3f s CPU in %.2f s, %.2f%% of one core (target: under %d%%)\n"
              "  reply (%zu bytes): %.200s\n",
              what, r.cpu_seconds, wall, 100.0 * r.cpu_seconds / wall, target_percent,
              frames.empty() ? 0 : frames[0].size(), frames.empty() ? "(none)" : frames[0].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::printf("deciding packet to reply frame, median of %d runs: serial %.2f ms, TCP %.2f ms "
              "(target: under 2 ms)\n",
              runs, Latency(true, runs), Latency(false, runs));

  Sim gone({"--pty", "--silent", "--then", "close", "--lifetime", "30"});
  CpuShare("vanished device to a 5 s time limit", 5,
           R"({"command":"GetWeight","requestData":{"type":"SERIAL","portName":")" + gone.where +
               R"(","processTimeout":5000}})");

  // Sent without pause: 4000-byte packets as fast as the simulator writes.
  const std::string flood(4000, 'A');
  Sim tcp({"--tcp", "0", "--packets", flood, "--interval", "0", "--lifetime", "60"});
  const std::string ip = R"({"type":"IP","hostname":"127.0.0.1","portNo":)" + tcp.where;
  CpuShare("TCP flood, weight field never reached, 5 s", 10,
           R"({"command":"GetWeight","requestData":)" + ip +
               R"(,"weightPosition":100000000,"processTimeout":5000}})");
  CpuShare("TCP flood, diagnostics capture, 5 s", 10,
           R"({"command":"GetDebugData","requestData":)" + ip + R"(,"processTimeout":5000}})");
  Sim line({"--pty", "--packets", "\\x02" + flood, "--interval", "0", "--lifetime", "60"});
  CpuShare("serial flood, packet never ends, 5 s", 10,
           R"({"command":"GetWeight","requestData":{"type":"SERIAL","portName":")" + line.where +
               R"(","packetStartChar":2,"packetEndChar":3,"processTimeout":5000}})");
  return 0;
}
