#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "host/platform.h"

namespace qv::host {

std::string LaunchPath() {
  // The path the executable was started by, possibly relative.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

std::string SystemManifestDir() { return "/Library/Google/Chrome/NativeMessagingHosts"; }

std::string UserManifestSubdir() {
  return "/Library/Application Support/Google/Chrome/NativeMessagingHosts";
}

bool GrowMainStack(std::size_t) { return false; }

}  // namespace qv::host
