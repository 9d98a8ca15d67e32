// Scales read by their rules: the protocol presets against the simulator
// speaking each protocol over a pseudo-terminal and over TCP, zero and tare
// with the scale's acknowledgements, and the rules as settings of their own.
#include "scale/protocol.h"

#include "scale_fixture.h"

namespace qv::scale {
namespace {

using namespace testing;
using test::ScaleSim;

std::string Ruled(long long w, int decimals, const std::string& unit, bool net = false) {
  std::string s = R"({"weight":)" + std::to_string(w) + R"(,"assumedDecimal":)" + std::to_string(decimals) +
                  R"(,"motionDetected":false,"toleranceFailed":false,"grossModeViolation":false,"weightError":null)";
  if (!unit.empty()) s += R"(,"unit":")" + unit + "\"";
  if (net) s += R"(,"net":true)";
  return s + "}";
}

// A configuration for the simulator over a pseudo-terminal or TCP.
Config For(const ScaleSim& sim, bool tcp, const std::string& extra) {
  return tcp ? Ip(sim.port(), extra) : Serial(sim.path(), extra);
}

ScaleSim Start(bool tcp, std::vector<std::string> args) {
  args.insert(args.begin(), tcp ? "--tcp" : "--pty");
  if (tcp) args.insert(args.begin() + 1, "0");
  return ScaleSim(std::move(args));
}

TEST(Protocols, EachPresetReadsTheSimulatedScale) {
  // Each list starts moving, so the reading must wait for the scale to settle.
  const struct {
    const char* protocol;
    const char* weights;
    std::string reply;
  } cases[] = {
      {"mt-sics", "M12.300,12.345", Ruled(12345, 3, "kg")},
      {"mt-sics", "M1,-0.50", Ruled(-50, 2, "kg")},
      {"toledo-8217", "M12.300,12.345", Ruled(12345, 3, "")},
      {"toledo-8217", "N01.500", Ruled(1500, 3, "", true)},
      {"toledo-continuous", "M12.300,12.345", Ruled(12345, 3, "kg")},
      {"toledo-continuous", "N-250.5", Ruled(-2505, 1, "kg", true)},
      {"nci", "M12.300,01.234", Ruled(1234, 3, "kg")},
      {"nci", "N123", Ruled(123, 0, "kg", true)},
      {"cas", "M12.300,123.45", Ruled(12345, 2, "kg")},
      {"cas", "N-7", Ruled(-7, 0, "kg", true)},
  };
  for (const bool tcp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.protocol) + " " + c.weights + (tcp ? " over TCP" : " on a pty"));
      ScaleSim sim = Start(tcp, {"--profile", c.protocol, "--weights", c.weights, "--interval", "20"});
      EXPECT_REPLY(Weigh(For(sim, tcp, std::string(R"("protocol":")") + c.protocol + "\"")), c.reply);
    }
  }
}

TEST(Protocols, StatesWithoutAWeightAreTheReadingsError) {
  const struct {
    const char* protocol;
    const char* state;
  } cases[] = {
      {"mt-sics", "overload"},
      {"toledo-8217", "overload"},
      {"toledo-continuous", "out of range"},
      {"nci", "overload"},
      {"cas", "overload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    ScaleSim sim = Start(false, {"--profile", c.protocol, "--weights", "O1", "--interval", "20"});
    auto r = Weigh(Serial(sim.path(), std::string(R"("protocol":")") + c.protocol + "\""));
    ASSERT_TRUE(r.ok()) << r.error.message();
    ASSERT_TRUE(r.value.has_value());
    EXPECT_FALSE(r.value->Weight.has_value());
    const std::string expected = std::string("scale process timeout, scale reports ") + c.state + ": ";
    EXPECT_EQ(r.value->WeightError.value_or("").substr(0, expected.size()), expected);
  }
}

TEST(Protocols, ZeroAndTareSucceedAndFailAsTheScaleSays) {
  const struct {
    const char* protocol;
    const char* weights;
    Order order;
    const char* error;  // empty: success
  } cases[] = {
      {"mt-sics", "0.002", Order::kZero, ""},
      {"mt-sics", "M0.002", Order::kZero, "scale refused to zero: moving or out of range (Z I)"},
      {"mt-sics", "R0.900", Order::kZero, "scale refused to zero: above the zero range (Z +)"},
      {"mt-sics", "1.500", Order::kTare, ""},
      {"mt-sics", "M1.500", Order::kTare, "scale refused to tare: moving or busy (T I)"},
      {"mt-sics", "1.500", Order::kClearTare, ""},
      {"toledo-8217", "0.002", Order::kZero, ""},
      {"toledo-8217", "M0.002", Order::kZero, "scale refused to zero: moving (?a)"},
      {"toledo-8217", "R0.900", Order::kZero, "scale refused to zero: outside the zero capture range (?h)"},
      {"toledo-8217", "1.500", Order::kTare, ""},
      {"toledo-8217", "M1.500", Order::kTare, "scale refused to tare: moving (?a)"},
      {"toledo-8217", "M1.500", Order::kClearTare, ""},  // not acknowledged: written is done
      {"nci", "0.002", Order::kZero, ""},
      {"nci", "M0.002", Order::kZero, "scale refused to zero: moving (S10)"},
      {"nci", "R0.900", Order::kZero, "scale refused to zero: outside the zero range (S00)"},
      {"nci", "1", Order::kTare, "no command to tare this scale: set tareString"},
      {"cas", "1", Order::kZero, "no command to zero this scale: set zeroString"},
  };
  for (const bool tcp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.protocol) + " " + c.weights + " " + c.error + (tcp ? " over TCP" : ""));
      ScaleSim sim = Start(tcp, {"--profile", c.protocol, "--weights", c.weights});
      Config config = For(sim, tcp, std::string(R"("protocol":")") + c.protocol + "\"");
      EXPECT_EQ(config.SendOrder(c.order, Context::Background()).message(), c.error);
    }
  }
}

TEST(Protocols, ZeroWaitsPastReadingsForTheAnswerAndGivesUpAtTheTimeLimit) {
  // A streaming balance: SI answers keep coming; the Z answer is found among them.
  ScaleSim streaming({"--pty", "--profile", "mt-sics", "--mode", "stream", "--interval", "5",
                      "--weights", "0.001"});
  Config c = Serial(streaming.path(), R"("protocol":"mt-sics")");
  EXPECT_EQ(c.SendOrder(Order::kZero, Context::Background()).message(), "");
  // A scale that never answers: the command fails at the time limit.
  ScaleSim silent({"--pty", "--silent"});
  Config quiet = Serial(silent.path(), R"("protocol":"mt-sics")");
  EXPECT_EQ(quiet.SendOrder(Order::kZero, Context::Background()).message(),
            "no answer from the scale to zero: scale process timeout");
}

TEST(Protocols, TheRulesAreSettingsOfTheirOwn) {
  // The 8217 preset written out by hand for a scale we do not know, and a
  // setting given next to a preset winning over the preset's.
  const std::string byHand =
      R"("demandString":"W","packetStartChar":2,"packetEndChar":13,"fieldSeparator":"?",)"
      R"("weightField":0,"decimalPoint":true,"statusRules":[)"
      R"({"field":0,"position":-1,"code":"N","means":"net"},)"
      R"({"field":1,"position":0,"bit":0,"means":"motion"},)"
      R"({"field":1,"position":0,"bit":1,"means":"overload"}])";
  ScaleSim sim({"--pty", "--profile", "toledo-8217", "--weights", "M1.000,N12.345"});
  EXPECT_REPLY(Weigh(Serial(sim.path(), byHand)), Ruled(12345, 3, "", true));

  const test::TempDir dir;
  const std::string record = dir.path() + "/received";
  ScaleSim balance({"--pty", "--profile", "mt-sics", "--weights", "M1.000,2.500", "--record", record});
  EXPECT_REPLY(Weigh(Serial(balance.path(), R"("protocol":"mt-sics","demandString":"S\r\n")")),
               Ruled(2500, 3, "kg"));
  const std::string sent = test::ReadFile(record);
  EXPECT_EQ(sent.find("SI"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(0, 3), "S\r\n");
}

TEST(Protocols, UnknownProtocolIsRefused) {
  Config c = Serial("/dev/null", R"("protocol":"mt-sisc")");
  auto r = c.GetWeight(Context::Background());
  EXPECT_EQ(r.error.message(),
            "unknown scale protocol: \"mt-sisc\" (known: mt-sics, toledo-8217, toledo-continuous, nci, cas)");
}

}  // namespace
}  // namespace qv::scale
