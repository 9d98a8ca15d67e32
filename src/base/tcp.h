// A small TCP client for network scales and raw printers: connect by host name, IPv4 or
// bracketed IPv6 address, write everything, read with a deadline. Waits wake
// early when the given context ends. One connection is used by one thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qv {

struct TcpConn {
  int fd = -1;
  std::string address;
  Clock::time_point deadline = Clock::time_point::max();
};

// Connects to "host:port" (IPv6 as "[addr]:port"). Takes as long as the
// system does, unless `ctx` ends first.
Result<TcpConn> Dial(const std::string& address, const Context& ctx);
Error TcpWrite(TcpConn& c, std::string_view data, const Context& ctx);
void SetReadDeadline(TcpConn& c, Clock::time_point deadline);
// Returns at least one byte, or fails: "EOF" at the end of the stream, an
// error of kind kTimeout when the deadline passes, the network error otherwise.
Result<std::size_t> TcpRead(TcpConn& c, char* buf, std::size_t n, const Context& ctx);
void TcpClose(TcpConn& c);

}  // namespace qv
