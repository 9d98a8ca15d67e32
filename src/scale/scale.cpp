// Scale configuration defaults and the entry points that choose between the
// serial and the TCP operations.
#include "scale/scale.h"

#include "base/log.h"
#include "base/ports.h"
#include "scale/reading.h"
#include "scale/serial_port.h"

namespace qv::scale {

namespace {

// Both an absent value and an explicit 0 are replaced, so a field can never end up 0 through this
// call: a baudRate of 0 becomes 9600.
void DefaultIfZero(OptInt& v, std::int64_t def) {
  if (!v || *v == 0) v = def;
}
// This dereferences `v`, so the value must be present. In applyDefaults each call follows a
// DefaultIfZero on the same field, which makes sure of that. For example, a bufferSize of 10
// becomes 15.
void RaiseTo(OptInt& v, std::int64_t min) {
  if (*v < min) v = min;
}

Error InvalidType(const std::string& type) { return Error::New("invalid scale type: " + type); }

}  // namespace

void Config::applySerialDefaults() {
  DefaultIfZero(BaudRate, 9600);
  // With a default of 0, this only turns an absent parity into 0; a given value is kept.
  DefaultIfZero(Parity, 0);
  DefaultIfZero(DataBits, 8);
  DefaultIfZero(StopBits, 0);
}

Error Config::applyIPDefaults() {
  // Absent values show as <nil>, as the extension's own messages do.
  if (!Hostname || Hostname->empty()) {
    std::string msg = "invalid Host Name: ";
    msg.append(Hostname ? *Hostname : "<nil>");
    return Error::New(std::move(msg));
  }
  if (!PortNo || *PortNo == 0) {
    std::string msg = "invalid Port No: ";
    msg.append(PortNo ? std::to_string(*PortNo) : "<nil>");
    return Error::New(std::move(msg));
  }
  // This runs only once the port is known to be present and nonzero. The range check itself is
  // left to CheckPort.
  if (Error e = CheckPort(*PortNo, PortUse::kScale)) return Error::Wrap("invalid Port No", e);
  DefaultIfZero(BufferSize, 300);
  DefaultIfZero(ProcessTimeout, 30000);
  DefaultIfZero(IndividualReadTimeOut, 300);
  return Error();
}

Error Config::applyDefaults() {
  // Any type other than these two gets only the shared defaults below. prepare rejects it
  // afterwards, so checkSettings never sees an unknown type.
  if (ScaleType == "SERIAL") applySerialDefaults();
  if (ScaleType == "IP") {
    if (Error e = applyIPDefaults()) return e;
  }
  DefaultIfZero(BufferSize, 300);
  RaiseTo(BufferSize, 15);
  // These fields are filled only when absent. A given value, even a negative one, is kept, and
  // checkSettings later rejects a negative weightPosition.
  if (!ClearBuffer) ClearBuffer = 0;
  DefaultIfZero(ProcessTimeout, 30000);
  RaiseTo(ProcessTimeout, 1000);
  DefaultIfZero(IndividualReadTimeOut, 300);
  RaiseTo(IndividualReadTimeOut, 100);
  DefaultIfZero(PacketStartChar, 13);
  DefaultIfZero(PacketEndChar, 13);
  if (!WeightPosition) WeightPosition = 0;
  DefaultIfZero(WeightLength, 6);
  RaiseTo(WeightLength, 3);
  // An absent or empty motion text becomes "M".
  if (!MotionChar || MotionChar->empty()) MotionChar.emplace(1, 'M');
  DefaultIfZero(Tolerance, 60);
  if (!AssumedDecimal) AssumedDecimal = 0;
  return Error();
}

Error Config::checkSettings() const {
  // Settings that cannot work: a weight field before the start of the data,
  // and serial reads larger than any scale needs (TCP does not use bufferSize).
  if (*WeightPosition < 0) {
    return Error::New("invalid Weight Position: " + std::to_string(*WeightPosition));
  }
  if (ScaleType == "SERIAL" && *BufferSize > kMaxBufferSize) {
    return Error::New("invalid Buffer Size: " + std::to_string(*BufferSize) + " (at most " +
                      std::to_string(kMaxBufferSize) + ")");
  }
  if (StatusRules) return CheckStatusRules(*StatusRules);
  return Error();
}

Error Config::prepare() {
  // This is read before applyDefaults, which would otherwise fill MotionChar with "M" and hide
  // whether the caller gave one.
  motionCharGiven = Present(MotionChar);
  if (Error e = ApplyProtocol(*this)) return e;
  // This is computed after ApplyProtocol, so rule fields filled in by the protocol count as well.
  ruled = Protocol || NoStartChar || FieldSeparator || WeightField || UnitField || DecimalPoint ||
          StatusRules;
  if (Error e = applyDefaults()) return e;
  if (ScaleType != "IP" && ScaleType != "SERIAL") return InvalidType(ScaleType);
  return checkSettings();
}

Result<std::optional<WeightMessage>> Config::GetWeight(const Context& ctx) {
  if (Error e = prepare()) return {std::nullopt, e};
  // A ruled scale goes to the rule reader for both types, ahead of the per-type readers.
  if (ruled) return getRuledWeight(ctx);
  if (ScaleType == "IP") return getIPWeight(ctx);
  // Only SERIAL reaches this point, because prepare has already rejected every other type.
  return getSerialPortWeight(ctx);
}

Error Config::SendOrder(Order order, const Context& ctx) {
  if (Error e = prepare()) return e;
  return sendOrder(order, ctx);
}

Error Config::WatchWeight(const Context& command, const Context& until, const WatchSink& sink) {
  if (Error e = prepare()) return e;
  return watchWeight(command, until, sink);
}

Result<std::optional<DebugMessage>> Config::GetDebugData(const Context& ctx) {
  if (Error e = prepare()) return {std::nullopt, e};
  if (ScaleType == "IP") return getIPDebugData(ctx);
  return getSerialPortDebugData(ctx);
}

Result<std::optional<PortListMessage>> PortListRequest::GetPorts() const {
  // A TCP scale has no ports to list, so it gets an empty list and no error.
  if (ScaleType == "IP") return {PortListMessage{}, Error()};
  if (ScaleType == "SERIAL") return getSerialPorts();
  Error e = InvalidType(ScaleType);
  log::Error("Invalid Scale Type error: " + e.message());
  return {std::nullopt, e};
}

Result<std::optional<PortListMessage>> PortListRequest::getSerialPorts() const {
  auto ports = ListSerialPorts();
  // A failure to list the ports is passed on unchanged, with no list.
  if (!ports.ok()) return {std::nullopt, ports.error};
  return {PortListMessage{std::move(ports.value)}, Error()};
}

}  // namespace qv::scale
