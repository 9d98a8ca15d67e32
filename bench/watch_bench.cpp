// Live weight watch figures, through the release host and the scale simulator
// (CAS stream protocol):
//  1. the time from a changed reading leaving the simulator to its WatchWeight
//     frame arriving, median and 95th percentile over N changes, on a
//     pseudo-terminal and over TCP (target: median under 5 ms). The weight
//     changes every 150 ms, slower than the host's 100 ms message gap, so
//     every change is sent as soon as it is read;
//  2. what a watch costs over time: a stream changing every 50 ms watched for
//     M minutes on both lines at once, the host's CPU time and resident
//     memory sampled every 10 s from /proc (Linux only); CPU seconds in the
//     first and the last minute, RSS at the start and the end.
//
//   watch_bench [changes] [minutes]      (defaults 100 and 2)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/proc.h"
#include "tools/scale_sim_start.h"

#include "bench_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Line(bool serial) {
  return serial ? std::vector<std::string>{"--pty"} : std::vector<std::string>{"--tcp", "0"};
}

std::string WatchRequest(bool serial, const std::string& where) {
  const std::string scale =
      serial ? R"({"type":"SERIAL","portName":")" + where + R"(","protocol":"cas"})"
             : R"({"type":"IP","hostname":"127.0.0.1","portNo":)" + where + R"(,"protocol":"cas"})";
  return R"({"command":"WatchWeight","requestData":)" + scale + "}";
}

struct Frame {
  Clock::time_point arrived;
  long weight;  // -1 when the frame carries none
  std::string body;
};

// The release host running one watch; its outputs are read as they come.
class Watch {
 public:
  explicit Watch(const std::string& request) {
    qv::proc::Options o;
    o.argv = {QV_HOST_BIN};
    o.cwd = "/tmp";
    auto c = qv::proc::Spawn(o);
    if (!c.ok()) {
      std::printf("cannot start the host: %s\n", c.error.message().c_str());
      std::exit(1);
    }
    child_ = c.value;
    const std::string frame = qv::proc::Frame(request);
    if (::write(child_.in, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::exit(1);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (child_.pid > 0) Stop();
  }
  pid_t pid() const { return child_.pid; }

  // Waits at most `ms` for output and appends the frames completed to `out`.
  // False once the host's standard output has ended.
  bool Poll(int ms, std::vector<Frame>& out) {
    pollfd p[2] = {{child_.out, POLLIN, 0}, {child_.err, POLLIN, 0}};
    if (::poll(p, err_open_ ? 2 : 1, ms) <= 0) return true;
    char buf[8192];
    if (err_open_ && (p[1].revents & (POLLIN | POLLHUP))) {
      if (::read(child_.err, buf, sizeof buf) <= 0) err_open_ = false;  // logs are not looked at
    }
    if (!(p[0].revents & (POLLIN | POLLHUP))) return true;
    const ssize_t n = ::read(child_.out, buf, sizeof buf);
    if (n <= 0) return false;
    const auto now = Clock::now();
    buf_.append(buf, static_cast<std::size_t>(n));
    while (buf_.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
      const std::size_t len = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::size_t>(b[3]) << 24;
      if (buf_.size() < 4 + len) break;
      Frame f{now, -1, buf_.substr(4, len)};
      const auto at = f.body.find(R"("weight":)");
      if (at != std::string::npos) f.weight = std::strtol(f.body.c_str() + at + 9, nullptr, 10);
      out.push_back(std::move(f));
      buf_.erase(0, 4 + len);
    }
    return true;
  }

  // Closes the host's standard input, which ends the watch, and waits (at
  // most 5 s) for it to exit. False when it had to be killed.
  bool Stop() {
    ::close(child_.in);
    const auto until = Clock::now() + std::chrono::seconds(5);
    std::vector<Frame> ignored;
    bool ended = false;
    while (Clock::now() < until) {
      if (!Poll(100, ignored)) {
        ended = true;
        break;
      }
    }
    if (!ended) ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
    ::close(child_.out);
    ::close(child_.err);
    child_.pid = -1;
    return ended;
  }

 private:
  qv::proc::Child child_;
  std::string buf_;
  bool err_open_ = true;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

// Readings alternate 1000, 2000, ...: the packet that carried a frame's
// weight is the last one of that weight sent before the frame arrived.
void Latency(bool serial, int changes) {
  const std::string ts = "/tmp/qv-watch-bench-ts-" + std::to_string(::getpid());
  std::remove(ts.c_str());
  std::vector<std::string> args = Line(serial);
  args.insert(args.end(), {"--profile", "cas", "--weights", "1000,2000", "--then", "repeat", "--interval",
                           "150", "--timestamps", ts, "--lifetime",
                           std::to_string(changes * 3 / 10 + 60)});
  std::vector<Frame> frames;
  bool clean;
  {
    Sim sim(args);
    Watch watch(WatchRequest(serial, sim.where));
    const auto until = Clock::now() + std::chrono::milliseconds(changes * 300 + 10000);
    while (static_cast<int>(frames.size()) < changes + 1 && Clock::now() < until) {
      if (!watch.Poll(200, frames)) break;
    }
    clean = watch.Stop();
  }
  std::vector<long long> sent;  // by packet index
  {
    std::ifstream in(ts);
    long long idx, ns;
    while (in >> idx >> ns) sent.push_back(ns);
  }
  std::remove(ts.c_str());
  // The first frame is the first reading; the changes follow it.
  std::vector<double> ms;
  long long last = -1, skipped = 0, unmatched = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    const long long arrived =
        std::chrono::duration_cast<std::chrono::nanoseconds>(f.arrived.time_since_epoch()).count();
    const int parity = f.weight == 1000 ? 0 : f.weight == 2000 ? 1 : -1;
    long long idx = -1;
    for (long long i = 0; i < static_cast<long long>(sent.size()) && sent[i] <= arrived; ++i) {
      if (i % 2 == parity) idx = i;
    }
    if (idx < 0) {
      ++unmatched;
      if (unmatched == 1) std::fprintf(stderr, "unmatched frame: %s\n", f.body.c_str());
      continue;
    }
    if (k > 0) {
      ms.push_back(static_cast<double>(arrived - sent[idx]) / 1e6);
      if (idx > last + 1) skipped += idx - last - 1;
    }
    last = idx;
  }
  std::printf("  %-6s %zu changes: median %.2f ms, 95th percentile %.2f ms, max %.2f ms "
              "(packets without a frame: %lld, frames not matched: %lld%s)\n",
              serial ? "serial" : "TCP", ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.95),
              ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end()), skipped, unmatched,
              clean ? "" : "; the host did not end with its input and was killed");
}

struct Sample {
  double cpu = -1;  // seconds, user + system
  long rss_kb = -1;
};

Sample Read(pid_t pid) {
  Sample s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  std::ifstream stat(dir + "stat");
  std::string line;
  if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15 (utime, stime)
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(dir + "status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

void Cost(int minutes) {
  if (Read(::getpid()).cpu < 0) {
    std::printf("cost over time: Linux only (reads /proc)\n");
    return;
  }
  struct Run {
    bool serial;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Watch> watch;
    std::vector<Frame> frames;
    std::vector<Sample> samples;          // every 10 s from the first frame
    std::vector<std::size_t> frames_at;   // frames received by each sample
    bool open = true;
  };
  std::vector<Run> runs;
  for (const bool serial : {true, false}) {
    std::vector<std::string> args = Line(serial);
    args.insert(args.end(), {"--profile", "cas", "--weights", "1000,2000", "--then", "repeat", "--interval",
                             "50", "--lifetime", std::to_string(minutes * 60 + 120)});
    Run r{serial, std::make_unique<Sim>(args), nullptr, {}, {}, {}};
    r.watch = std::make_unique<Watch>(WatchRequest(serial, r.sim->where));
    runs.push_back(std::move(r));
  }
  // Polls both hosts until `until`, keeping their outputs drained.
  const auto drain = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      for (Run& r : runs) {
        if (r.open) r.open = r.watch->Poll(static_cast<int>(std::clamp<long long>(left / 2, 0, 50)), r.frames);
      }
    }
  };
  const auto first = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < first &&
         std::any_of(runs.begin(), runs.end(), [](const Run& r) { return r.frames.empty(); })) {
    drain(Clock::now() + std::chrono::milliseconds(50));
  }
  const auto t0 = Clock::now();
  const int steps = minutes * 6;
  for (int i = 0; i <= steps; ++i) {
    drain(t0 + std::chrono::seconds(10 * i));
    for (Run& r : runs) {
      r.samples.push_back(Read(r.watch->pid()));
      r.frames_at.push_back(r.frames.size());
    }
  }
  std::printf("a watch of a reading changing every 50 ms, %d minute%s, host sampled every 10 s:\n", minutes,
              minutes == 1 ? "" : "s");
  for (Run& r : runs) {
    const auto& s = r.samples;
    const std::size_t n = s.size() - 1;
    const double first_min = s[std::min<std::size_t>(6, n)].cpu - s[0].cpu;
    const double last_min = s[n].cpu - s[n >= 6 ? n - 6 : 0].cpu;
    long peak = 0;
    for (const Sample& x : s) peak = std::max(peak, x.rss_kb);
    const bool ended = r.open;
    const bool clean = r.watch->Stop();
    std::printf("  %-6s CPU %.2f s in the first minute, %.2f s in the last (%.2f%% of one core; "
                "an hour at that rate %.1f s); frames %zu in the first minute, %zu in the last; "
                "RSS %ld KB at the start, %ld KB at the end (peak %ld KB)%s\n",
                r.serial ? "serial" : "TCP", first_min, last_min, 100.0 * last_min / 60.0, last_min * 60.0,
                r.frames_at[std::min<std::size_t>(6, n)] - r.frames_at[0],
                r.frames_at[n] - r.frames_at[n >= 6 ? n - 6 : 0], s[0].rss_kb, s[n].rss_kb, peak,
                !ended ? "; the host ended early" : clean ? "" : "; the host did not end with its input");
    std::printf("         each minute, CPU s/frames/RSS KB:");
    for (std::size_t i = 6; i <= n; i += 6) {
      std::printf(" %.2f/%zu/%ld", s[i].cpu - s[i - 6].cpu, r.frames_at[i] - r.frames_at[i - 6], s[i].rss_kb);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 2;
  std::printf("changed reading leaving the simulator to its WatchWeight frame (target: median under 5 ms):\n");
  Latency(true, changes);
  Latency(false, changes);
  Cost(minutes);
  return 0;
}
