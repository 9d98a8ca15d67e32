#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "base/local_network.h"
#include "base/multicast.h"
#include "base/wait.h"

namespace qv::net {

namespace {

// Larger than any datagram: a message is never cut.
constexpr std::size_t kReceiveBuffer = 65536;
// Datagrams read from one socket before the loop looks around again.
constexpr int kBatch = 64;

template <class T>
bool Set(int fd, int level, int option, T value) {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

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

std::string NameList(const std::vector<Interface>& ifs) {
  std::string out = "[";
  for (std::size_t i = 0; i < ifs.size(); ++i) out += (i ? " " : "") + ifs[i].name;
  return out + "]";
}

Result<int> OpenUdp(int family, std::uint16_t port, bool share, const char* label) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return {-1, Error::FromErrno(std::string(label) + ": socket", "", errno)};
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (share) {
    Set(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    Set(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  }
  int r;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    Set(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    const int err = errno;
    io::CloseFd(fd);
    return {-1, Error::FromErrno(std::string(label) + ": bind port " + std::to_string(port), "", err)};
  }
  return {fd, Error()};
}

GroupSends SendToGroup4(int fd, const std::vector<Interface>& ifs, const char* group, std::uint16_t port,
                  std::string_view data) {
  GroupSends sends;
  for (const auto& i : ifs) {
    if (i.v4.empty()) continue;
    Set(fd, IPPROTO_IP, IP_MULTICAST_IF, i.v4.front());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, group, &to.sin_addr);
    ++sends.tried;
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
        local_network::Refused(errno)) {
      ++sends.refused;
    }
  }
  return sends;
}

GroupSends SendToGroup6(int fd, const std::vector<Interface>& ifs, const char* group, std::uint16_t port,
                  std::string_view data) {
  GroupSends sends;
  for (const auto& i : ifs) {
    Set<unsigned>(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, i.index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_scope_id = i.index;
    ::inet_pton(AF_INET6, group, &to.sin6_addr);
    ++sends.tried;
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
        local_network::Refused(errno)) {
      ++sends.refused;
    }
  }
  return sends;
}

std::uint16_t SourcePort(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
  if (from.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
  return 0;
}

bool ReceiveDatagrams(const Context& ctx, std::span<const int> fds, Clock::time_point until,
                      const std::function<bool(std::string_view, const sockaddr_storage&)>& on) {
  std::vector<char> buf(kReceiveBuffer);
  while (!ctx.Done() && Clock::now() < until) {
    auto ready = WaitAnyReadable(fds, until, ctx);
    if (!ready.ok()) {
      SleepUntil(std::min(until, Clock::now() + std::chrono::milliseconds(100)), ctx);  // should not happen
      continue;
    }
    if (ready.value < 0) continue;
    for (const int fd : fds) {
      for (int k = 0; k < kBatch && !ctx.Done(); ++k) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;  // drained (or a passing error: the next wait tells)
        if (!on(std::string_view(buf.data(), static_cast<std::size_t>(n)), from)) return false;
      }
    }
  }
  return true;
}

}  // namespace qv::net
