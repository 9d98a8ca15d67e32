// The soak run: launches of the release host with a mix of commands against
// simulated devices (scales over TCP and a pseudo-terminal, a scripted
// camera and printer), one after another, counting crashes, hangs, replies
// that are not exactly one well-formed frame for the command sent, and
// descriptors left open in this program and in the simulators.
//
//   soak [launches]      (default 10000)
#include <dirent.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tools/fake_camera.h"
#include "tools/fake_printer.h"
#include "tools/jpeg_sample.h"
#include "tools/proc.h"
#include "tools/scale_sim_start.h"

namespace {

using qv::camera::testing::FakeCamera;
using qv::camera::testing::Request;
using Clock = std::chrono::steady_clock;

// Open descriptors of a process (Linux /proc; macOS has /dev/fd for itself only).
int OpenFds(const std::string& pid) {
  // Counts entries in /proc/<pid>/fd and gives -1 when that directory can't be opened. When pid is
  // this process, the directory's own descriptor is included, but the same happens before and
  // after the run, so it cancels out.
  DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  // Drops the "." and ".." entries.
  return n - 2;
}

qv::proc::ScaleSimProcess StartSim(std::vector<std::string> args) {
  // Every simulator gets "--lifetime 7200". Both are sent SIGTERM when the run finishes.
  args.insert(args.end(), {"--lifetime", "7200"});
  auto sim = qv::proc::StartScaleSim(QV_SIM_BIN, args);
  if (!sim.ok()) {
    std::printf("%s\n", sim.error.message().c_str());
    std::exit(1);
  }
  return sim.value;
}

}  // namespace

int main(int argc, char** argv) {
  const long launches = argc > 1 ? std::atol(argv[1]) : 10000;
  const auto tcp = StartSim({"--tcp", "0", "--profile", "csv", "--weights", "1234", "--interval", "10"});
  const auto serial = StartSim({"--pty", "--profile", "demand", "--weights", "1234"});
  FakeCamera peer;
  peer.KeepConnections(false);
  peer.Route("/snap.jpg", FakeCamera::Jpeg(qv::camera::testing::MakeJpeg({.width = 320, .height = 240})));
  peer.Route("/ipp/print", qv::printer::testing::AcceptPrintJob);
  // Fifteen is the byte length of the minimal PDF text being encoded.
  const std::string pdf = qv::base64::Encode(reinterpret_cast<const std::uint8_t*>("%PDF-1.4\n%%EOF\n"), 15);
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());

  // A reply's "command" field must equal `command`, and `must` has to appear somewhere in the
  // frame's text.
  struct Kind {
    std::string command, request;
    const char* must;  // text the reply must hold
  };
  // The last two kinds exercise errors. A lowercase "ipp" printer type must be rejected, and a
  // truncated request must get "Unknown Command" with an empty "command" field.
  const std::vector<Kind> kinds = {
      {"ping", R"({"command":"ping"})", R"("responseData":"pong")"},
      {"Version", R"({"command":"Version"})", R"("name":"com.kestrane.quorvane")"},
      {"GetPrinterTypes", R"({"command":"GetPrinterTypes"})", R"("types":["IPP","RAW","DIRECT"])"},
      {"GetPorts", R"({"command":"GetPorts","requestData":{"type":"SERIAL"}})", R"("responseData":)"},
      {"GetWeight", R"({"command":"GetWeight","requestData":{"type":"IP","hostname":"127.0.0.1","portNo":)" +
                        tcp.where() + R"(,"weightPosition":6,"weightLength":7,"processTimeout":5000}})",
       R"("weight":1234,)"},
      {"GetWeight", R"({"command":"GetWeight","requestData":{"type":"SERIAL","portName":")" + serial.where() +
                        R"(","demandString":"W","packetStartChar":2,"packetEndChar":13,"weightPosition":0,"weightLength":6,"processTimeout":5000}})",
       R"("weight":1234,)"},
      {"CaptureImage", R"({"command":"CaptureImage","requestData":{"url":"http://)" + at +
                           R"(/snap.jpg","name":"cam"}})",
       R"("imageData":")"},
      {"PrintDocument", R"({"command":"PrintDocument","requestData":{"config":{"type":"IPP","uri":")" + at +
                            R"("},"content":")" + pdf + R"(","name":"t","mimeType":"application/pdf"}})",
       R"("responseData":{})"},
      {"GetPrinters", R"({"command":"GetPrinters","requestData":{"type":"ipp"}})", "invalid printer type"},
      {"", R"({"command":)", R"("error":"Unknown Command")"},
  };

  const std::string self = std::to_string(::getpid());
  // Baselines are taken after the simulators and the scripted peer are up, so their setup
  // descriptors are not counted as leaks.
  const int fds_before = OpenFds(self), tcp_before = OpenFds(std::to_string(tcp.child.pid)),
            serial_before = OpenFds(std::to_string(serial.child.pid));
  long crashes = 0, hangs = 0, malformed = 0;
  const auto start = Clock::now();
  for (long i = 0; i < launches; ++i) {
    // Launches cycle through the ten kinds in order. For example, launch 23 uses kinds[3],
    // GetPorts.
    const Kind& k = kinds[static_cast<std::size_t>(i) % kinds.size()];
    qv::proc::Options o;
    o.argv = {QV_HOST_BIN};
    o.cwd = "/tmp";
    auto r = qv::proc::Run(o, qv::proc::Frame(k.request), std::chrono::seconds(20));
    // A launch that hits the 20 s limit counts only as a hang, never also as a crash.
    if (r.timed_out) {
      ++hangs;
    } else if (r.status != 0) {
      ++crashes;
    }
    const auto frames = qv::proc::SplitFrames(r.out);
    // The frame must be the only one, contain `must`, and parse with a matching "command". A parse
    // error or a missing "command" key throws, and that counts as malformed.
    bool good = frames.size() == 1 && frames[0].find(k.must) != std::string::npos;
    if (good) {
      try {
        good = nlohmann::json::parse(frames[0]).at("command") == k.command;
      } catch (const std::exception&) {
        good = false;
      }
    }
    if (!good) {
      ++malformed;
      // Only the first five bad replies are printed, each with the first 40 characters of its
      // request.
      if (malformed <= 5) std::printf("launch %ld (%s): %.300s\n", i, k.request.substr(0, 40).c_str(), r.out.c_str());
    }
    if ((i + 1) % 1000 == 0) std::printf("%ld launches\n", i + 1), std::fflush(stdout);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int fds_after = OpenFds(self), tcp_after = OpenFds(std::to_string(tcp.child.pid)),
            serial_after = OpenFds(std::to_string(serial.child.pid));
  // Sums the change in descriptor count of this program and both simulators.
  const int leaked = (fds_after - fds_before) + (tcp_after - tcp_before) + (serial_after - serial_before);
  std::printf("soak: %ld launches in %.0f s: %ld crashes, %ld hangs, %ld malformed replies, %d leaked "
              "descriptors (this program %d->%d, TCP scale %d->%d, serial scale %d->%d)\n",
              launches, seconds, crashes, hangs, malformed, leaked, fds_before, fds_after, tcp_before, tcp_after,
              serial_before, serial_after);
  ::kill(tcp.child.pid, SIGTERM);
  ::kill(serial.child.pid, SIGTERM);
  // Exits with 0 only when there were no crashes, hangs, malformed replies or leaked descriptors.
  return crashes + hangs + malformed + leaked == 0 ? 0 : 1;
}
