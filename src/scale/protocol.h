// Reading rules for scales whose packets say more than a weight at a fixed
// place: fields split by a separator, a decimal point in the weight, a unit,
// and status codes or status bits (moving, net, busy, overload, ...). The
// `protocol` presets are tables of these same settings; a setting the user
// gives wins over the preset's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::scale {

struct Config;

// One rule that looks at a place in a packet. Where: `field` (with a field
// separator; negative counts from the end) or the whole packet, and in it
// `position` (negative counts from the end). What: `code` (the text at the
// position, or the start of the field), `bit` (that bit of the byte at the
// position is set), or `mask` and `value` (the byte at the position, masked,
// equals the value). A rule with no test matches whenever its place exists.
struct StatusRule {
  std::optional<std::int64_t> Field = {};
  std::optional<std::int64_t> Position = {};
  std::optional<std::string> Code = {};
  std::optional<std::int64_t> Bit = {};
  std::optional<std::int64_t> Mask = {};
  std::optional<std::int64_t> Value = {};
  // For a reading: "motion", "net", "negative", "unit" (with `unit`),
  // "decimals" (the masked byte plus `offset`), or any other text, which
  // names a state without a weight ("busy", "overload", ...). For an
  // acknowledgement: "ok", or what a refusal means.
  std::string Means;
  std::optional<std::string> Unit = {};
  std::optional<std::int64_t> Offset = {};

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("field", &StatusRule::Field),   F("position", &StatusRule::Position),
                      F("code", &StatusRule::Code),     F("bit", &StatusRule::Bit),
                      F("mask", &StatusRule::Mask),     F("value", &StatusRule::Value),
                      F("means", &StatusRule::Means),   F("unit", &StatusRule::Unit),
                      F("offset", &StatusRule::Offset)};
  }
};

using Rules = std::vector<StatusRule>;

// The most decimals a weight may have, and the most dummy zeros (negative
// decimals): scales show a handful at most.
inline constexpr std::int64_t kMaxDecimals = 9;
// The offsets a "decimals" rule may add to its byte (0 to 255): those that
// can give a count within the limits.
inline constexpr std::int64_t kMinDecimalsOffset = -255 - kMaxDecimals;
inline constexpr std::int64_t kMaxDecimalsOffset = kMaxDecimals;
// Fails when a "decimals" rule's offset is outside those limits.
Error CheckStatusRules(const Rules& rules);

// The names of the presets, for messages.
std::string KnownProtocols();
// Fills every setting of the named preset that `c` leaves unset. Fails on an
// unknown name.
Error ApplyProtocol(Config& c);

// What one packet says, read by the rules of a configuration.
struct Reading {
  std::optional<std::int64_t> weight;
  std::int64_t decimals = 0;
  std::optional<std::string> unit;
  bool motion = false;
  bool net = false;
  Error error;  // no weight: a state the scale reports, or a field that did not parse
};

// Reads a packet (start and end characters already removed).
Reading Interpret(const Config& c, std::string_view packet);

// The first rule of `rules` that matches `packet`, by the field separator of `c`.
const StatusRule* FirstMatch(const Config& c, const Rules& rules, std::string_view packet);

// A weight text: optional sign, digits with at most one decimal point, then
// optionally a unit. The digits as an integer, the number of decimals, and
// the unit when it is one we know (lower case).
struct WeightText {
  std::int64_t digits = 0;
  std::int64_t decimals = 0;
  std::optional<std::string> unit;
};
Result<WeightText> ParseWeightText(std::string_view text, bool decimalPoint);

// Packets between a start and an end character, or, without a start
// character, each ending at the end character and beginning after the one
// before. Bytes after a packet are kept for the next one; a start character
// inside an open packet begins it afresh. At most kMaxOpen bytes are held.
class PacketStream {
 public:
  static constexpr std::size_t kMaxOpen = 65536;

  PacketStream(std::optional<std::string> start, std::optional<std::string> end)
      : start_(std::move(start)), end_(std::move(end)) {}

  void Append(std::string_view bytes);
  // The next whole packet, if one has arrived.
  std::optional<std::string> Next();
  // Drops what is held (stale input).
  void Clear() {
    held_.clear();
    open_ = !start_;
  }
  // Set when bytes had to be dropped because a packet grew past kMaxOpen.
  bool TakeOverflow() { return std::exchange(overflow_, false); }

 private:
  std::optional<std::string> start_, end_;
  std::string held_;
  bool open_ = !start_;  // inside a packet (always, without a start character)
  bool overflow_ = false;
};

}  // namespace qv::scale
