#include "host/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qv::host {

bool IsInstalled(const std::string& exec) {
  const auto slash = exec.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string dir = exec.substr(0, slash);
  const auto dirs = InstalledHostDirs();
  return std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
}

namespace {

// Closes the descriptor it holds when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// An error when what `fd` refers to belongs to someone other than `uid`.
Error CheckOwner(int fd, const std::string& path, uid_t uid, bool regular) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat", path, errno);
  if (regular && !S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  if (st.st_uid != uid) {
    return Error::New("open " + path + ": belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                      std::to_string(uid));
  }
  return Error();
}

}  // namespace

Result<int> OpenUserLog(const UserLogDir& dir, const std::string& file) {
  const uid_t uid = ::geteuid();
  std::string path = dir.base;
  Fd at(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return {-1, Error::FromErrno("open", path, errno)};
  if (Error e = CheckOwner(at.fd, path, uid, false)) return {-1, e};
  // Each folder is made and then opened relative to the one above it,
  // without following a link: what is checked is what is used.
  for (const std::string& name : dir.below) {
    path += "/" + name;
    if (::mkdirat(at.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return {-1, Error::FromErrno("mkdir", path, errno)};
    }
    Fd next(::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return {-1, Error::FromErrno("open", path, errno)};
    if (Error e = CheckOwner(next.fd, path, uid, false)) return {-1, e};
    std::swap(at.fd, next.fd);
  }
  path += "/" + file;
  // Not blocking: a pipe put in the file's place must not hold the launch.
  Fd log(::openat(at.fd, file.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  if (log.fd < 0) return {-1, Error::FromErrno("open", path, errno)};
  if (Error e = CheckOwner(log.fd, path, uid, true)) return {-1, e};
  const int flags = ::fcntl(log.fd, F_GETFL);
  if (flags < 0 || ::fcntl(log.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {-1, Error::FromErrno("fcntl", path, errno)};
  }
  return {log.release(), Error()};
}

Result<int> OpenLog(const std::string& exec) {
  if (IsInstalled(exec)) {
    auto dir = UserLogDirOf();
    if (!dir.ok()) return {-1, dir.error};
    return OpenUserLog(dir.value, kLogFileName);
  }
  const int fd = ::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {-1, Error::FromErrno("open", kLogFileName, errno)};
  return {fd, Error()};
}

}  // namespace qv::host
