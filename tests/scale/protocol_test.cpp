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
    // The packet is shown without the blanks and line ends around it.
    EXPECT_EQ(r.value->WeightError.value_or("").find("\\r\""), std::string::npos) << *r.value->WeightError;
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

TEST(Protocols, WeightTexts) {
  const struct {
    const char* text;
    bool point;
    long long digits;
    int decimals;
    const char* unit;  // "" none; nullptr: the text is refused
  } cases[] = {
      {"    12.345 kg", true, 12345, 3, "kg"},
      {"+001234kg", true, 1234, 0, "kg"},
      {"-0.50 LB", true, -50, 2, "lb"},
      {"12.345N", true, 12345, 3, ""},  // a net mark, not a unit
      {"  1234\r", false, 1234, 0, ""},
      {"12.5", false, 0, 0, nullptr},
      {"1.2.3", true, 0, 0, nullptr},
      {"kg", true, 0, 0, nullptr},
      {"+", true, 0, 0, nullptr},
      {"+       ", true, 0, 0, nullptr},
      {"12 3", true, 0, 0, nullptr},
      {"99999999999999999999", true, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto w = ParseWeightText(c.text, c.point);
    if (c.unit == nullptr) {
      EXPECT_FALSE(w.ok());
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error.message();
    EXPECT_EQ(w.value.digits, c.digits);
    EXPECT_EQ(w.value.decimals, c.decimals);
    EXPECT_EQ(w.value.unit.value_or(""), c.unit);
  }
}

TEST(Protocols, PacketsAreFramedAcrossReads) {
  // Without a start character: each packet ends at the end character and
  // begins after the one before, however the bytes are cut.
  PacketStream lines(std::nullopt, "\n");
  for (char ch : std::string("S S 1 g\r\nS D 2 g\r\n\n")) lines.Append(std::string(1, ch));
  EXPECT_EQ(lines.Next().value_or("-"), "S S 1 g\r");
  EXPECT_EQ(lines.Next().value_or("-"), "S D 2 g\r");
  EXPECT_FALSE(lines.Next().has_value());  // an empty line is no packet

  // A start character inside an open packet begins it afresh: a continuous
  // Toledo checksum that happens to be STX does not shift the fields.
  PacketStream stx("\x02", "\r");
  stx.Append("junk\x02*0 001234000000\r\x02\x02*0 001235000000\r");
  EXPECT_EQ(stx.Next().value_or("-"), "*0 001234000000");
  EXPECT_EQ(stx.Next().value_or("-"), "*0 001235000000");

  // A packet that never ends is dropped once it passes the limit, and
  // framing goes on after it.
  PacketStream endless("\x02", "\r");
  endless.Append("\x02" + std::string(PacketStream::kMaxOpen + 1, '1'));
  EXPECT_FALSE(endless.Next().has_value());
  EXPECT_TRUE(endless.TakeOverflow());
  endless.Append("\x02" "42\r");
  EXPECT_EQ(endless.Next().value_or("-"), "42");
}

TEST(Protocols, ContinuousToledoStatusBytes) {
  // Status A's low bits place the decimal point, or add dummy zeros; B and C
  // give sign, net, motion and unit.
  Config c = Serial("/dev/null", R"("protocol":"toledo-continuous")");
  ASSERT_TRUE(c.prepare().ok());
  const struct {
    std::string packet;
    long long weight;
    int decimals;
    const char* unit;
    bool net, motion;
  } cases[] = {
      {"\x2D\x30\x20" "012345000000", 12345, 3, "kg", false, false},
      {"\x2D\x20\x20" "012345000000", 12345, 3, "lb", false, false},
      {"\x28\x30\x20" "000123000000", 12300, 0, "kg", false, false},
      {"\x29\x30\x20" "000123000000", 1230, 0, "kg", false, false},
      {"\x2A\x3B\x20" "  1234000000", -1234, 0, "kg", true, true},
      {"\x2C\x30\x21" "001234000000", 1234, 2, "g", false, false},
      {"\x2C\x30\x23" "001234000000", 1234, 2, "oz", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.packet);
    const Reading r = Interpret(c, k.packet);
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.weight.value_or(-1), k.weight);
    EXPECT_EQ(r.decimals, k.decimals);
    EXPECT_EQ(r.unit.value_or(""), k.unit);
    EXPECT_EQ(r.net, k.net);
    EXPECT_EQ(r.motion, k.motion);
  }
  EXPECT_EQ(Interpret(c, "\x2C\x34\x20" "001234000000").error.message().substr(0, 26),
            "scale reports out of range");
}

TEST(Protocols, TheLowestWeightTextIsOutOfRangeWhenTurned) {
  // -9223372036854775808 parses, but neither turns positive (a sign bit)
  // nor takes dummy zeros.
  for (const char* rule : {R"({"field":0,"code":"-","means":"negative"})",
                           R"({"field":0,"code":"-","means":"decimals","mask":0,"offset":-1})"}) {
    SCOPED_TRACE(rule);
    Config c = Serial("/dev/null", std::string(R"("fieldSeparator":",","weightField":1,"statusRules":[)") + rule + "]");
    ASSERT_TRUE(c.prepare().ok());
    const Reading r = Interpret(c, "-,-9223372036854775808");
    EXPECT_FALSE(r.weight.has_value()) << *r.weight;
    EXPECT_EQ(r.error.message().substr(0, 19), "weight out of range");
  }
}

TEST(Protocols, DecimalsRulesStayWithinAHandfulOfDecimals) {
  // Offsets that could overflow the sum, or give no count a scale shows, are
  // a configuration error; a count out of range is the reading's error.
  for (const char* offset : {"9223372036854775800", "-9223372036854775808", "10", "-265"}) {
    SCOPED_TRACE(offset);
    Config c = Serial("/dev/null", std::string(R"("statusRules":[{"position":0,"mask":255,"means":"decimals","offset":)") +
                                       offset + "}]");
    EXPECT_EQ(c.prepare().message(), std::string("invalid statusRules offset ") + offset +
                                         ": a decimals rule adds -264 to 9 to its byte (a weight has at most 9 decimals)");
  }
  const struct {
    const char* rule;
    const char* packet;
    long long weight;
    int decimals;
    const char* error;
  } cases[] = {
      // An ASCII digit as the count: '3' is 51.
      {R"({"position":0,"mask":255,"means":"decimals","offset":-48})", "3001234", 1234, 3, ""},
      {R"({"position":0,"mask":255,"means":"decimals","offset":9})", "5001234", 0, 0,
       "scale reports 62 decimals (-9 to 9 can be read): \"5001234\""},
      {R"({"position":0,"mask":255,"means":"decimals","offset":-264})", "5001234", 0, 0,
       "scale reports -211 decimals (-9 to 9 can be read): \"5001234\""},
      {R"({"position":0,"mask":15,"means":"decimals","offset":-9})", "0001234", 1234000000000, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    Config c = Serial("/dev/null", std::string(R"("weightPosition":1,"weightLength":6,"statusRules":[)") + k.rule + "]");
    ASSERT_TRUE(c.prepare().ok());
    const Reading r = Interpret(c, k.packet);
    EXPECT_EQ(r.error.message(), k.error);
    EXPECT_EQ(r.weight.value_or(0), k.weight);
    if (r.weight) {
      EXPECT_EQ(r.decimals, k.decimals);
    }
  }
}

TEST(Protocols, UnknownProtocolIsRefused) {
  Config c = Serial("/dev/null", R"("protocol":"mt-sisc")");
  auto r = c.GetWeight(Context::Background());
  EXPECT_EQ(r.error.message(),
            "unknown scale protocol: \"mt-sisc\" (known: mt-sics, toledo-8217, toledo-continuous, nci, cas)");
}

}  // namespace
}  // namespace qv::scale
