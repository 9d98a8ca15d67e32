// mdns-announce: announces one IPP printer by multicast DNS on one network
// interface, answering every question for "_ipp._tcp.local" with its PTR,
// SRV, TXT and A records, until stopped (Ctrl-C or a TERM signal). Lets the
// printer search find a simulated printer where no system daemon announces
// it (scripts/peers).
//
//   mdns-announce --interface IF --name NAME --host HOST --port PORT
//                 [--address IPV4] [--txt STRING]...
//
// HOST is the name the SRV record gives (the search reports it as the
// printer's uri), IPV4 its A record (default 127.0.0.1).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/fake_responder.h"

namespace {

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "mdns-announce: %s\n"
               "usage: mdns-announce --interface IF --name NAME --host HOST --port PORT [--address IPV4] "
               "[--txt STRING]...\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ifname, name, host, address = "127.0.0.1";
  int port = 0;
  std::vector<std::string> txt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") Usage("announces one IPP printer until stopped");
    if (i + 1 >= argc) Usage("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--interface") ifname = v;
    else if (a == "--name") name = v;
    else if (a == "--host") host = v;
    else if (a == "--address") address = v;
    else if (a == "--txt") txt.push_back(v);
    else if (a == "--port") port = std::atoi(v.c_str());
    else Usage("unknown option " + a);
  }
  if (ifname.empty() || name.empty() || host.empty() || port <= 0 || port > 65535) {
    Usage("--interface, --name, --host and --port (1-65535) are needed");
  }
  // The signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    using qv::printer::testing::Announcement;
    qv::printer::testing::FakeResponder responder(ifname);
    const std::string packet = Announcement(name, host, static_cast<std::uint16_t>(port), txt, address);
    responder.OnQuestion({{packet}});
    responder.Send({packet});  // unasked, once, as a printer does when it starts
    std::printf("announcing \"%s\" at %s:%d on %s\n", name.c_str(), host.c_str(), port, ifname.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mdns-announce: %s\n", e.what());
    return 1;
  }
  return 0;
}
