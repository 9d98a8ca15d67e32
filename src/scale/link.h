// One open line to a scale, serial port or TCP alike, for the operations that
// talk to a scale by its rules (zero, tare, watching, ruled readings): open
// with the open-port string, write, read with a wait, close with the
// close-port string. Used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "scale/scale.h"

namespace qv::scale {

class Link {
 public:
  virtual ~Link() = default;

  // Opens the line of a prepared configuration: the serial port (exclusive,
  // with its line settings) or the TCP connection, then the open-port string.
  // `command` ends blocking steps early and bounds the close-port string;
  // `opening`, where given (a child of `command`), ends connecting and the
  // open-port string earlier.
  static Result<std::unique_ptr<Link>> Open(const Config& c, const Context& command);
  static Result<std::unique_ptr<Link>> Open(const Config& c, const Context& command, const Context& opening);

  // Writes every byte, until done or `ctx` ends.
  virtual Error Write(std::string_view data, const Context& ctx) = 0;
  // Waits until what was written has left the machine (a serial port's
  // queue), while `ctx` lasts.
  virtual Error Drain(const Context& ctx) = 0;
  // Waits up to `wait` for bytes: how many arrived, 0 when none did. A line
  // that has gone away fails.
  virtual Result<std::size_t> Read(char* buf, std::size_t n, std::chrono::milliseconds wait,
                                   const Context& ctx) = 0;
  // Drops input not yet read.
  virtual void DiscardInput() = 0;
  // Sends the close-port string (within a bounded time) and closes the line.
  virtual void Close() = 0;
};

}  // namespace qv::scale
