/*
 * macOS answers for the host: the executable path from dyld, Chrome's manifest folders, the host's
 * install folders, and a per-user log folder under ~/Library/Logs. The main stack is never grown
 * here.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/platform.h"

namespace qv::host {

std::string LaunchPath() {
  // The path the executable was started by, possibly relative.
  std::uint32_t size = 0;
  // The first call, with no buffer, only stores the needed size; the second call fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

std::string SystemManifestDir() { return "/Library/Google/Chrome/NativeMessagingHosts"; }

std::string UserManifestSubdir() {
  return "/Library/Application Support/Google/Chrome/NativeMessagingHosts";
}

std::vector<std::string> InstalledHostDirs() {
  return {"/Library/Application Support/Kestrane/Quorvane", "/usr/local/lib/quorvane"};
}

Result<UserLogDir> UserLogDirOf() {
  // ~/Library/Logs, where Console finds a user's logs.
  const char* home = std::getenv("HOME");
  // An empty HOME is refused, just like an unset one.
  if (home == nullptr || home[0] == '\0') return {{}, Error::New("no home folder: HOME is not set")};
  return {UserLogDir{home, {"Library", "Logs", "Quorvane"}}, Error()};
}

bool GrowMainStack(std::size_t) { return false; }

}  // namespace qv::host
