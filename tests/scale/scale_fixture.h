// Building scale configurations for the simulator and reading through them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "scale/scale.h"
#include "support/support.h"

namespace qv::scale::testing {

// Joins JSON members, leaving out empty ones.
inline std::string Members(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty() || b == ",") return a;
  return a + (b[0] == ',' ? "" : ",") + b;
}

inline Config Make(const std::string& json) {
  Config c;
  Error e = json::DecodeText(json, c);
  EXPECT_TRUE(e.ok()) << e.message() << "\n" << json;
  return c;
}

// A serial configuration for the simulated port, with the given extra members.
// (Built by appending: gcc 12 at -O2 warns wrongly about "{" + string.)
inline std::string Object(const std::string& members) {
  std::string out = "{";
  out += members;
  out += '}';
  return out;
}

inline Config Serial(const std::string& path, const std::string& extra = "") {
  return Make(Object(Members(R"("type":"SERIAL","portName":")" + path + R"(","processTimeout":1000)", extra)));
}

// A TCP configuration for the simulated scale on 127.0.0.1.
inline Config Ip(int port, const std::string& extra = "", const std::string& host = "127.0.0.1") {
  return Make(Object(Members(R"("type":"IP","hostname":")" + host + R"(","portNo":)" +
                                 std::to_string(port) + R"(,"processTimeout":1000)",
                             extra)));
}

inline Result<std::optional<WeightMessage>> Weigh(Config c) {
  return c.GetWeight(Context::Background());
}

inline Result<std::optional<DebugMessage>> Capture(Config c) {
  return c.GetDebugData(Context::Background());
}

// Compares whole reply records through their JSON form, which shows every field.
#define EXPECT_REPLY(result, json_text)                              \
  do {                                                               \
    const auto& r_ = (result);                                       \
    EXPECT_TRUE(r_.ok()) << r_.error.message();                      \
    ASSERT_TRUE(r_.value.has_value());                               \
    EXPECT_EQ(::qv::json::Encode(*r_.value), std::string(json_text)); \
  } while (0)

// The worked configurations of the simulator's profiles (see the README).
inline const char kCsvSerial[] =
    R"("packetStartChar":10,"packetEndChar":13,"weightPosition":6,"weightLength":7,)"
    R"("motionChar":"US","grossModeString":"GS")";
inline const char kCsvIp[] =
    R"("weightPosition":6,"weightLength":7,"motionChar":"US","grossModeString":"GS")";
inline const char kStandardSerial[] =
    R"("packetStartChar":10,"packetEndChar":13,"weightPosition":4,"weightLength":10,)"
    R"("motionChar":"M","grossModeString":"G")";
inline const char kDemandSerial[] =
    R"("demandString":"W","packetStartChar":2,"packetEndChar":13,"weightPosition":0,)"
    R"("weightLength":6,"motionChar":"?")";

inline std::string Weight(long long w, int decimals = 0) {
  return R"({"weight":)" + std::to_string(w) + R"(,"assumedDecimal":)" + std::to_string(decimals) +
         R"(,"motionDetected":false,"toleranceFailed":false,"grossModeViolation":false,"weightError":null})";
}

inline std::string NoWeight(const std::string& error, bool motion = false, bool tolerance = false,
                            bool gross = false) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string(R"({"weight":null,"assumedDecimal":0,"motionDetected":)") + b(motion) +
         R"(,"toleranceFailed":)" + b(tolerance) + R"(,"grossModeViolation":)" + b(gross) +
         R"(,"weightError":)" + json::Encode(error) + "}";
}

}  // namespace qv::scale::testing
