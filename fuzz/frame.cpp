// A frame as the browser sends it (length, then JSON), read by the host's
// reader, then every request record decoded from its requestData.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "camera/camera.h"
#include "cmd/native_command.h"
#include "fuzz.h"
#include "host/host.h"
#include "printer/printer.h"
#include "scale/scale.h"

namespace {

template <class T>
void DecodeAs(const qv::json::Tree& tree) {
  T record;
  (void)qv::json::DecodeTree(tree, record);
  (void)qv::json::Encode(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Through a pipe, as standard input is, written from a thread of its own.
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < size) {
      const ssize_t n = ::write(fds[1], data + at, size - at);
      if (n <= 0) break;  // the reader stopped early
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  static qv::host::Host host = [] {
    qv::host::Host h;
    h.AppName = "com.kestrane.quorvane";
    return h;
  }();
  qv::cmd::IncomingCommand in;
  const qv::Error e = host.OnMessage(fds[0], in);
  ::close(fds[0]);
  writer.join();
  if (e) {
    FUZZ_CHECK(!e.message().empty());
    return 0;
  }
  DecodeAs<qv::scale::Config>(in.RequestData);
  DecodeAs<qv::scale::PortListRequest>(in.RequestData);
  DecodeAs<qv::camera::Camera>(in.RequestData);
  DecodeAs<qv::printer::Document>(in.RequestData);
  DecodeAs<qv::printer::ListRequest>(in.RequestData);
  return 0;
}
