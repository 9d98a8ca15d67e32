#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/signals.h"
#include "base/tcp.h"
#include "base/wait.h"

namespace qv {

namespace {

// Splits "host:port" the way addresses are written: IPv6 hosts in brackets.
Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto bad = [&](const char* why) {
    return Error::New("address " + address + ": " + why);
  };
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string::npos) return bad("unexpected bracket in address");
  return Error();
}

// Connects one socket, waiting in slices so that `ctx` can end the wait.
Error ConnectOne(const addrinfo* ai, int& out, const Context& ctx) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) return Error::FromErrno("socket", "", errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return Error::FromErrno("connect", "", err);
    }
    auto ready = WaitFd(fd, Want::kWrite, Clock::time_point::max(), ctx);
    if (!ready.ok() || !ready.value) {
      ::close(fd);
      return ready.ok() ? ctx.Cause() : Error::Wrap("connect", ready.error);
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return Error::FromErrno("connect", "", soerr);
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = fd;
  return Error();
}

}  // namespace

Result<TcpConn> Dial(const std::string& address, const Context& ctx) {
  // A peer that has gone must give a write error, not end the process.
  static std::once_flag once;
  std::call_once(once, signals::IgnoreBrokenPipe);
  std::string host, port;
  if (Error e = SplitHostPort(address, host, port)) return {{}, Error::Wrap("dial tcp", e)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(gai);
    return {{}, Error::New("dial tcp: lookup " + host + ": " + why)};
  }
  Error last;
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    last = ConnectOne(ai, fd, ctx);
    if (ctx.Done()) break;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return {{}, Error::Wrap("dial tcp " + address, last)};
  return {TcpConn{fd, address, Clock::time_point::max()}, Error()};
}

Error TcpWrite(TcpConn& c, std::string_view data, const Context& ctx) {
  while (!data.empty()) {
    const ssize_t w = ::write(c.fd, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return Error::FromErrno("write tcp " + c.address, "", errno);
    }
    auto ready = WaitFd(c.fd, Want::kWrite, Clock::time_point::max(), ctx);
    if (!ready.ok()) return Error::Wrap("write tcp " + c.address, ready.error);
    if (!ready.value) return ctx.Cause();
  }
  return Error();
}

void SetReadDeadline(TcpConn& c, Clock::time_point deadline) { c.deadline = deadline; }

Result<std::size_t> TcpRead(TcpConn& c, char* buf, std::size_t n, const Context& ctx) {
  for (;;) {
    if (Clock::now() >= c.deadline) {
      return {0, Error::New("read tcp " + c.address + ": i/o timeout", ErrorKind::kTimeout)};
    }
    auto ready = WaitFd(c.fd, Want::kRead, c.deadline, ctx);
    if (!ready.ok()) return {0, Error::Wrap("read tcp " + c.address, ready.error)};
    if (!ready.value) {
      if (ctx.Done()) return {0, ctx.Cause()};
      continue;  // the deadline: reported above
    }
    const ssize_t got = ::recv(c.fd, buf, n, 0);
    if (got > 0) return {static_cast<std::size_t>(got), Error()};
    if (got == 0) return {0, Error::New("EOF")};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {0, Error::FromErrno("read tcp " + c.address, "", errno)};
  }
}

void TcpClose(TcpConn& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

}  // namespace qv
