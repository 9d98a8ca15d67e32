// Shared by the searches that ask a local network by multicast (printers by
// multicast DNS, cameras by WS-Discovery): the interfaces to ask on, UDP
// sockets of both families, sending one message to a group on every
// interface, and a receive loop bounded in time and in work per round.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::net {

struct Interface {
  std::string name;
  unsigned index = 0;
  std::vector<in_addr> v4;  // its IPv4 addresses
};

// The interfaces that are up and multicast-capable, in the system's order.
Result<std::vector<Interface>> MulticastInterfaces();

// "[eth0 wlan0]", for errors.
std::string NameList(const std::vector<Interface>& ifs);

// A UDP socket of `family` (close-on-exec, non-blocking) bound to `port` of
// every address (0: a port of the system's choice); `share` lets others bind
// the same port. IPv6 sockets take IPv6 only. The descriptor, or an error
// prefixed with `label`.
Result<int> OpenUdp(int family, std::uint16_t port, bool share, const char* label);

// What the sends to a group came to: how many were tried, and how many of
// them macOS refused as it refuses a program the local network (see
// local_network.h).
struct GroupSends {
  int tried = 0;
  int refused = 0;
  GroupSends& operator+=(const GroupSends& o) {
    tried += o.tried;
    refused += o.refused;
    return *this;
  }
  // Something was tried, and all of it was refused.
  bool AllRefused() const { return tried > 0 && refused == tried; }
};

// Sends `data` to `group`:`port` through each interface in turn (IPv4: the
// interface's first address; IPv6: its index). A send that fails is
// skipped: the other interfaces still get it.
GroupSends SendToGroup4(int fd, const std::vector<Interface>& ifs, const char* group, std::uint16_t port,
                        std::string_view data);
GroupSends SendToGroup6(int fd, const std::vector<Interface>& ifs, const char* group, std::uint16_t port,
                        std::string_view data);

// The source port of a datagram's sender.
std::uint16_t SourcePort(const sockaddr_storage& from);

// Reads datagrams from `fds` until `ctx` ends or `until` passes, calling
// `on` for each; a bounded batch from each socket in turn, so that a flood
// on one neither starves the others nor keeps the loop from its time. Stops
// early when `on` returns false (and then returns false).
bool ReceiveDatagrams(const Context& ctx, std::span<const int> fds, Clock::time_point until,
                      const std::function<bool(std::string_view data, const sockaddr_storage& from)>& on);

}  // namespace qv::net
