// Diagnostics captures: what the scale sent and how the settings read it.
#include "scale_fixture.h"

namespace qv::scale {
namespace {

using namespace testing;
using test::ScaleSim;

// Builds the expected reply text by encoding a DebugMessage, so each test compares whole encoded
// replies, null members included; for example, Debug("", nullopt, nullopt, "x") encodes with a
// null packet and a null weightString.
std::string Debug(const std::string& full, OptText packet, OptText weight, OptText error) {
  DebugMessage m{full, packet, weight, error};
  return json::Encode(m);
}

// The simulator sends a packet every 10 ms, so the capture keeps reading past the 300-byte
// bufferSize. The packet member is still only the first framed packet, with its CR LF dropped, and
// weightString is the field cut from it.
TEST(SerialCapture, ReadsPastBufferSizeAndFramesTheFirstPacket) {
  ScaleSim sim({"--pty", "--profile", "csv", "--weights", "1234", "--interval", "10"});
  auto r = Capture(Serial(sim.path(), std::string(kCsvSerial) + R"(,"bufferSize":300)"));
  ASSERT_TRUE(r.ok() && r.value);
  EXPECT_GT(r.value->FullBuffer.size(), 300u);
  // 34 bytes here are two 17-byte lines of "ST,GS,+001234kg\r\n".
  EXPECT_EQ(r.value->FullBuffer.substr(0, 34), "ST,GS,+001234kg\r\nST,GS,+001234kg\r\n");
  EXPECT_EQ(r.value->Packet, "ST,GS,+001234kg");
  EXPECT_EQ(r.value->WeightString, "+001234");
  EXPECT_EQ(r.value->WeightError, std::nullopt);
}

TEST(SerialCapture, ProblemsAreReportedInsideTheReply) {
  // Each case names the simulator flags added after "--pty", extra settings, and either a whole
  // expected reply or the three members to compare.
  const struct {
    std::vector<std::string> sim;
    std::string settings;
    std::string reply;  // "" : compare only packet, weightString and weightError below
    OptText packet{}, weight{}, error{};
  } cases[] = {
      {{"--silent"}, "", Debug("", std::nullopt, std::nullopt,
                               "scale process timeout; weight packet is empty")},
      // Some bytes, but not more than bufferSize: the same as silence.
      {{"--packets", "\\r12\\r"}, "", Debug("", std::nullopt, std::nullopt,
                                            "scale process timeout; weight packet is empty")},
      {{"--packets", "\\rabcdefgh\\r", "--interval", "5"}, R"("bufferSize":15)", "", "abcdefgh",
       "abcdef", "parsing \"abcdef\": invalid syntax"},
      {{"--profile", "csv", "--weights", "N1234", "--interval", "5"},
       std::string(kCsvSerial) + R"(,"bufferSize":40)", "", "ST,NT,+001234kg", "+001234",
       "gross mode indicator \"GS\" not detected"},
  };
  // Each case gets a fresh simulated serial line, so one case's leftover bytes cannot reach the
  // next capture.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--pty"};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    ScaleSim sim(args);
    auto r = Capture(Serial(sim.path(), c.settings));
    // A non-empty reply is compared as whole encoded text. Otherwise the reply must exist, and
    // only the three members are checked, because fullBuffer depends on timing.
    if (!c.reply.empty()) {
      EXPECT_REPLY(r, c.reply);
      continue;
    }
    ASSERT_TRUE(r.ok() && r.value);
    EXPECT_EQ(r.value->Packet, c.packet);
    EXPECT_EQ(r.value->WeightString, c.weight);
    EXPECT_EQ(r.value->WeightError, c.error);
  }
}

// Two packets 400 ms apart, then silence. The expected reply holds both in fullBuffer, the cut
// field "-000120" as packet and its parsed value "-120" as weightString. The gross-mode error is
// reported beside that value.
TEST(TcpCapture, StopsAtTheFirstChunkThatPasses) {
  ScaleSim sim({"--tcp", "0", "--packets", "ST,NT,+001234kg\\r\\n|ST,GS,-000120kg\\r\\n",
                "--interval", "400", "--then", "silent"});
  EXPECT_REPLY(Capture(Ip(sim.port(), kCsvIp)),
               Debug("ST,NT,+001234kg\r\nST,GS,-000120kg\r\n", "-000120", "-120",
                     "gross mode validation: gross mode indicator \"GS\" not detected"));
  // Without the CSV settings, packet is the first six bytes "  -120". weightString is "-120" after
  // trimming and parsing, and there is no error.
  ScaleSim field({"--tcp", "0", "--packets", "  -120kg"});
  EXPECT_REPLY(Capture(Ip(field.port())), Debug("  -120kg", "  -120", "-120", std::nullopt));
}

// When nothing arrives, the timeout is the call's own error rather than weightError, and the reply
// is still returned with every member empty or null.
TEST(TcpCapture, NothingReceivedGivesTheTimeoutErrorBesideTheReply) {
  ScaleSim sim({"--tcp", "0", "--silent"});
  auto r = Capture(Ip(sim.port(), R"("demandString":"P\r\n")"));
  EXPECT_EQ(r.error.message(), "timeout waiting for packet");
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(json::Encode(*r.value), Debug("", std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace qv::scale
