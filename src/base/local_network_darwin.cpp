// Where a Mac user allows a program's local network access.
#include "base/local_network.h"

namespace qv::local_network {

std::string Explain(std::string text) {
  return text +
         " (macOS may be blocking quorvane's access to the local network: allow it in System Settings, "
         "Privacy & Security, Local Network)";
}

}  // namespace qv::local_network
