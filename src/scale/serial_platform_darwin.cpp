// macOS: the device naming of serial ports, and speeds outside the standard
// table through IOSSIOSPEED.
#include <IOKit/serial/ioss.h>
#include <cerrno>
#include <sys/ioctl.h>

#include "scale/serial_port.h"

namespace qv::scale {

bool IsSerialPortName(std::string_view name) {
  // "^(cu|tty)\..*": the call-out and dial-in device of every port.
  return name.substr(0, 3) == "cu." || name.substr(0, 4) == "tty.";
}

Error SetNonStandardSpeed(int fd, std::int64_t baud) {
  if (baud <= 0 || baud > 0xFFFFFFFFLL) return Error::New("invalid baud rate");
  speed_t speed = static_cast<speed_t>(baud);
  if (::ioctl(fd, IOSSIOSPEED, &speed) != 0) {
    return Error::FromErrno("error setting custom speed", "", errno);
  }
  return Error();
}

}  // namespace qv::scale
