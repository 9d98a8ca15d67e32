/*
 * Puts a serial port and a TCP connection behind the same Link interface. Open picks by ScaleType:
 * "IP" dials Hostname:PortNo within `opening`, and anything else opens the serial port with its
 * line settings. Both then send the open-port string within `opening`. Each link keeps the
 * configuration by reference and the command context, and its destructor runs Close, which sends
 * the close-port string within CloseContext(command) before closing.
 */
#include "scale/link.h"

#include "base/log.h"
#include "scale/reading.h"
#include "scale/serial_port.h"
#include "base/tcp.h"

namespace qv::scale {

namespace {

class SerialLink final : public Link {
 public:
  // The Config is held by reference, so it must outlive the link.
  SerialLink(SerialPort port, const Config& c, Context command)
      : port_(port), config_(c), command_(std::move(command)) {}
  ~SerialLink() override { Close(); }

  Error Write(std::string_view data, const Context& ctx) override { return WritePort(port_, data, ctx); }
  Error Drain(const Context& ctx) override { return DrainPort(port_, ctx); }
  Result<std::size_t> Read(char* buf, std::size_t n, std::chrono::milliseconds wait,
                           const Context& ctx) override {
    // Each read sets the port's timeout to this wait first.
    port_.read_timeout = wait;
    return ReadPort(port_, buf, n, ctx);
  }
  void DiscardInput() override {
    if (Error e = scale::DiscardInput(port_)) log::Error("Unable to clear input buffer. Error: " + e.message());
  }
  void Close() override {
    if (port_.fd < 0) return;
    // The close-port string and its drain are bounded by the context CloseContext derives from the
    // command, and their failures are only logged.
    if (Present(config_.ClosePortString)) {
      const Context closing = CloseContext(command_);
      if (Error e = WritePort(port_, *config_.ClosePortString, closing)) {
        log::Error("Unable to write close port string. Error: " + e.message());
      }
      if (Error e = DrainPort(port_, closing)) {
        log::Error("Unable to drain serial port write buffer. Error: " + e.message());
      }
    }
    if (Error e = ClosePort(port_)) log::Error("Unable to close serial port. Error: " + e.message());
  }

 private:
  SerialPort port_;
  const Config& config_;
  Context command_;
};

class TcpLink final : public Link {
 public:
  TcpLink(TcpConn conn, const Config& c, Context command)
      : conn_(std::move(conn)), config_(c), command_(std::move(command)) {}
  ~TcpLink() override { Close(); }

  Error Write(std::string_view data, const Context& ctx) override { return TcpWrite(conn_, data, ctx); }
  // A TCP write has nothing queued to drain, so this returns at once.
  Error Drain(const Context&) override { return Error(); }
  Result<std::size_t> Read(char* buf, std::size_t n, std::chrono::milliseconds wait,
                           const Context& ctx) override {
    // The deadline is set anew for each read; a timeout or an ended context becomes 0 bytes with
    // no error, as the Link contract asks, and other failures pass through.
    SetReadDeadline(conn_, After(wait));
    auto got = TcpRead(conn_, buf, n, ctx);
    if (got.error.Is(ErrorKind::kTimeout) || (!got.ok() && ctx.Done())) return {0, Error()};
    return got;
  }
  void DiscardInput() override {}
  void Close() override {
    if (conn_.fd < 0) return;
    if (Present(config_.ClosePortString)) {
      if (Error e = TcpWrite(conn_, *config_.ClosePortString, CloseContext(command_))) {
        log::Error("Unable to write close port string: " + e.message());
      }
    }
    TcpClose(conn_);
    // Marking the connection closed makes the destructor's later Close return at once.
    conn_.fd = -1;
  }

 private:
  TcpConn conn_;
  const Config& config_;
  Context command_;
};

}  // namespace

Result<std::unique_ptr<Link>> Link::Open(const Config& c, const Context& command) {
  return Open(c, command, command);
}

Result<std::unique_ptr<Link>> Link::Open(const Config& c, const Context& command, const Context& opening) {
  std::unique_ptr<Link> link;
  // Hostname and PortNo, or the serial line settings, are dereferenced unchecked, so the
  // configuration must have them set.
  if (c.ScaleType == "IP") {
    const std::string address = *c.Hostname + ":" + std::to_string(*c.PortNo);
    auto conn = Dial(address, opening);
    if (!conn.ok()) {
      log::Error("Unable to connect to IP scale at " + address + ": " + conn.error.message());
      return {nullptr, Error::Wrap("unable to connect to " + address, conn.error)};
    }
    link = std::make_unique<TcpLink>(std::move(conn.value), c, command);
  } else {
    auto opened = OpenSerialPort(c.PortName, *c.BaudRate, *c.DataBits, *c.Parity, *c.StopBits);
    if (!opened.ok()) {
      log::Error("Unable to open serial port. Error: " + opened.error.message());
      return {nullptr, Error::Wrap("open port", opened.error)};
    }
    link = std::make_unique<SerialLink>(opened.value, c, command);
    // With ClearBuffer at 1, stale serial input is dropped before the open-port string.
    if (*c.ClearBuffer == 1) link->DiscardInput();
  }
  if (Present(c.OpenPortString)) {
    // On failure the link is destroyed on return, and its destructor's Close still sends the
    // close-port string.
    if (Error e = link->Write(*c.OpenPortString, opening)) {
      log::Error("Unable to write open port string. Error: " + e.message());
      return {nullptr, Error::Wrap("write open port", e)};
    }
  }
  return {std::move(link), Error()};
}

}  // namespace qv::scale
