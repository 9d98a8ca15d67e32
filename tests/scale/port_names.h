// The serial port names each platform lists: entries of a device folder,
// and which of them are expected in the listing, in order.
#pragma once

#include <string>
#include <vector>

namespace qv::scale::testing {

struct PortNames {
  std::vector<std::string> entries;  // files made in the folder
  std::vector<std::string> listed;   // the names expected, ascending
  std::string folder_entry;          // a folder with a port's name: never listed
};

const PortNames& PlatformPortNames();

}  // namespace qv::scale::testing
