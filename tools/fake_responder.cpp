#include "tools/fake_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "printer/dns.h"

namespace qv::printer::testing {

namespace {

std::string U16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v >> 16)) + U16(static_cast<std::uint16_t>(v));
}

template <class T>
void Set(int fd, int level, int option, T value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
    throw std::runtime_error("setsockopt: " + std::to_string(errno));
  }
}

int Bound(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Set(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  Set(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  int r;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    Set(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) throw std::runtime_error("bind: " + std::to_string(errno));
  return fd;
}

}  // namespace

std::string Wire(const std::string& dotted) {
  std::string out, label;
  for (std::size_t i = 0; i <= dotted.size(); ++i) {
    if (i < dotted.size() && dotted[i] == '\\' && i + 1 < dotted.size() && dotted[i + 1] == '.') {
      label += '.';
      ++i;
    } else if (i == dotted.size() || dotted[i] == '.') {
      if (!label.empty()) out += static_cast<char>(label.size()) + label;
      label.clear();
    } else {
      label += dotted[i];
    }
  }
  return out + std::string(1, '\0');
}

Rr Ptr(const std::string& instance, std::uint32_t ttl, const std::string& service) {
  return {service, dns::kTypePTR, ttl, Wire(instance + "." + service), dns::kClassIN};
}
Rr Srv(const std::string& instance, const std::string& host, std::uint16_t port, std::uint32_t ttl,
       const std::string& service) {
  return {instance + "." + service, dns::kTypeSRV, ttl, U16(0) + U16(0) + U16(port) + Wire(host)};
}
Rr Txt(const std::string& instance, const std::vector<std::string>& strings, const std::string& service) {
  std::string data;
  for (const auto& s : strings) data += static_cast<char>(s.size()) + s;
  return {instance + "." + service, dns::kTypeTXT, 4500, data};
}
Rr A(const std::string& host, const std::string& address) {
  std::string data(4, '\0');
  ::inet_pton(AF_INET, address.c_str(), data.data());
  return {host, dns::kTypeA, 120, data};
}
Rr Aaaa(const std::string& host, const std::string& address) {
  std::string data(16, '\0');
  ::inet_pton(AF_INET6, address.c_str(), data.data());
  return {host, dns::kTypeAAAA, 120, data};
}

std::string DnsResponse(const std::vector<Rr>& records, std::uint16_t id) {
  std::string out = U16(id) + U16(0x8400) + U16(0) + U16(static_cast<std::uint16_t>(records.size())) +
                    U16(0) + U16(0);
  for (const auto& r : records) {
    out += Wire(r.name) + U16(r.type) + U16(r.rrclass) + U32(r.ttl) +
           U16(static_cast<std::uint16_t>(r.rdata.size())) + r.rdata;
  }
  return out;
}

std::string Announcement(const std::string& instance, const std::string& host, std::uint16_t port,
                         const std::vector<std::string>& txt, const std::string& v4,
                         const std::string& service) {
  std::vector<Rr> rrs{Ptr(instance, 4500, service), Srv(instance, host, port, 120, service)};
  if (!txt.empty()) rrs.push_back(Txt(instance, txt, service));
  rrs.push_back(A(host, v4));
  return DnsResponse(rrs);
}

FakeResponder::FakeResponder(const std::string& ifname, std::string service) : service_(std::move(service)) {
  index_ = ::if_nametoindex(ifname.c_str());
  if (index_ == 0) throw std::runtime_error("no interface " + ifname);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && ifname == a->ifa_name) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        v4addr_ = text;
      }
    }
    ::freeifaddrs(list);
  }
  v4_ = Bound(AF_INET, 5353);
  v6_ = Bound(AF_INET6, 5353);
  other_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::fcntl(other_, F_SETFD, FD_CLOEXEC);
  ip_mreq m4{};
  ::inet_pton(AF_INET, "224.0.0.251", &m4.imr_multiaddr);
  ::inet_pton(AF_INET, v4addr_.c_str(), &m4.imr_interface);
  Set(v4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, m4);
  Set(v4_, IPPROTO_IP, IP_MULTICAST_IF, m4.imr_interface);
  Set<unsigned char>(v4_, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  ipv6_mreq m6{};
  ::inet_pton(AF_INET6, "ff02::fb", &m6.ipv6mr_multiaddr);
  m6.ipv6mr_interface = index_;
  Set(v6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, m6);
  Set(v6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, index_);
  Set(v6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
  thread_ = std::thread([this] { Loop(); });
}

FakeResponder::~FakeResponder() {
  stop_ = true;
  thread_.join();
  ::close(v4_);
  ::close(v6_);
  ::close(other_);
}

void FakeResponder::OnQuestion(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
}

std::vector<std::chrono::steady_clock::time_point> FakeResponder::Questions(bool v6) {
  std::lock_guard lock(mu_);
  return v6 ? q6_ : q4_;
}

std::vector<std::chrono::steady_clock::time_point> FakeResponder::Answered() {
  std::lock_guard lock(mu_);
  return answered_;
}

void FakeResponder::Send(const Answer& a) { SendTo(a, nullptr); }

void FakeResponder::SendTo(const Answer& a, const sockaddr_storage* asker) {
  const auto& p = a.packet;
  switch (a.way) {
    case Way::kMulticast4: {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      (void)::sendto(v4_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      break;
    }
    case Way::kMulticast6: {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(5353);
      to.sin6_scope_id = index_;
      ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      (void)::sendto(v6_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      break;
    }
    case Way::kUnicast:
    case Way::kUnicastFromOtherPort: {
      if (!asker || asker->ss_family != AF_INET) break;  // answered over IPv4 only
      const int fd = a.way == Way::kUnicast ? v4_ : other_;
      (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(asker), sizeof(sockaddr_in));
      break;
    }
  }
}

void FakeResponder::Loop() {
  std::string buf(65536, '\0');
  while (!stop_) {
    pollfd fds[] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
    if (::poll(fds, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto m = dns::Parse(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!m.ok() || m.value.isResponse()) continue;
      bool asked = false;
      for (const auto& q : m.value.questions) {
        asked = asked || (q.type == dns::kTypePTR && dns::Presentation(q.name) == service_);
      }
      if (!asked) continue;
      std::vector<Answer> answers;
      {
        std::lock_guard lock(mu_);
        (i == 0 ? q4_ : q6_).push_back(std::chrono::steady_clock::now());
        answers = answers_;
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& a : answers) SendTo(a, &from);
      std::lock_guard lock(mu_);
      answered_.push_back(now);
    }
  }
}

}  // namespace qv::printer::testing
