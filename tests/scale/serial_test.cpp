// Reading weights from a scale on a serial line: the simulator on a
// pseudo-terminal plays the scale.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "scale/serial_port.h"
#include "scale_fixture.h"

namespace qv::scale {
namespace {

using namespace testing;
using test::ScaleSim;

// Each case starts the simulator on a pty with one profile and reads it with that profile's worked
// settings.
TEST(SerialWeight, ProfilesReadWithTheirWorkedSettings) {
  const struct {
    std::vector<std::string> sim;
    std::string settings;
    long long weight;
  } cases[] = {
      {{"--profile", "csv", "--weights", "1234"}, kCsvSerial, 1234},
      {{"--profile", "csv", "--weights", "-50"}, kCsvSerial, -50},
      {{"--profile", "standard", "--weights", "1234"}, kStandardSerial, 1234},
      {{"--profile", "standard", "--weights", "N-75"}, R"("packetStartChar":10,"packetEndChar":13,)"
                                                      R"("weightPosition":4,"weightLength":10)", -75},
      {{"--profile", "demand", "--weights", "1234"}, kDemandSerial, 1234},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--pty"};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    ScaleSim sim(args);
    // assumedDecimal comes back as given, 2 here, while the weight stays the integer the scale
    // sent.
    EXPECT_REPLY(Weigh(Serial(sim.path(), c.settings + R"(,"assumedDecimal":2)")),
                 Weight(c.weight, 2));
  }
}

TEST(SerialWeight, DefaultFramingTakesTheLineFeedIntoThePacket) {
  ScaleSim sim({"--pty", "--packets", "  1234 kg\\r\\n"});
  // The line feed after one packet's end opens the next packet, shifting the text by one byte, so
  // the default weight field yields only 123; weightPosition 1 skips that byte and reads 1234.
  EXPECT_REPLY(Weigh(Serial(sim.path())), Weight(123));
  EXPECT_REPLY(Weigh(Serial(sim.path(), R"("weightPosition":1)")), Weight(1234));
}

TEST(SerialWeight, StabilityNeedsThreePacketsAndDropsUnstablePairs) {
  // 1000/1100 fails when the third packet arrives and that reading goes too;
  // 1010/1020 is compared when 1030 arrives.
  ScaleSim sim({"--pty", "--profile", "demand", "--weights", "1000,1100,1000,1010,1020,1030"});
  EXPECT_REPLY(Weigh(Serial(sim.path(), kDemandSerial)), Weight(1020));
  // Motion empties the pair: 900 is forgotten, so 1000 and 1000 make it.
  ScaleSim moving({"--pty", "--profile", "demand", "--weights", "900,M1000,1000,1000,5000"});
  EXPECT_REPLY(Weigh(Serial(moving.path(), kDemandSerial)), Weight(1000));
  // Start character 2 and end character 3 frame the packet in place of line ends, and the blanks
  // before the digits are accepted.
  ScaleSim stxetx({"--pty", "--packets", "\\x02  1234\\x03"});
  EXPECT_REPLY(Weigh(Serial(stxetx.path(), R"("packetStartChar":2,"packetEndChar":3)")),
               Weight(1234));
}

// A reading that never settles ends with a null weight, the timeout message and the flag that
// shows why.
TEST(SerialWeight, TimeLimitRepliesSayWhy) {
  const struct {
    std::vector<std::string> sim;
    std::string settings;
    std::string reply;
  } cases[] = {
      {{"--silent"}, "", NoWeight("scale process timeout")},
      {{"--profile", "csv", "--weights", "N1234"}, kCsvSerial,
       NoWeight("scale process timeout", false, false, true)},
      {{"--profile", "csv", "--weights", "M1234"}, kCsvSerial,
       NoWeight("scale process timeout", true)},
      {{"--profile", "demand", "--weights", "1000,1100", "--then", "repeat"}, kDemandSerial,
       NoWeight("scale process timeout", false, true)},
      {{"--profile", "csv", "--weights", "1234"}, std::string(kCsvSerial) + R"(,"tolerance":-1)",
       NoWeight("scale process timeout", false, true)},
      {{"--packets", "\\rabcdefg\\r"}, "",
       NoWeight("scale process timeout, parsing \"abcdef\": invalid syntax")},
      {{"--packets", "\\r\\r1234567\\r"}, "", NoWeight("scale process timeout")},
  };
  // N packets set grossModeViolation, M packets set motionDetected, and alternating 1000/1100 or a
  // tolerance of -1 set toleranceFailed; a parse failure quotes only the weight field, abcdef of
  // abcdefg, while empty packets between line ends add no text.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--pty"};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    ScaleSim sim(args);
    EXPECT_REPLY(Weigh(Serial(sim.path(), c.settings)), c.reply);
  }
}

// The simulator closes the port after its packet; the read error and the empty packet are kept in
// the reply's error text, not returned as the call's error.
TEST(SerialWeight, VanishedDeviceEndsAtTheTimeLimit) {
  ScaleSim sim({"--pty", "--profile", "csv", "--weights", "1234", "--then", "close"});
  EXPECT_REPLY(Weigh(Serial(sim.path(), kCsvSerial)),
               NoWeight("scale process timeout, read interrupted: Port has been closed; weight "
                        "packet is empty"));
}

// Opening failures are the call's error with no reply: a missing path, a file that is no terminal,
// and line settings the port refuses.
TEST(SerialWeight, OpeningFailuresComeBackAsErrors) {
  ScaleSim sim({"--pty", "--silent"});
  const struct {
    std::string port, settings, err;
  } cases[] = {
      {"/dev/does-not-exist", "", "open port: no such file or directory"},
      {"/dev/null", "", "open port: Invalid serial port: error getting port settings: "
                        "inappropriate ioctl for device"},
      {sim.path(), R"("stopBits":1)",
       "open port: Invalid serial port: error configuring port: Port stop bits invalid or not "
       "supported"},
      {sim.path(), R"("parity":3)",
       "open port: Invalid serial port: error configuring port: Port parity invalid or not "
       "supported"},
      {sim.path(), R"("parity":4)",
       "open port: Invalid serial port: error configuring port: Port parity invalid or not "
       "supported"},
      {sim.path(), R"("dataBits":9)",
       "open port: Invalid serial port: error configuring port: Port data bits invalid or not "
       "supported"},
  };
  for (const auto& c : cases) {
    auto r = Weigh(Serial(c.port, c.settings));
    EXPECT_EQ(r.error.message(), c.err) << c.port << " " << c.settings;
    EXPECT_FALSE(r.value.has_value());
  }
  // An exclusive flock held on another descriptor makes the next open report the port busy;
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  const int holder = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(Weigh(Serial(sim.path())).error.message(), "open port: Serial port busy");
  ::close(holder);
}

// The simulator records every byte it receives, so the order of the strings on the line can be
// checked.
TEST(SerialWeight, LineSettingsAndStringsReachTheScale) {
  test::TempDir dir;
  const std::string rec = dir / "received";
  ScaleSim sim({"--pty", "--profile", "demand", "--weights", "1234", "--demand", "W\\r",
                "--record", rec});
  // A speed outside the standard table, odd parity, two stop bits, seven data bits.
  auto r = Weigh(Serial(sim.path(), R"("baudRate":31250,"parity":1,"stopBits":2,"dataBits":7,)"
                                    R"("openPortString":"HELLO\r","closePortString":"BYE\r",)"
                                    R"("demandString":"W\r","packetStartChar":2,)"
                                    R"("weightLength":6,"motionChar":"?")"));
  EXPECT_REPLY(r, Weight(1234));
  // The open string comes first, then three demand strings, one for each packet a stable reading
  // needs, and the close string last.
  EXPECT_EQ(test::AwaitFileEnding(rec, "BYE\r"), "HELLO\rW\rW\rW\rBYE\r");
}

}  // namespace
}  // namespace qv::scale
