/*
 * Drives the `ip` tool through the process runner to build a veth pair, then polls the interface
 * list until both ends report running. Ip turns a nonzero exit into an error that carries the
 * command line and its output.
 */
#include "tools/veth_linux.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <thread>

#include "tools/proc.h"

namespace qv::proc {

bool LinkRunning(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs lists a link once per address, so the running flag is ORed over every matching
    // entry.
    up = up || (a->ifa_name && name == a->ifa_name && (a->ifa_flags & IFF_RUNNING));
  }
  ::freeifaddrs(list);
  return up;
}

Error Ip(const std::vector<std::string>& args) {
  Options o;
  o.argv = {"/usr/bin/env", "ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = Run(o, "", std::chrono::seconds(10));
  if (r.status == 0) return Error();
  std::string cmd = "ip";
  for (const auto& a : args) cmd += " " + a;
  return Error::New(cmd + ": " + r.err + r.out);
}

Error VethPairHere(const std::string& a, const std::string& b, const std::string& net) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", a, "type", "veth", "peer", "name", b},
        {"addr", "add", net + ".1/24", "dev", a}, {"addr", "add", net + ".2/24", "dev", b},
        {"link", "set", a, "up"}, {"link", "set", b, "up"}}) {
    // The steps run in order and stop at the first failure, since addresses and state need the
    // link created first.
    if (Error e = Ip(args)) return e;
  }
  // Up to 200 checks 10 ms apart, about 2 s; the function returns success even if the wait runs
  // out.
  for (int i = 0; i < 200 && !(LinkRunning(a) && LinkRunning(b)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error();
}

}  // namespace qv::proc
