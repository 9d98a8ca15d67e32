#include <limits.h>
#include <cstdlib>
#include <sys/resource.h>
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

std::vector<std::string> InstalledHostDirs() { return {"/usr/lib/quorvane", "/usr/local/lib/quorvane"}; }

Result<UserLogDir> UserLogDirOf() {
  // The XDG base directory rules: $XDG_STATE_HOME when it is an absolute
  // path (a relative one is ignored), else ~/.local/state.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return {UserLogDir{state, {"quorvane"}}, Error()};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {{}, Error::New("no home folder: HOME is not set")};
  return {UserLogDir{home, {".local", "state", "quorvane"}}, Error()};
}

bool GrowMainStack(std::size_t size) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_STACK, &rl) != 0) return false;
  if (rl.rlim_cur == RLIM_INFINITY) return true;
  // The stack already holds the arguments and environment (the kernel takes
  // at most a quarter of the limit for them) and the frames so far.
  const rlim_t want = static_cast<rlim_t>(size) + rl.rlim_cur / 4 + (rlim_t{1} << 20);
  if (rl.rlim_cur >= want) return true;
  // Below the stack the kernel keeps 128 MiB free of other mappings in any
  // layout (less its 1 MiB guard gap): a larger limit could not be reached.
  if (want > (rlim_t{127} << 20)) return false;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_STACK, &rl) == 0;
}

}  // namespace qv::host
