#include "printer/netns_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include <fstream>

#include "tools/veth_linux.h"

namespace qv::printer::testing {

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
  const std::string dev = device_;
  // Addresses usable at once (no duplicate address detection) on both sides.
  std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0\n";
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"netns", "add", dev},
           {"netns", "exec", dev, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
           {"link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns", dev},
           {"addr", "add", "10.99.0.1/24", "dev", "qva"},
           {"addr", "add", "fd99::1/64", "dev", "qva", "nodad"},
           {"-n", dev, "addr", "add", "10.99.0.2/24", "dev", "qvb"},
           {"-n", dev, "addr", "add", "fd99::2/64", "dev", "qvb", "nodad"},
           {"-n", dev, "link", "set", "lo", "up"},
           {"-n", dev, "link", "set", "qvb", "up"},
           {"link", "set", "qva", "up"}}) {
    if (Error e = proc::Ip(args)) {
      why_ = e.message();
      return;
    }
  }
  ok_ = true;
  for (int i = 0; i < 200 && !proc::LinkRunning("qva"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NetnsPair::~NetnsPair() {
  if (!device_.empty()) {
    (void)proc::Ip({"netns", "delete", device_});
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
