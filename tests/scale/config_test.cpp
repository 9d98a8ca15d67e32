/*
 * Checks how scale settings are decoded from JSON into Config, what applyDefaults fills in or
 * raises, and which error prepare reports first. It also checks that reply messages always encode
 * every key. Decode fails the test on a decode error but still hands back the Config so later
 * checks run. Each table case streams its JSON into the failure output to show which input broke.
 */
#include <gtest/gtest.h>

#include "scale/scale.h"

namespace qv::scale {
namespace {

// Returns the Config even when decoding failed, so the test records that failure and carries on.
Config Decode(const std::string& json) {
  Config c;
  EXPECT_TRUE(json::DecodeText(json, c).ok()) << json;
  return c;
}

// Values below their lower limits are raised. Tolerance 0 becomes 60, processTimeout 500 becomes
// 1000, bufferSize 10 becomes 15, weightLength 2 becomes 3 and individualReadTimeOut 50 becomes
// 100. An empty motionChar becomes "M". For SERIAL the line settings get 9600, 0, 8 and 0, and
// both frame characters get 13.
TEST(ApplyDefaults, DefaultsAndLowerLimits) {
  Config c = Decode(R"({"type":"SERIAL","tolerance":0,"processTimeout":500,"bufferSize":10,)"
                    R"("weightLength":2,"individualReadTimeOut":50,"motionChar":""})");
  ASSERT_TRUE(c.applyDefaults().ok());
  EXPECT_EQ(c.BaudRate, 9600);
  EXPECT_EQ(c.Parity, 0);
  EXPECT_EQ(c.DataBits, 8);
  EXPECT_EQ(c.StopBits, 0);
  EXPECT_EQ(c.Tolerance, 60);
  EXPECT_EQ(c.ProcessTimeout, 1000);
  EXPECT_EQ(c.BufferSize, 15);
  EXPECT_EQ(c.WeightLength, 3);
  EXPECT_EQ(c.IndividualReadTimeOut, 100);
  EXPECT_EQ(c.MotionChar, "M");
  EXPECT_EQ(c.PacketStartChar, 13);
  EXPECT_EQ(c.PacketEndChar, 13);
  EXPECT_EQ(c.WeightPosition, 0);
  EXPECT_EQ(c.ClearBuffer, 0);
  EXPECT_EQ(c.AssumedDecimal, 0);

  // Tolerance -1 is kept unchanged, while processTimeout -5 is raised to 1000 like the too-small
  // 500 above.
  Config neg = Decode(R"({"type":"SERIAL","tolerance":-1,"processTimeout":-5})");
  ASSERT_TRUE(neg.applyDefaults().ok());
  EXPECT_EQ(neg.Tolerance, -1);
  EXPECT_EQ(neg.ProcessTimeout, 1000);
  // Any type other than SERIAL gets a 30000 processTimeout and leaves BaudRate absent.
  Config absent = Decode(R"({"type":"other"})");
  ASSERT_TRUE(absent.applyDefaults().ok());
  EXPECT_EQ(absent.ProcessTimeout, 30000);
  EXPECT_FALSE(absent.BaudRate.has_value());
}

// prepare returns only the first failing check, and an empty message means success. "<nil>" marks
// an absent setting, while an empty hostname prints nothing after the colon. The type name is
// matched exactly: "serial" is rejected. bufferSize accepts 65536 and rejects 65537.
TEST(ApplyDefaults, ChecksInOrderTypeFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"IP"})", "invalid Host Name: <nil>"},
      {R"({"type":"IP","hostname":""})", "invalid Host Name: "},
      {R"({"type":"IP","hostname":"scale"})", "invalid Port No: <nil>"},
      {R"({"type":"IP","hostname":"scale","portNo":0})", "invalid Port No: 0"},
      {R"({"type":"IP","hostname":"scale","portNo":4001})", ""},
      {R"({"type":"SERIAL","weightPosition":-1})", "invalid Weight Position: -1"},
      {R"({"type":"SERIAL","bufferSize":65537})", "invalid Buffer Size: 65537 (at most 65536)"},
      {R"({"type":"SERIAL","bufferSize":65536})", ""},
      // The type is looked at before the settings that depend on it.
      {R"({"type":"serial","weightPosition":-1})", "invalid scale type: serial"},
      {R"({"weightPosition":-1,"bufferSize":100000})", "invalid scale type: "},
      {R"({"type":"IP","weightPosition":-1})", "invalid Host Name: <nil>"},
      {R"({"type":"IP","hostname":"scale","portNo":4001,"weightPosition":-1})",
       "invalid Weight Position: -1"},
      // bufferSize is a serial setting: TCP reads its own chunks.
      {R"({"type":"IP","hostname":"scale","portNo":4001,"bufferSize":100000})", ""},
  };
  for (const auto& [json, err] : cases) {
    Config c = Decode(json);
    // message() is compared as text, so "" expects success.
    EXPECT_EQ(c.prepare().message(), err) << json;
  }
  // applyDefaults on an IP config leaves the serial line settings unset rather than filling them.
  Config ip = Decode(R"({"type":"IP","hostname":"scale","portNo":4001})");
  ASSERT_TRUE(ip.applyDefaults().ok());
  EXPECT_FALSE(ip.BaudRate.has_value());  // line settings stay absent over TCP
  EXPECT_FALSE(ip.StopBits.has_value());
}

// "PORTNAME" still lands in PortName, and an unknown key does not fail the decode. A wrong JSON
// type fails with a message naming the field path and the target type. For example, authType 256
// is one past the uint8 maximum of 255.
TEST(ConfigJson, DecodesStringsAndRejectsWrongTypes) {
  Config c = Decode(R"({"demandString":"W\r","PORTNAME":"/dev/x","cameras":[{"name":"dock",)"
                    R"("authType":2}],"unknown":1,"hostname":null})");
  EXPECT_EQ(c.DemandString, "W\r");
  EXPECT_EQ(c.PortName, "/dev/x");
  ASSERT_EQ(c.Cameras.size(), 1u);
  EXPECT_EQ(c.Cameras[0].Auth, 2);
  Config bad;
  EXPECT_EQ(json::DecodeText(R"({"baudRate":"9600"})", bad).message(),
            "cannot unmarshal string into field baudRate of type int64");
  EXPECT_EQ(json::DecodeText(R"({"tolerance":1.5})", bad).message(),
            "cannot unmarshal number 1.5 into field tolerance of type int64");
  EXPECT_EQ(json::DecodeText(R"({"cameras":[{"authType":256}]})", bad).message(),
            "cannot unmarshal number 256 into field cameras.authType of type uint8");
}

TEST(ReplyJson, AllKeysAlwaysWritten) {
  EXPECT_EQ(json::Encode(WeightMessage{}),
            R"({"weight":null,"assumedDecimal":0,"motionDetected":false,"toleranceFailed":false,)"
            R"("grossModeViolation":false,"weightError":null})");
  DebugMessage d;
  d.FullBuffer = "\r\n  12\xff";
  EXPECT_EQ(json::Encode(d),
            R"({"fullBuffer":"\r\n  12\ufffd","packet":null,"weightString":null,"weightError":null})");
  EXPECT_EQ(json::Encode(PortListMessage{}), R"({"ports":[]})");
}

}  // namespace
}  // namespace qv::scale
