/*
 * Completes the program's single host record, moves length-prefixed message frames through file
 * descriptors, and writes or removes the browser manifest built from that record. Init runs first
 * and fixes ExecName, AppName and Order, which readHeader, PostFrame and getTargetName then only
 * read. Every frame writer shares one mutex, which ExitProcess takes and keeps, so a frame in
 * flight is finished before the process ends. Registration reaches the file system only through
 * the replaceable Hooks.
 */
#include "host/host.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"
#include "host/fs.h"
#include "host/platform.h"

// The extension origins the host allows, as string literals separated by
// commas (possibly none): QUORVANE_ALLOWED_ORIGIN and the companion
// extension's own origin (CMakeLists.txt).
#ifndef QUORVANE_ALLOWED_ORIGINS
#error "QUORVANE_ALLOWED_ORIGINS must be set by the build"
#endif
#ifndef QUORVANE_VERSION
#error "QUORVANE_VERSION must be set by the build"
#endif

namespace qv::host {

Host& AppRef() {
  // Never destroyed: threads may still read it while the process ends.
  static Host* app = new Host{"com.kestrane.quorvane", "", "", "", {QUORVANE_ALLOWED_ORIGINS},
                              ByteOrder::kUnset, QUORVANE_VERSION};
  return *app;
}

Host& Host::Init() {
  std::string path = LaunchPath();
  // The working directory is asked for only when the path is relative.
  if (!path.empty() && path[0] != '/') {
    if (const std::string start_dir = WorkingDir(); !start_dir.empty()) {
      if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
      path = start_dir + "/" + path;
    }
  }
  path = ResolveLinks(path);
  path = MakeAbsolute(path);
  ExecName = path;
  if (AppName.empty()) {
    // The name defaults to the last component cut at its final dot:
    // "/usr/lib/quorvane/quorvane.bin" gives "quorvane". With no slash, rfind's npos plus one
    // wraps to 0 and the whole path is kept.
    std::string base = ExecName.substr(ExecName.rfind('/') + 1);
    if (auto dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
    AppName = base;
  }
  if (AppDesc.empty()) AppDesc = AppName;
  if (AppType.empty()) AppType = "stdio";
  // An unset byte order becomes little-endian, so frame code never meets kUnset after Init.
  if (Order == ByteOrder::kUnset) Order = ByteOrder::kLittleEndian;
  return *this;
}

Result<std::uint32_t> Host::readHeader(int fd) const {
  unsigned char b[4];
  auto r = io::ReadFull(fd, b, 4);
  if (!r.ok()) return {0, r.error};
  // No bytes before the header is a clean end of input; one to three bytes is a cut-off header.
  if (r.value == 0) return {0, Error::New("EOF", ErrorKind::kEndOfInput)};
  if (r.value < 4) return {0, Error::New("unexpected EOF")};
  std::uint32_t len;
  // Bytes 05 00 00 00 decode to 5 when little-endian but to 83886080 when big-endian.
  if (Order == ByteOrder::kBigEndian) {
    len = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
          b[3];
  } else {
    len = (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) |
          b[0];
  }
  return {len, Error()};
}

namespace {
// Held while a frame is written, and by the exit path: never destroyed.
std::mutex& FrameLock() {
  // The mutex is never freed, so threads still posting during process exit never lock a destroyed
  // mutex.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
}  // namespace

void ExitProcess(int status) {
  // Waiting for the lock lets a frame another thread is writing finish. _Exit then skips static
  // destructors and atexit handlers.
  FrameLock().lock();  // never released: the process ends here
  std::_Exit(status);
}

Error Host::PostFrame(int fd, std::string_view body) const {
  if (body.size() > kMaxMessageSize) {
    return Error::New("message too large: " + std::to_string(body.size()) + " bytes (at most " +
                          std::to_string(kMaxMessageSize) + ")",
                      ErrorKind::kTooLarge);
  }
  // Header and body go out together under one lock, so frames posted from
  // several threads never interleave.
  const auto n = static_cast<std::uint32_t>(body.size());
  // For a body of 258 bytes, the header is 02 01 00 00 little-endian and 00 00 01 02 big-endian.
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) {
    const int shift = Order == ByteOrder::kBigEndian ? 8 * (3 - i) : 8 * i;
    frame[static_cast<std::size_t>(i)] = static_cast<char>((n >> shift) & 0xFF);
  }
  frame.append(body);
  // Only the write runs under the lock; the frame is built before it is taken.
  std::lock_guard lock(FrameLock());
  return io::WriteAll(fd, frame);
}

std::size_t LimitedFdSource::ReadSome(char* buf, std::size_t n) {
  // Once the limit is used up or an error is kept, every later call returns 0, which ends the
  // input.
  if (left_ == 0 || !error_.ok()) return 0;
  // It never asks for more than is left, so the next frame's header stays unread in the
  // descriptor.
  const std::size_t want = left_ < n ? static_cast<std::size_t>(left_) : n;
  auto r = io::ReadSome(fd_, buf, want);
  if (!r.ok()) {
    error_ = r.error;
    return 0;
  }
  if (r.value == 0) {
    left_ = 0;
    return 0;
  }
  left_ -= r.value;
  return r.value;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is <= rather than <, so the part after the last slash, or an empty one after a
  // trailing slash, is still examined.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // In "a/../../b", "a" is popped, then ".." is kept because nothing is left to pop, giving
      // "../b". A rooted path drops it instead, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

namespace {
// Running with real user id 0 selects the system-wide manifest even without forceAll.
bool SystemWide(bool forceAll) { return RealUserId() == 0 || forceAll; }
}  // namespace

std::string Host::getTargetName(bool forceAll) const {
  std::string dir;
  if (SystemWide(forceAll)) {
    dir = SystemManifestDir();
  } else {
    dir = HomeDir() + UserManifestSubdir();
  }
  return CleanPath(dir + "/" + AppName + ".json");
}

Error Host::Install(bool forceAll) const {
  const std::string text = json::EncodeIndented(*this);
  const std::string path = getTargetName(forceAll);
  // For a path like "/x.json" the directory is empty, and "/" is used when it is made.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (SystemWide(forceAll)) {
    if (Error e = Hooks().onlyRootCanChange(ExecName)) {
      e = Error::New("refusing to register " + ExecName + " for every user: " + e.message() +
                     "; install it in a folder only root can change (such as /usr/local/lib/quorvane) "
                     "and register it from there");
      // Shown at the terminal too: the log may be a file nobody looks at.
      (void)io::WriteAll(STDERR_FILENO, "quorvane: " + e.message() + "\n");
      return e;
    }
  }
  // The directories are made before the file is written; the first error stops the install and
  // nothing is logged.
  if (auto e = Hooks().mkdirAll(dir.empty() ? "/" : dir, 0755)) return e;
  if (auto e = Hooks().writeFile(path, text, 0644)) return e;
  log::Info("Installed: " + path);
  return Error();
}

void Host::Uninstall(bool forceAll) const {
  const std::string path = getTargetName(forceAll);
  // A failed removal is only logged, and "Uninstalled" is still logged afterwards.
  if (auto e = Hooks().removeFile(path)) log::Error(e.message());
  log::Info("Uninstalled: " + path);
}

FsHooks& Hooks() {
  // The defaults are copied once; changes made through the returned reference are seen by every
  // later caller.
  static FsHooks* hooks = new FsHooks(DefaultHooks());
  return *hooks;
}

}  // namespace qv::host
