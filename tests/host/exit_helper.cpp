// For the framing test: starts writing a large frame to standard output on
// another thread, then leaves through the exit path while it is being written.
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "host/host.h"

int main() {
  using namespace qv;
  static const host::Host h{"x", "", "", "", {}, host::ByteOrder::kLittleEndian, "0"};
  std::thread([] {
    const std::string body(1000000, 'f');
    (void)h.PostFrame(STDOUT_FILENO, body);
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host::ExitProcess(0);
}
