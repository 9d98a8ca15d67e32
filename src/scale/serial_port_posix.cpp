#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base/wait.h"
#include "scale/serial_port.h"

namespace qv::scale {

namespace {

Error Invalid(const std::string& what) { return Error::New("Invalid serial port: " + what); }
Error InvalidErrno(const std::string& step, int err) {
  return Invalid(step + ": " + ErrnoText(err));
}

bool StandardSpeed(std::int64_t baud, speed_t& out) {
  static const std::pair<std::int64_t, speed_t> kSpeeds[] = {
      {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
      {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
      {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400},
  };
  for (const auto& [b, s] : kSpeeds) {
    if (b == baud) {
      out = s;
      return true;
    }
  }
  return false;
}

Error Configure(int fd, std::int64_t baud, std::int64_t dataBits, std::int64_t parity,
                std::int64_t stopBits) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return InvalidErrno("error getting port settings", errno);

  // Raw 8-bit: no line editing, echo, signals or translation; receiver on,
  // modem status lines ignored, no flow control. HUPCL is left alone so the
  // DTR and RTS lines stay as they are.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  switch (dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default:
      return Invalid("error configuring port: Port data bits invalid or not supported");
  }
  switch (parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case 2: t.c_cflag |= PARENB; t.c_iflag |= INPCK; break;
    default:
      return Invalid("error configuring port: Port parity invalid or not supported");
  }
  switch (stopBits) {
    case 0: break;
    case 2: t.c_cflag |= CSTOPB; break;
    default:
      return Invalid("error configuring port: Port stop bits invalid or not supported");
  }
  speed_t speed = B9600;
  const bool standard = StandardSpeed(baud, speed);
  if (standard && (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0)) {
    return InvalidErrno("error setting speed", errno);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return InvalidErrno("error setting port settings", errno);
  if (!standard) {
    if (Error e = SetNonStandardSpeed(fd, baud)) return Invalid(e.message());
  }
  return Error();
}

}  // namespace

Result<SerialPort> OpenSerialPort(const std::string& name, std::int64_t baud,
                                  std::int64_t dataBits, std::int64_t parity,
                                  std::int64_t stopBits) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EBUSY) return {{}, Error::New("Serial port busy")};
    if (err == EACCES) return {{}, Error::New("Permission denied")};
    return {{}, Error::New(ErrnoText(err))};
  }
  // Exclusive use: the terminal refuses further opens, and the lock keeps out
  // other programs that honour it (the terminal flag does not stop root).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {{}, Error::New("Serial port busy")};
    return {{}, Error::New(ErrnoText(err))};
  }
  if (Error e = Configure(fd, baud, dataBits, parity, stopBits)) {
    ::close(fd);
    return {{}, e};
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::close(fd);
    return {{}, InvalidErrno("error setting exclusive use", err)};
  }
  return {SerialPort{fd, std::chrono::milliseconds(0)}, Error()};
}

Error DiscardInput(SerialPort& p) {
  if (::tcflush(p.fd, TCIFLUSH) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

Error SetReadTimeout(SerialPort& p, std::chrono::milliseconds timeout) {
  if (p.fd < 0) return Error::New(ErrnoText(EBADF));
  p.read_timeout = timeout;
  return Error();
}

Result<std::size_t> ReadPort(SerialPort& p, char* buf, std::size_t n, const Context& ctx) {
  const auto deadline = After(p.read_timeout);
  for (;;) {
    auto ready = WaitFd(p.fd, Want::kRead, deadline, ctx);
    if (!ready.ok()) return {0, ready.error};
    if (!ready.value) return {0, Error()};  // read time-out, or the context ended
    const ssize_t got = ::read(p.fd, buf, n);
    if (got > 0) return {static_cast<std::size_t>(got), Error()};
    if (got == 0) return {0, Error::New("Port has been closed")};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {0, Error::New(ErrnoText(errno))};
  }
}

Error WritePort(SerialPort& p, std::string_view data, const Context& ctx) {
  while (!data.empty()) {
    const ssize_t w = ::write(p.fd, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return Error::New(ErrnoText(errno));
    auto ready = WaitFd(p.fd, Want::kWrite, Clock::time_point::max(), ctx);
    if (!ready.ok()) return ready.error;
    if (!ready.value) return ctx.Cause();
  }
  return Error();
}

Error DrainPort(SerialPort& p, const Context& ctx) {
  // tcdrain() has no time limit, and a peer that stops reading holds it for
  // ever. Wait for the output queue to empty while the context lasts; then
  // tcdrain() only waits for the last bytes in the hardware.
  for (;;) {
    int queued = 0;
    if (::ioctl(p.fd, TIOCOUTQ, &queued) != 0) return Error::New(ErrnoText(errno));
    if (queued <= 0) break;
    if (ctx.Done()) {
      // Dropped, so that closing does not wait for them either.
      ::tcflush(p.fd, TCOFLUSH);
      return Error::New("output not sent in time: " + std::to_string(queued) +
                        " bytes dropped");
    }
    SleepUntil(After(std::chrono::milliseconds(10)), ctx);
  }
  if (ctx.Done()) {
    ::tcflush(p.fd, TCOFLUSH);  // a write that ran out of time left bytes behind
    return Error::New("output not sent in time");
  }
  if (::tcdrain(p.fd) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

Error ClosePort(SerialPort& p) {
  if (p.fd < 0) return Error::New(ErrnoText(EBADF));
  ::ioctl(p.fd, TIOCNXCL);
  const int r = ::close(p.fd);  // also releases the lock
  p.fd = -1;
  if (r != 0) return Error::New(ErrnoText(errno));
  return Error();
}

Result<std::vector<std::string>> ListSerialPorts(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, Error::FromErrno("open", dir, errno)};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsSerialPortName(name)) continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(path);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return {std::move(names), Error()};
}

}  // namespace qv::scale
