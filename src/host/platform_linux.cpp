#include <limits.h>
#include <unistd.h>

#include "host/platform.h"

namespace qv::host {

std::string LaunchPath() {
  // The kernel's record of the running executable.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string SystemManifestDir() { return "/etc/opt/chrome/native-messaging-hosts"; }

std::string UserManifestSubdir() { return "/.config/google-chrome/NativeMessagingHosts"; }

}  // namespace qv::host
