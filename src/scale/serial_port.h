// Our serial port layer on POSIX terminals: exclusive raw 8-bit ports with
// the line settings of a scale configuration. Reads wait at most the read
// time-out and wake early when the given context ends. One port is used by
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::scale {

struct SerialPort {
  int fd = -1;
  std::chrono::milliseconds read_timeout{0};
};

// Opens `name` for exclusive use, not as controlling terminal, in raw mode
// with the given line settings (parity and stop bits as configuration codes).
Result<SerialPort> OpenSerialPort(const std::string& name, std::int64_t baud,
                                  std::int64_t dataBits, std::int64_t parity,
                                  std::int64_t stopBits);
Error DiscardInput(SerialPort& p);
Error SetReadTimeout(SerialPort& p, std::chrono::milliseconds timeout);
// Waits for data up to the read time-out; 0 bytes when none came. The end of
// data fails with "Port has been closed".
Result<std::size_t> ReadPort(SerialPort& p, char* buf, std::size_t n, const Context& ctx);
// Writes every byte, waiting as needed, until done or `ctx` ends.
Error WritePort(SerialPort& p, std::string_view data, const Context& ctx);
// Waits until every byte written has left, while `ctx` lasts; what is still
// queued when it ends is dropped (and the failure says so).
Error DrainPort(SerialPort& p, const Context& ctx);
Error ClosePort(SerialPort& p);

// The serial device paths in `dir`, ascending by name.
Result<std::vector<std::string>> ListSerialPorts(const std::string& dir = "/dev");

// Platform parts.
// Whether a device-directory entry is a serial port we list.
bool IsSerialPortName(std::string_view name);
// Sets a speed outside the standard table, after the other line settings.
Error SetNonStandardSpeed(int fd, std::int64_t baud);

}  // namespace qv::scale
