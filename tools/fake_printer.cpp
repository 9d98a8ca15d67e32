#include "tools/fake_printer.h"

#include <sys/socket.h>

#include "printer/ipp.h"

namespace qv::printer::testing {

bool SkipChunkedBody(const camera::testing::Request& req, int fd) {
  std::string tail = req.early.size() > 16 ? req.early.substr(req.early.size() - 16) : req.early;
  char buf[65536];
  while (tail.find("0\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    tail.append(buf, static_cast<std::size_t>(n));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);  // the end marker is all that matters
  }
  return true;
}

void AcceptPrintJob(const camera::testing::Request& req, int fd) {
  if (!SkipChunkedBody(req, fd)) return;
  ipp::Message ok;
  ok.requestId = 1;
  ok.groups.push_back({ipp::kOperationAttributes,
                       {{"attributes-charset", {{ipp::kCharset, "utf-8"}}}}});
  const std::string body = ipp::Encode(ok).value;
  camera::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace qv::printer::testing
