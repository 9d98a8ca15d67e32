// A small TCP client for network scales and raw printers: connect by host name, IPv4 or
// bracketed IPv6 address (within a limit when asked), write everything, read
// with a deadline, and end a connection in order, telling whether the peer
// took every byte. Waits wake early when the given context ends. One
// connection is used by one thread.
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
  bool reset = false;       // the peer reset the connection (seen by a write or read)
  bool writeShut = false;  // TcpShutdown has ended our direction
};

// Connects to "host:port" (IPv6 as "[addr]:port"). Takes as long as the
// system does, unless `ctx` ends first.
Result<TcpConn> Dial(const std::string& address, const Context& ctx);
// The same, giving up after `limit` with "dial tcp <address>: i/o timeout"
// (kind kTimeout). The name lookup is not part of the limit.
Result<TcpConn> Dial(const std::string& address, Clock::duration limit, const Context& ctx);
// Writes all of `data`, waiting for room as long as `ctx` allows. `written`,
// when given, is set to the bytes handed to the connection, also on failure.
Error TcpWrite(TcpConn& c, std::string_view data, const Context& ctx, std::size_t* written = nullptr);
void SetReadDeadline(TcpConn& c, Clock::time_point deadline);
// Returns at least one byte, or fails: "EOF" at the end of the stream, an
// error of kind kTimeout when the deadline passes, the network error otherwise.
Result<std::size_t> TcpRead(TcpConn& c, char* buf, std::size_t n, const Context& ctx);
void TcpClose(TcpConn& c);
// Closes with a reset instead of the orderly end: the peer learns that what
// it received is incomplete, and nothing still queued is sent.
void TcpAbort(TcpConn& c);

// Resets the connection of the socket `fd` at once, as TcpAbort does, while
// `fd` itself stays open for its owner (a library) to close: it then refers
// to a socket connected to nothing, so that whatever the owner still writes
// before closing (an orderly goodbye, such as TLS's close_notify, which
// would make a request cut short look complete) fails instead of reaching
// the peer.
void ResetInPlace(int fd);

// The bytes written to the connection that the peer has not acknowledged
// (still queued or in flight), as the system counts them. After a reset
// Linux still tells what was never acknowledged; macOS drops its queue, so
// there the count reads 0.
std::size_t TcpUnacknowledged(const TcpConn& c);

// How a connection ended after TcpShutdown.
enum class TcpEnd {
  kClosed,       // every byte acknowledged, and the peer closed its side
  kOpen,         // every byte acknowledged; the peer kept its side open past the limit
  kReset,        // the peer reset the connection
  kClosedEarly,  // the peer closed its side, but not every byte was acknowledged within the limit
};

// Ends our direction of the connection (the peer reads the end of the
// stream after the last byte), then waits: as long as `ctx` allows while the
// peer still takes bytes we wrote, and from then on (or from the peer's own
// end) up to `limit` for the peer to close its side. What the peer sends
// meanwhile is read and dropped. Fails only when `ctx` ends or the system
// fails; the connection stays open for TcpClose or TcpAbort.
Result<TcpEnd> TcpShutdown(TcpConn& c, Clock::duration limit, const Context& ctx);

}  // namespace qv
