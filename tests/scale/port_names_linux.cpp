#include "scale/port_names.h"

namespace qv::scale::testing {

// USB serial adapters, CDC-ACM devices, on-board UARTs, Exar adapters and
// Bluetooth links; not the legacy ttyS ports, terminals or macOS names.
const PortNames& PlatformPortNames() {
  static const PortNames names{
      {"ttyUSB1", "ttyACM0", "ttyUSB0", "ttyAMA0", "ttyXRUSB0", "rfcomm0", "ttyS0", "tty",
       "ttyUSB", "null", "cu.serial", "tty.serial"},
      {"rfcomm0", "ttyACM0", "ttyAMA0", "ttyUSB0", "ttyUSB1", "ttyXRUSB0"},
      "ttyUSB9"};
  return names;
}

}  // namespace qv::scale::testing
