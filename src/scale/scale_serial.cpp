// Reading a stable weight, and capturing raw data, from a scale on a serial port.
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/wait.h"
#include "scale/framing.h"
#include "scale/reading.h"
#include "scale/scale.h"
#include "scale/serial_port.h"

namespace qv::scale {

namespace {

struct PacketResult {
  OptText packet;
  std::string full;
  Error error;
};

// One serial connection; opened, used and closed within one operation.
struct serialScale {
  std::optional<SerialPort> Port;
  const Config& config;
  Context command;  // the command's context: an interrupt ends blocking writes

  Error initializeSerialPort();
  // Opens the port for one operation; a failure ends the time limit too.
  Error open(const Context& processCtx) {
    Error e = initializeSerialPort();
    if (e) processCtx.Cancel();
    return e;
  }
  void closeSerialPort();
  PacketResult getPacket(const Context& ctx, bool fillBuffer);
  // Sends the demand string (when set) and discards input after it when asked.
  Error sendDemand();
};

Error serialScale::initializeSerialPort() {
  const Config& c = config;
  auto opened = OpenSerialPort(c.PortName, *c.BaudRate, *c.DataBits, *c.Parity, *c.StopBits);
  if (!opened.ok()) {
    log::Error("Unable to open serial port. Error: " + opened.error.message());
    return Error::Wrap("open port", opened.error);
  }
  Port = opened.value;
  // A step after opening that fails closes the port again at once.
  auto give_up = [&](const Error& e) {
    (void)ClosePort(*Port);
    Port.reset();
    return e;
  };
  if (*c.ClearBuffer == 1) {
    if (Error e = DiscardInput(*Port)) {
      log::Error("Unable to clear input buffer. Error: " + e.message());
    }
  }
  if (Error e = SetReadTimeout(*Port, std::chrono::milliseconds(*c.IndividualReadTimeOut))) {
    log::Error("Unable to set read timeout. Error: " + e.message());
    return give_up(Error::Wrap("set read timeout", e));
  }
  if (Present(c.OpenPortString)) {
    if (Error e = WritePort(*Port, *c.OpenPortString, command)) {
      log::Error("Unable to write open port string. Error: " + e.message());
      return give_up(Error::Wrap("write open port", e));
    }
  }
  return Error();
}

void serialScale::closeSerialPort() {
  if (!Port) return;
  if (Present(config.ClosePortString)) {
    // A scale that stops reading must not hold the reply back for ever.
    const Context closing = CloseContext(command);
    if (Error e = WritePort(*Port, *config.ClosePortString, closing)) {
      log::Error("Unable to write close port string. Error: " + e.message());
    }
    if (Error e = DrainPort(*Port, closing)) {
      log::Error("Unable to drain serial port write buffer. Error: " + e.message());
    }
  }
  if (Error e = ClosePort(*Port)) log::Error("Unable to close serial port. Error: " + e.message());
  Port.reset();
}

Error serialScale::sendDemand() {
  if (!Present(config.DemandString)) return Error();
  if (Error e = WritePort(*Port, *config.DemandString, command)) {
    log::Error("Unable to write demand string. Error: " + e.message());
    return Error::Wrap("write demand", e);
  }
  if (*config.ClearBuffer == 1) {
    if (Error e = DiscardInput(*Port)) log::Error("Unable to clear input buffer. Error: " + e.message());
  }
  return Error();
}

PacketResult serialScale::getPacket(const Context& ctx, bool fillBuffer) {
  const std::size_t size = static_cast<std::size_t>(*config.BufferSize);
  PacketFramer framer(DelimiterBytes(*config.PacketStartChar),
                      DelimiterBytes(*config.PacketEndChar), fillBuffer);
  std::vector<char> readBuffer(size);
  for (;;) {
    if (ctx.Done()) return {std::nullopt, "", ctx.Cause()};
    const auto began = Clock::now();
    auto got = ReadPort(*Port, readBuffer.data(), size, ctx);
    if (!got.ok()) {
      // A device that fails every read at once (unplugged, line closed) would
      // otherwise be asked again without pause: let the read time-out pass first.
      SleepUntil(After(Port->read_timeout, began), ctx);
      return {std::nullopt, "", Error::Wrap("read interrupted", got.error)};
    }
    framer.Append(std::string_view(readBuffer.data(), got.value));
    if (!fillBuffer) {
      if (framer.packet() && !framer.packet()->empty()) return {framer.packet(), "", Error()};
      if (framer.openSize() > kMaxPacket) {
        return {std::nullopt, "",
                Error::New("packet longer than " + std::to_string(kMaxPacket) +
                           " bytes without end character")};
      }
    } else if (framer.total() > size) {
      return {framer.packet(), framer.full(), Error()};
    }
  }
}

// Every way out of an operation closes the port, then ends its time limit.
struct CloseOnExit {
  serialScale& s;
  const Context& ctx;
  ~CloseOnExit() {
    s.closeSerialPort();
    ctx.Cancel();
  }
};

}  // namespace

Result<std::optional<WeightMessage>> Config::getSerialPortWeight(const Context& parentCtx) const {
  const Context processCtx = ProcessContext(*this, parentCtx);
  serialScale scale{std::nullopt, *this, parentCtx};
  if (Error e = scale.open(processCtx)) return {std::nullopt, e};
  const CloseOnExit release{scale, processCtx};

  ReadingState st;
  auto timeLimitReply = [&] {
    return Result<std::optional<WeightMessage>>{st.TimeLimitReply(processCtx), Error()};
  };

  for (;;) {
    if (processCtx.Done()) return timeLimitReply();
    if (Error e = scale.sendDemand()) return {std::nullopt, e};
    std::string weightError;
    PacketResult got = scale.getPacket(processCtx, false);
    if (!got.error.ok()) {
      if (processCtx.Done()) return timeLimitReply();
      weightError = addToWeightError(weightError, got.error);
    }
    if (got.packet && !validateScaleInGrossMode(*got.packet, GrossModeString).ok()) {
      st.grossModeViolation = true;
      st.weights.clear();
      continue;
    }
    if (got.packet && showsMotion(*got.packet, *MotionChar)) {
      st.hasMotion = true;
      st.weights.clear();
      continue;
    }
    const Parsed parsed = parsePacket(*this, got.packet);
    if (!parsed.error.ok()) weightError = addToWeightError(weightError, parsed.error);
    if (!weightError.empty()) {
      st.lastWeightErrorStr = weightError;
      continue;
    }
    // With a pair already held, this packet sets off the comparison and its
    // own reading is not used.
    if (st.weights.size() >= 2) {
      if (auto weight = st.JudgePair(*this)) return {weight, Error()};
      continue;
    }
    st.weights.push_back(*parsed.reading);
  }
}

Result<std::optional<DebugMessage>> Config::getSerialPortDebugData(const Context& parentCtx) const {
  const Context processCtx = ProcessContext(*this, parentCtx);
  serialScale scale{std::nullopt, *this, parentCtx};
  if (Error e = scale.open(processCtx)) return {std::nullopt, e};
  const CloseOnExit release{scale, processCtx};

  if (Error e = scale.sendDemand()) return {std::nullopt, e};
  std::string weightError;
  PacketResult got = scale.getPacket(processCtx, true);
  if (!got.error.ok()) weightError = addToWeightError(weightError, got.error);
  if (got.packet) {
    if (Error e = validateScaleInGrossMode(*got.packet, GrossModeString)) {
      weightError = addToWeightError(weightError, e);
    }
  }
  const Parsed parsed = parsePacket(*this, got.packet);
  if (!parsed.error.ok()) weightError = addToWeightError(weightError, parsed.error);
  DebugMessage m;
  m.FullBuffer = CaptureText(got.full);
  m.Packet = CaptureOpt(got.packet);
  m.WeightString = CaptureOpt(parsed.field);
  if (!weightError.empty()) m.WeightError = weightError;
  return {m, Error()};
}

}  // namespace qv::scale
