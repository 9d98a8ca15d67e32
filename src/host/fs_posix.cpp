/*
 * Provides the POSIX versions of the process and file-system queries, and the four hooks
 * DefaultHooks hands out: recursive folder creation, whole-file writing, removal of a file or
 * empty folder, and a check that nobody but root can change a path or any folder above it. The
 * queries return an empty string on failure. The hooks return an Error naming the failing call,
 * the path and errno.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "host/fs.h"
#include "host/host.h"

namespace qv::host {

// Any getcwd failure, such as a path longer than the buffer, gives an empty string.
std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string ResolveLinks(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// An absolute path is only cleaned; a relative one is first joined to the working directory, so
// "a/../b" under "/home/u" goes to CleanPath as "/home/u/a/../b".
std::string MakeAbsolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  const std::string wd = WorkingDir();
  if (wd.empty()) return {};
  return CleanPath(wd + "/" + path);
}

unsigned RealUserId() { return ::getuid(); }

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

namespace {

// Parents are made first by recursing on the part before the last slash. A slash at index 0 stops
// the recursion, since "/" needs no creating. An existing non-folder fails with ENOTDIR.
Error MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MkdirAll(dir.substr(0, slash), perm)) return e;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    const int err = errno;
    // EEXIST counts as success when a folder now stands there, as when it appeared between the
    // stat and the mkdir.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, err);
  }
  return Error();
}

Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Error e;
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    // An interrupted write is retried; a partial write only advances the remaining data.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      e = Error::FromErrno("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  // A close error is reported only when the writes succeeded, so the first error wins.
  if (::close(fd) != 0 && e.ok()) e = Error::FromErrno("close", path, errno);
  return e;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  // errno is saved before rmdir overwrites it, so the error gives unlink's reason; rmdir handles
  // an empty folder.
  const int err = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  return Error::FromErrno("remove", path, err);
}

// Who besides root can write what `st` describes, as a phrase; empty when
// nobody can.
std::string OtherWriters(const struct stat& st) {
  // A non-root owner can change its own file through chmod, whatever the mode bits say.
  if (st.st_uid != 0) {
    const passwd* pw = ::getpwuid(st.st_uid);
    return "user " + (pw != nullptr ? std::string(pw->pw_name) : std::to_string(st.st_uid)) + ", its owner";
  }
  if (st.st_mode & S_IWOTH) return "every user";
  if (st.st_mode & S_IWGRP) {
    const group* gr = ::getgrgid(st.st_gid);
    return "group " + (gr != nullptr ? std::string(gr->gr_name) : std::to_string(st.st_gid));
  }
  return {};
}

Error OnlyRootCanChange(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error::New("its path is unknown");
  // The file and every folder above it, from the root down.
  std::vector<std::string> chain{"/"};
  // For "/opt/q/x" this collects "/", "/opt" and "/opt/q"; the file itself is added next.
  for (std::size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    chain.push_back(path.substr(0, i));
  }
  if (path.size() > 1) chain.push_back(path);
  std::vector<struct stat> st(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // lstat reports a link itself instead of following it, so a link anywhere in the chain fails
    // the check.
    if (::lstat(chain[i].c_str(), &st[i]) != 0) return Error::FromErrno("stat", chain[i], errno);
    if (S_ISLNK(st[i].st_mode)) return Error::New(chain[i] + " is a symbolic link");
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::string who = OtherWriters(st[i]);
    if (who.empty()) continue;
    // A folder that others may write but that has the sticky bit (/tmp):
    // they may add entries there, but not rename or remove one that is
    // root's, as the next step down is.
    const bool last = i + 1 == chain.size();
    if (!last && st[i].st_uid == 0 && (st[i].st_mode & S_ISVTX) && st[i + 1].st_uid == 0) continue;
    return Error::New(chain[i] + " can be changed by " + who);
  }
  return Error();
}

}  // namespace

FsHooks DefaultHooks() { return FsHooks{MkdirAll, WriteFile, RemoveFile, OnlyRootCanChange}; }

}  // namespace qv::host
