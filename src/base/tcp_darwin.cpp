// What macOS tells of a TCP connection's queue.
#include <sys/socket.h>

#include "base/tcp.h"

namespace qv {

std::size_t TcpUnacknowledged(const TcpConn& c) {
  // SO_NWRITE counts the send buffer, which holds each byte until the peer
  // acknowledges it (the end of the stream takes no place in it). A reset
  // empties the buffer.
  int queued = 0;
  socklen_t len = sizeof queued;
  if (c.fd < 0 || ::getsockopt(c.fd, SOL_SOCKET, SO_NWRITE, &queued, &len) != 0 || queued <= 0)
    return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace qv
