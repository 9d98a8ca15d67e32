// Linux: the serial adapters scales are attached through, and speeds outside
// the standard table through termios2.
#include <asm/ioctls.h>
#include <cerrno>
#include <sys/ioctl.h>

#include "scale/serial_port.h"

// The kernel's struct termios2, named as TCGETS2 and TCSETS2 expect it; declared
// here because glibc's <termios.h> and <asm/termbits.h> cannot be included together.
struct termios2 {
  unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line;
  unsigned char c_cc[19];
  unsigned int c_ispeed, c_ospeed;
};

namespace qv::scale {

namespace {
constexpr unsigned int kCbaud = 0010017;
constexpr unsigned int kBother = 0010000;
}  // namespace

bool IsSerialPortName(std::string_view name) {
  // USB serial adapters, USB CDC-ACM devices, on-board ARM UARTs, Exar USB
  // adapters and Bluetooth serial links. The legacy ttyS ports are left out:
  // most of them are placeholders that cannot be told apart without opening.
  for (std::string_view prefix : {"ttyUSB", "ttyACM", "ttyAMA", "ttyXRUSB", "rfcomm"}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Error SetNonStandardSpeed(int fd, std::int64_t baud) {
  if (baud <= 0 || baud > 0xFFFFFFFFLL) return Error::New("invalid baud rate");
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return Error::FromErrno("error getting port settings", "", errno);
  t.c_cflag = (t.c_cflag & ~kCbaud) | kBother;
  t.c_ispeed = t.c_ospeed = static_cast<unsigned int>(baud);
  if (::ioctl(fd, TCSETS2, &t) != 0) return Error::FromErrno("error setting custom speed", "", errno);
  return Error();
}

}  // namespace qv::scale
