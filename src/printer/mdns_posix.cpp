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
#include "base/task.h"
#include "base/wait.h"
#include "printer/mdns.h"

namespace qv::printer::mdns {

namespace {

constexpr std::uint16_t kPort = 5353;
constexpr char kGroup4[] = "224.0.0.251";
constexpr char kGroup6[] = "ff02::fb";
// Larger than any datagram: a message is never cut.
constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::size_t kReaderStack = 1 << 20;
// Datagrams read from one socket before the loop looks around again.
constexpr int kBatch = 64;

struct Interface {
  std::string name;
  unsigned index = 0;
  std::vector<in_addr> v4;  // its IPv4 addresses
};

// The interfaces that are up and multicast-capable, in the system's order.
Result<std::vector<Interface>> MulticastInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, Error::FromErrno("getifaddrs", "", errno)};
  std::vector<Interface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, ::if_nametoindex(a->ifa_name), {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      it->v4.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    }
  }
  ::freeifaddrs(list);
  return {std::move(out), Error()};
}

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
  s.fd = ::socket(family, SOCK_DGRAM, 0);
  if (s.fd < 0) return Error::FromErrno(std::string(label) + ": socket", "", errno);
  (void)::fcntl(s.fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  Set(s.fd, SOL_SOCKET, SO_REUSEADDR, 1);
  Set(s.fd, SOL_SOCKET, SO_REUSEPORT, 1);
  int r;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    r = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    Set(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    a.sin6_addr = in6addr_any;
    r = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) return Error::FromErrno(std::string(label) + ": bind port 5353", "", errno);
  return Error();
}

std::string NameList(const std::vector<Interface>& ifs) {
  std::string out = "[";
  for (std::size_t i = 0; i < ifs.size(); ++i) out += (i ? " " : "") + ifs[i].name;
  return out + "]";
}

struct Sockets {
  Socket v4, v6;
  std::vector<Interface> ifs4, ifs6;  // the interfaces each has joined on
};

Error Open(Sockets& s) {
  auto ifs = MulticastInterfaces();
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
  if (s.ifs4.empty()) return Error::New("udp4: failed to join any of these interfaces: " + NameList(tried4));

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
    return Error::New("udp6: failed to join any of these interfaces: " + NameList(ifs.value));
  }
  return Error();
}

// One question to both groups on every joined interface. A send that fails
// (an interface gone, no route) is skipped: the others still ask. Returns
// whether every send was refused as macOS refuses a program the local network.
bool Ask(const Sockets& s, const std::string& query) {
  bool refused = true;
  auto send = [&](int fd, const void* to, socklen_t len) {
    if (::sendto(fd, query.data(), query.size(), 0, static_cast<const sockaddr*>(to), len) >= 0 ||
        !local_network::Refused(errno)) {
      refused = false;
    }
  };
  for (const auto& i : s.ifs4) {
    Set(s.v4.fd, IPPROTO_IP, IP_MULTICAST_IF, i.v4.front());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kGroup4, &to.sin_addr);
    send(s.v4.fd, &to, sizeof to);
  }
  for (const auto& i : s.ifs6) {
    Set<unsigned>(s.v6.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, i.index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kPort);
    to.sin6_scope_id = i.index;
    ::inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
    send(s.v6.fd, &to, sizeof to);
  }
  return refused;
}

std::uint16_t SourcePort(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
  if (from.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
  return 0;
}

// Reads answers from both sockets until `ctx` ends, handing over what they
// make deliverable.
void Receive(const Context& ctx, const Sockets& s, const dns::Name& service, Handoff<Entry>& out) {
  Tracker tracker(service);
  std::vector<char> buf(kReceiveBuffer);
  const int fds[] = {s.v4.fd, s.v6.fd};
  auto sweep = Clock::now() + kSweepInterval;
  while (!ctx.Done()) {
    auto ready = WaitAnyReadable(fds, sweep, ctx);
    if (!ready.ok()) {
      SleepUntil(Clock::now() + std::chrono::milliseconds(100), ctx);  // should not happen
      continue;
    }
    if (Clock::now() >= sweep) {
      tracker.Sweep(Clock::now());
      sweep = Clock::now() + kSweepInterval;
    }
    if (ready.value < 0) continue;
    // A bounded batch from each socket in turn: a flood on one neither
    // starves the other nor keeps the loop from seeing the context end or
    // the sweep come due.
    for (const int fd : fds) {
      for (int k = 0; k < kBatch && !ctx.Done(); ++k) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;  // drained (or a passing error: the next wait tells)
        // Responses come from port 5353; anything else is not multicast DNS.
        if (SourcePort(from) != kPort) continue;
        auto m = dns::Parse(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (!m.ok()) continue;
        for (auto& e : tracker.Evaluate(m.value, Clock::now())) {
          if (!out.Put(std::move(e), ctx)) return;
        }
      }
    }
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
