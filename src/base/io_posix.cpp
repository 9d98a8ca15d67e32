/*
 * POSIX versions of the io.h calls: each wraps read, write or pipe, retries on EINTR, and turns
 * any other errno into an Error value. ReadFull and ReadAll loop over ReadSome, so a failure
 * partway through still hands back the bytes already gathered.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"

namespace qv::io {

Result<std::size_t> ReadSome(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return {static_cast<std::size_t>(r), Error()};
    // Only EINTR repeats the read; any other failure, EAGAIN on a non-blocking descriptor
    // included, returns at once with a count of 0.
    if (errno != EINTR) return {0, Error::FromErrno("read", "", errno)};
  }
}

Result<std::size_t> ReadFull(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = ReadSome(fd, static_cast<char*>(buf) + got, n - got);
    // The count so far goes back with the error: 100 of 300 bytes read, then a failure, returns
    // 100.
    if (!r.ok()) return {got, r.error};
    if (r.value == 0) break;
    got += r.value;
  }
  return {got, Error()};
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", "", errno);
    }
    // A short write drops only the bytes it wrote, and the loop writes the rest.
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return Error();
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto r = ReadSome(fd, buf, sizeof buf);
    if (!r.ok()) return {std::move(out), r.error};
    if (r.value == 0) return {std::move(out), Error()};
    out.append(buf, r.value);
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // With fd at -1, a second call on the same variable closes nothing.
  fd = -1;
}

Error MakeWakePipe(int& read_end, int& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return Error::FromErrno("pipe", "", errno);
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_end = fds[0];
  write_end = fds[1];
  return Error();
}

void Poke(int fd) {
  const char b = 1;
  // Only EINTR repeats the write; EAGAIN from a full pipe ends the loop, since that pipe is
  // already readable.
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace qv::io
