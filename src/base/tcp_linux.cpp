// What Linux tells of a TCP connection's queue.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "base/tcp.h"

namespace qv {

std::size_t TcpUnacknowledged(const TcpConn& c) {
  // SIOCOUTQ counts what is queued and what is in flight, up to the last
  // acknowledgement; the end of our stream (FIN) takes one place in it once
  // sent, and stays counted until the peer acknowledges it.
  int queued = 0;
  if (c.fd < 0 || ::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
  const auto n = static_cast<std::size_t>(queued);
  return c.writeShut ? n - 1 : n;
}

}  // namespace qv
