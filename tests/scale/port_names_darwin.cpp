#include "scale/port_names.h"

namespace qv::scale::testing {

// Every call-out and dial-in device; not plain terminals or Linux names.
const PortNames& PlatformPortNames() {
  static const PortNames names{
      {"cu.usbserial-1410", "tty.usbserial-1410", "cu.Bluetooth-Incoming-Port", "tty", "ttyp0",
       "ttyUSB0", "null", "cu"},
      {"cu.Bluetooth-Incoming-Port", "cu.usbserial-1410", "tty.usbserial-1410"},
      "cu.folder"};
  return names;
}

}  // namespace qv::scale::testing
