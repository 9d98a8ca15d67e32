#include "printer/netns_linux.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "tools/proc.h"

namespace qv::printer::testing {

namespace {

bool Ip(const std::vector<std::string>& args, std::string& why) {
  proc::Options o;
  o.argv = {"/usr/bin/env"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = proc::Run(o, "", std::chrono::seconds(10));
  if (r.status != 0) why = args[0] + " " + args[1] + " " + args[2] + ": " + r.err + r.out;
  return r.status == 0;
}

bool Running(const char* name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    up = up || (a->ifa_name && std::string(a->ifa_name) == name && (a->ifa_flags & IFF_RUNNING));
  }
  ::freeifaddrs(list);
  return up;
}

}  // namespace

NetnsPair::NetnsPair(bool link) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
    why_ = "cannot make a network namespace (needs root)";
    return;
  }
  if (!link) {
    ok_ = true;
    return;
  }
  device_ = "qv-dev-" + std::to_string(::getpid());
  std::string why;
  const std::string dev = device_;
  ok_ = Ip({"ip", "netns", "add", dev}, why) &&
        Ip({"ip", "netns", "exec", dev, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"}, why) &&
        Ip({"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"}, why) &&
        Ip({"ip", "link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns", dev}, why) &&
        Ip({"ip", "addr", "add", "10.99.0.1/24", "dev", "qva"}, why) &&
        Ip({"ip", "addr", "add", "fd99::1/64", "dev", "qva", "nodad"}, why) &&
        Ip({"ip", "-n", dev, "addr", "add", "10.99.0.2/24", "dev", "qvb"}, why) &&
        Ip({"ip", "-n", dev, "addr", "add", "fd99::2/64", "dev", "qvb", "nodad"}, why) &&
        Ip({"ip", "-n", dev, "link", "set", "lo", "up"}, why) &&
        Ip({"ip", "-n", dev, "link", "set", "qvb", "up"}, why) &&
        Ip({"ip", "link", "set", "qva", "up"}, why);
  why_ = why;
  for (int i = 0; ok_ && i < 200 && !Running("qva"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NetnsPair::~NetnsPair() {
  if (!device_.empty()) {
    std::string why;
    (void)Ip({"ip", "netns", "delete", device_}, why);
  }
  if (home_ >= 0) {
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
}

void NetnsPair::InDevice(const std::function<void()>& fn) const {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + device_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) fn();
    if (fd >= 0) ::close(fd);
  });
  t.join();
}

}  // namespace qv::printer::testing
