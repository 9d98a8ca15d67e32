// Weighing scales: the configuration a command carries, its defaults, the
// reply records, and the three entry points used by the command handlers.
// Every operation runs on the calling thread and keeps nothing afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "camera/camera.h"
#include "scale/protocol.h"

namespace qv::scale {

using OptInt = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// Upper bound of bufferSize: each serial read reserves that many bytes.
inline constexpr std::int64_t kMaxBufferSize = 65536;

struct WeightMessage;
struct DebugMessage;
struct WatchMessage;
// Takes each message of a watch; false ends the watch (nobody listens).
using WatchSink = std::function<bool(const WatchMessage&)>;
// What zero, tare and clearing the tare ask of a scale.
enum class Order { kZero, kTare, kClearTare };

struct Config {
  std::string ScaleId;
  std::string ScaleType;
  std::string PortName;
  OptInt BaudRate;
  OptInt Parity;
  OptInt DataBits;
  OptInt StopBits;
  OptInt ClearBuffer;
  OptInt BufferSize;
  OptInt ProcessTimeout;
  OptInt IndividualReadTimeOut;
  OptText OpenPortString;
  OptText ClosePortString;
  OptText DemandString;
  OptInt PacketStartChar;
  OptInt PacketEndChar;
  OptInt WeightPosition;
  OptInt WeightLength;
  OptText MotionChar;
  OptInt Tolerance;
  OptInt AssumedDecimal;
  OptText Hostname;
  std::string GrossModeString;
  OptInt PortNo;
  std::vector<camera::Camera> Cameras;
  // Reading rules and zero/tare commands (see protocol.h); all optional.
  OptText Protocol;
  OptText ZeroString;
  OptText TareString;
  OptText ClearTareString;
  std::optional<bool> NoStartChar;
  OptText FieldSeparator;
  OptInt WeightField;
  OptInt UnitField;
  std::optional<bool> DecimalPoint;
  std::optional<Rules> StatusRules;
  std::optional<Rules> ZeroReplies;
  std::optional<Rules> TareReplies;
  std::optional<Rules> ClearTareReplies;
  // Set by prepare(): whether readings go by the rules above, and whether
  // the motion text was given (a preset's rules say motion otherwise).
  bool ruled = false;
  bool motionCharGiven = false;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("scaleId", &Config::ScaleId),
                      F("type", &Config::ScaleType),
                      F("portName", &Config::PortName),
                      F("baudRate", &Config::BaudRate),
                      F("parity", &Config::Parity),
                      F("dataBits", &Config::DataBits),
                      F("stopBits", &Config::StopBits),
                      F("clearBuffer", &Config::ClearBuffer),
                      F("bufferSize", &Config::BufferSize),
                      F("processTimeout", &Config::ProcessTimeout),
                      F("individualReadTimeOut", &Config::IndividualReadTimeOut),
                      F("openPortString", &Config::OpenPortString),
                      F("closePortString", &Config::ClosePortString),
                      F("demandString", &Config::DemandString),
                      F("packetStartChar", &Config::PacketStartChar),
                      F("packetEndChar", &Config::PacketEndChar),
                      F("weightPosition", &Config::WeightPosition),
                      F("weightLength", &Config::WeightLength),
                      F("motionChar", &Config::MotionChar),
                      F("tolerance", &Config::Tolerance),
                      F("assumedDecimal", &Config::AssumedDecimal),
                      F("hostname", &Config::Hostname),
                      F("grossModeString", &Config::GrossModeString),
                      F("portNo", &Config::PortNo),
                      F("cameras", &Config::Cameras),
                      F("protocol", &Config::Protocol),
                      F("zeroString", &Config::ZeroString),
                      F("tareString", &Config::TareString),
                      F("clearTareString", &Config::ClearTareString),
                      F("noStartChar", &Config::NoStartChar),
                      F("fieldSeparator", &Config::FieldSeparator),
                      F("weightField", &Config::WeightField),
                      F("unitField", &Config::UnitField),
                      F("decimalPoint", &Config::DecimalPoint),
                      F("statusRules", &Config::StatusRules),
                      F("zeroReplies", &Config::ZeroReplies),
                      F("tareReplies", &Config::TareReplies),
                      F("clearTareReplies", &Config::ClearTareReplies)};
  }

  // Fills defaults and lower limits in place; fails on a missing TCP address.
  Error applyDefaults();
  // After applyDefaults, for a known type: fails on a setting that cannot work.
  Error checkSettings() const;
  // applyDefaults, then the type, then checkSettings.
  Error prepare();
  void applySerialDefaults();
  Error applyIPDefaults();

  // Entry points (after applyDefaults, by type).
  Result<std::optional<WeightMessage>> GetWeight(const Context& ctx);
  Result<std::optional<DebugMessage>> GetDebugData(const Context& ctx);
  // Sends the zero, tare or clear-tare command and waits for the scale's
  // acknowledgement where its rules name one.
  Error SendOrder(Order order, const Context& ctx);
  // Follows the scale's readings until `until` ends (success) or the scale is
  // lost (the error), giving `sink` a message whenever what it shows changes.
  // `command` (of which `until` is a child) bounds opening and closing, so
  // that the close-port string still goes out when the watch is over.
  Error WatchWeight(const Context& command, const Context& until, const WatchSink& sink);

  Result<std::optional<WeightMessage>> getSerialPortWeight(const Context& parentCtx) const;
  Result<std::optional<WeightMessage>> getIPWeight(const Context& parentCtx) const;
  Result<std::optional<DebugMessage>> getSerialPortDebugData(const Context& parentCtx) const;
  Result<std::optional<DebugMessage>> getIPDebugData(const Context& parentCtx) const;
  // A stable weight read by the reading rules, serial and TCP alike.
  Result<std::optional<WeightMessage>> getRuledWeight(const Context& parentCtx) const;
  Error sendOrder(Order order, const Context& parentCtx) const;
  Error watchWeight(const Context& command, const Context& ctx, const WatchSink& sink) const;
};

// The reply of GetWeight: either a weight, or no weight and why.
struct WeightMessage {
  OptInt Weight;
  std::int64_t AssumedDecimal = 0;
  bool MotionDetected = false;
  bool ToleranceFailed = false;
  bool GrossModeViolation = false;
  OptText WeightError;
  // Read by a scale's rules (left out otherwise).
  OptText Unit;
  bool Net = false;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("weight", &WeightMessage::Weight),
                      F("assumedDecimal", &WeightMessage::AssumedDecimal),
                      F("motionDetected", &WeightMessage::MotionDetected),
                      F("toleranceFailed", &WeightMessage::ToleranceFailed),
                      F("grossModeViolation", &WeightMessage::GrossModeViolation),
                      F("weightError", &WeightMessage::WeightError),
                      json::OmitEmpty("unit", &WeightMessage::Unit),
                      json::OmitEmpty("net", &WeightMessage::Net)};
  }
};

// One message of a watch: the latest reading, and whether it and the one
// before agree within the tolerance with no motion.
struct WatchMessage {
  OptInt Weight;
  std::int64_t AssumedDecimal = 0;
  bool MotionDetected = false;
  bool Stable = false;
  OptText Unit;
  bool Net = false;
  OptText WeightError;

  bool operator==(const WatchMessage&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("weight", &WatchMessage::Weight),
                      F("assumedDecimal", &WatchMessage::AssumedDecimal),
                      F("motionDetected", &WatchMessage::MotionDetected),
                      F("stable", &WatchMessage::Stable),
                      json::OmitEmpty("unit", &WatchMessage::Unit),
                      json::OmitEmpty("net", &WatchMessage::Net),
                      json::OmitEmpty("weightError", &WatchMessage::WeightError)};
  }
};

// The reply of ZeroScale, TareScale and ClearTare: an empty object.
struct DoneMessage {
  static constexpr auto JsonFields() { return std::tuple{}; }
};

// The reply of GetDebugData: what the scale sent and how it was read.
struct DebugMessage {
  std::string FullBuffer;
  OptText Packet;
  OptText WeightString;
  OptText WeightError;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("fullBuffer", &DebugMessage::FullBuffer), F("packet", &DebugMessage::Packet),
                      F("weightString", &DebugMessage::WeightString),
                      F("weightError", &DebugMessage::WeightError)};
  }
};

struct PortListMessage {
  std::vector<std::string> Ports;
  static constexpr auto JsonFields() { return std::tuple{json::F("ports", &PortListMessage::Ports)}; }
};

struct PortListRequest {
  std::string ScaleType;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &PortListRequest::ScaleType)};
  }

  Result<std::optional<PortListMessage>> GetPorts() const;
  Result<std::optional<PortListMessage>> getSerialPorts() const;
};

// ---- evaluation of scale data ----

struct Parsed {
  OptText field;  // the weight field as cut, untrimmed
  OptInt reading;
  Error error;
};

// The serial variant: the integer parser's error is returned unchanged.
Parsed parsePacket(const Config& c, const OptText& packet);
// The TCP variant: parse failures read "parseInt error: ...".
Parsed parseIPPacket(const Config& c, std::string_view packet);
Error validateScaleInGrossMode(std::string_view scaleMessage, std::string_view grossModeIndicator);
bool showsMotion(std::string_view text, std::string_view motionChar);
// |x - y|, held at the largest value where the true difference is larger.
std::int64_t absDiffInt(std::int64_t x, std::int64_t y);
std::string addToWeightError(std::string weightError, const Error& newError);
std::string prefixError(const OptText& lastErrorValue, const Error& error);
// Base-10 signed 64-bit integer: optional sign, then digits only.
Result<std::int64_t> ParseInt(std::string_view s);
// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// The bytes a delimiter code matches; none for a value that is no code point.
OptText DelimiterBytes(std::int64_t code);

}  // namespace qv::scale
