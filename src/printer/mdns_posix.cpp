// The browse's sockets: one IPv4 and one IPv6 socket on port 5353, shared
// with any responder of the system, joined to the multicast DNS group on
// every interface that is up and multicast-capable.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "base/io.h"
#include "base/local_network.h"
#include "base/multicast.h"
#include "base/task.h"
#include "base/wait.h"
#include "printer/mdns.h"

namespace qv::printer::mdns {

namespace {

constexpr std::uint16_t kPort = 5353;
constexpr char kGroup4[] = "224.0.0.251";
constexpr char kGroup6[] = "ff02::fb";
constexpr std::size_t kReaderStack = 1 << 20;

using net::Interface;

class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { io::CloseFd(fd); }
  int fd = -1;
};

template <class T>
bool Set(int fd, int level, int option, T value) {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// A UDP socket bound to port 5353 of every address, sharing the port.
Error OpenSocket(Socket& s, int family, const char* label) {
  auto fd = net::OpenUdp(family, kPort, true, label);
  if (!fd.ok()) return fd.error;
  s.fd = fd.value;
  return Error();
}

struct Sockets {
  Socket v4, v6;
  std::vector<Interface> ifs4, ifs6;  // the interfaces each has joined on
};

Error Open(Sockets& s) {
  auto ifs = net::MulticastInterfaces();
  if (!ifs.ok()) return ifs.error;
  in_addr group4{};
  in6_addr group6{};
  ::inet_pton(AF_INET, kGroup4, &group4);
  ::inet_pton(AF_INET6, kGroup6, &group6);

  if (Error e = OpenSocket(s.v4, AF_INET, "udp4")) return e;
  // IPv4 multicast options take one byte on some systems and accept it on all.
  Set<unsigned char>(s.v4.fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  Set<unsigned char>(s.v4.fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  std::vector<Interface> tried4;
  for (const auto& i : ifs.value) {
    if (i.v4.empty()) continue;
    tried4.push_back(i);
    bool joined = false;
    for (const auto& addr : i.v4) {
      ip_mreq m{};
      m.imr_multiaddr = group4;
      m.imr_interface = addr;
      if (Set(s.v4.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, m) || errno == EADDRINUSE) {
        joined = true;
        break;
      }
    }
    if (joined) s.ifs4.push_back(i);
  }
  if (s.ifs4.empty()) return Error::New("udp4: failed to join any of these interfaces: " + net::NameList(tried4));

  if (Error e = OpenSocket(s.v6, AF_INET6, "udp6")) return e;
  Set<int>(s.v6.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
  Set<unsigned>(s.v6.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  for (const auto& i : ifs.value) {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = group6;
    m.ipv6mr_interface = i.index;
    if (Set(s.v6.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, m) || errno == EADDRINUSE) s.ifs6.push_back(i);
  }
  if (s.ifs6.empty()) {
    return Error::New("udp6: failed to join any of these interfaces: " + net::NameList(ifs.value));
  }
  return Error();
}

// One question to both groups on every joined interface. A send that fails
// (an interface gone, no route) is skipped: the others still ask. Returns
// whether every send was refused as macOS refuses a program the local network.
bool Ask(const Sockets& s, const std::string& query) {
  net::GroupSends sends = net::SendToGroup4(s.v4.fd, s.ifs4, kGroup4, kPort, query);
  sends += net::SendToGroup6(s.v6.fd, s.ifs6, kGroup6, kPort, query);
  return sends.refused == sends.tried;
}

// Reads answers from both sockets until `ctx` ends, handing over what they
// make deliverable.
void Receive(const Context& ctx, const Sockets& s, const dns::Name& service, Handoff<Entry>& out) {
  Tracker tracker(service);
  const int fds[] = {s.v4.fd, s.v6.fd};
  while (!ctx.Done()) {
    const bool going = net::ReceiveDatagrams(
        ctx, fds, Clock::now() + kSweepInterval, [&](std::string_view data, const sockaddr_storage& from) {
          // Responses come from port 5353; anything else is not multicast DNS.
          if (net::SourcePort(from) != kPort) return true;
          auto m = dns::Parse(data);
          if (!m.ok()) return true;
          for (auto& e : tracker.Evaluate(m.value, Clock::now())) {
            if (!out.Put(std::move(e), ctx)) return false;
          }
          return true;
        });
    if (!going) return;
    tracker.Sweep(Clock::now());
  }
}

}  // namespace

Error Browse(const Context& ctx, std::string_view service, std::string_view domain, Handoff<Entry>& out) {
  struct CloseOnExit {
    Handoff<Entry>& out;
    ~CloseOnExit() { out.Close(); }
  } closer{out};

  auto s = std::make_shared<Sockets>();
  if (Error e = Open(*s)) return e;
  const dns::Name name = dns::Labels(std::string(service) + "." + std::string(domain));

  // The reader ends with the browse; `finished` tells when it has let go of
  // the sockets and the queue.
  const Context finished = Context::WithCancel(Context::Background());
  if (Error e = StartTask(
          [ctx, s, name, &out, finished] {
            Receive(ctx, *s, name, out);
            finished.Cancel();
          },
          kReaderStack)) {
    return Error::Wrap("mdns: start reader", e);
  }

  const std::string query = dns::Query(name, dns::kTypePTR);
  QuestionSchedule schedule{std::random_device{}()};
  auto next = Clock::now() + schedule.Next();
  // The first question goes out even when the search has no time at all.
  // The questions repeat, so a refused send is tried again with the next;
  // a search none of whose questions could be sent fails.
  bool everyRefused = true;
  for (;;) {
    if (!Ask(*s, query)) everyRefused = false;
    next += schedule.Next();
    SleepUntil(next, ctx);
    if (ctx.Done()) break;
  }
  finished.Wait();
  if (everyRefused) {
    return Error::New("mdns: send query: " + local_network::Explain(ErrnoText(EHOSTUNREACH)));
  }
  return Error();
}

}  // namespace qv::printer::mdns
