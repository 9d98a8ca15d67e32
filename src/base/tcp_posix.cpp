#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/local_network.h"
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

// Connects one socket, waiting in slices so that `ctx` can end the wait;
// gives up at `deadline` (`timedOut` then set). `sysErr` is set to the
// system's error when the connection itself failed.
Error ConnectOne(const addrinfo* ai, int& out, Clock::time_point deadline, bool& timedOut, int& sysErr,
                 const Context& ctx) {
  sysErr = 0;
  const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) return Error::FromErrno("socket", "", errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      sysErr = err;
      return Error::FromErrno("connect", "", err);
    }
    auto ready = WaitFd(fd, Want::kWrite, deadline, ctx);
    if (!ready.ok() || !ready.value) {
      ::close(fd);
      if (!ready.ok()) return Error::Wrap("connect", ready.error);
      if (ctx.Done()) return ctx.Cause();
      timedOut = true;
      return Error::New("i/o timeout", ErrorKind::kTimeout);
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      sysErr = soerr;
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
  return Dial(address, Clock::duration::max(), ctx);
}

Result<TcpConn> Dial(const std::string& address, Clock::duration limit, const Context& ctx) {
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
  // One limit for every address the name has, counted from the first attempt.
  const auto now = Clock::now();
  const Clock::time_point deadline =
      limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  Error last;
  int fd = -1;
  bool timedOut = false;
  // Addresses that refuse at once with the local network refusal are all
  // tried again for a short while, within the limit.
  std::optional<local_network::Retry> retry;
  for (;;) {
    bool refused = false;
    for (const addrinfo* ai = list; ai != nullptr && fd < 0 && !timedOut; ai = ai->ai_next) {
      int err = 0;
      last = ConnectOne(ai, fd, deadline, timedOut, err, ctx);
      refused = local_network::Refused(err);
      if (ctx.Done()) break;
    }
    if (fd >= 0 || timedOut || ctx.Done() || !refused) break;
    if (!retry) retry.emplace(deadline, ctx);
    if (!retry->Again()) {
      last = ctx.Done() ? ctx.Cause() : Error::New(local_network::Explain(last.message()));
      break;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return {{}, Error::Wrap("dial tcp " + address, last)};
  return {TcpConn{fd, address, Clock::time_point::max()}, Error()};
}

Error TcpWrite(TcpConn& c, std::string_view data, const Context& ctx, std::size_t* written) {
  std::size_t done = 0;
  if (written) *written = 0;
  while (!data.empty()) {
    const ssize_t w = ::write(c.fd, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      done += static_cast<std::size_t>(w);
      if (written) *written = done;
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      // Writing is refused once the peer has reset the connection: the first
      // write after it tells so, later ones give EPIPE.
      if (errno == ECONNRESET || errno == EPIPE) c.reset = true;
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
    if (errno == ECONNRESET) c.reset = true;
    return {0, Error::FromErrno("read tcp " + c.address, "", errno)};
  }
}

void TcpClose(TcpConn& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

void TcpAbort(TcpConn& c) {
  if (c.fd < 0) return;
  const linger now{1, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  TcpClose(c);
}

void ResetInPlace(int fd) {
  // Writes to the stand-in fail with EPIPE: an error, not the end of the process.
  static std::once_flag once;
  std::call_once(once, signals::IgnoreBrokenPipe);
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  const int standIn = ::socket(AF_INET, SOCK_STREAM, 0);
  if (standIn < 0) {
    // Without a stand-in the reset comes when the owner closes `fd`.
    return;
  }
  ::fcntl(standIn, F_SETFD, FD_CLOEXEC);
  // Replacing the descriptor closes the connection's last one: the reset
  // goes out now.
  ::dup2(standIn, fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::close(standIn);
}

namespace {

// How often the end of a connection is looked at while nothing arrives:
// the acknowledgements that TcpShutdown waits for wake nobody.
constexpr auto kShutdownSlice = std::chrono::milliseconds(20);

// The error the connection holds, taken from it: a reset that arrived after
// the end of the peer's stream is seen only here.
int TakeSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

Result<TcpEnd> TcpShutdown(TcpConn& c, Clock::duration limit, const Context& ctx) {
  if (c.reset) return {TcpEnd::kReset, Error()};
  if (::shutdown(c.fd, SHUT_WR) != 0) {
    // Refused only when the connection is gone already.
    if (errno == ENOTCONN || errno == ECONNRESET) {
      c.reset = true;
      return {TcpEnd::kReset, Error()};
    }
    return {TcpEnd::kReset, Error::FromErrno("shutdown tcp " + c.address, "", errno)};
  }
  c.writeShut = true;
  bool peerEnded = false;
  // From when the short limit counts: the peer's end, or the moment it had
  // every byte.
  std::optional<Clock::time_point> since;
  char scratch[4096];
  for (;;) {
    if (ctx.Done()) return {TcpEnd::kReset, ctx.Cause()};
    if (const int err = TakeSocketError(c.fd); err != 0) {
      if (err == ECONNRESET || err == EPIPE) {
        c.reset = true;
        return {TcpEnd::kReset, Error()};
      }
      return {TcpEnd::kReset, Error::FromErrno("read tcp " + c.address, "", err)};
    }
    const bool allTaken = TcpUnacknowledged(c) == 0;
    if (peerEnded && allTaken) return {TcpEnd::kClosed, Error()};
    const auto now = Clock::now();
    if (!since && (peerEnded || allTaken)) since = now;
    if (since && now - *since >= limit) return {peerEnded ? TcpEnd::kClosedEarly : TcpEnd::kOpen, Error()};
    const auto until = now + kShutdownSlice;
    if (peerEnded) {
      // The stream has ended: it reads as ready from now on.
      SleepUntil(until, ctx);
      continue;
    }
    auto ready = WaitFd(c.fd, Want::kRead, until, ctx);
    if (!ready.ok()) return {TcpEnd::kReset, Error::Wrap("read tcp " + c.address, ready.error)};
    if (!ready.value) continue;
    const ssize_t got = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (got == 0) peerEnded = true;
    if (got >= 0 || errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET) {
      c.reset = true;
      return {TcpEnd::kReset, Error()};
    }
    return {TcpEnd::kReset, Error::FromErrno("read tcp " + c.address, "", errno)};
  }
}

}  // namespace qv
