// What a request's numbers and a misbehaving scale can cost: extreme settings
// end in bounded time without overflow (this build traps on undefined
// behaviour), a flooding scale keeps memory and replies bounded, and a scale
// that stops reading cannot hold the close for ever.
#include <climits>
#include <thread>
#include <unistd.h>

#include "host/host.h"
#include "scale_fixture.h"

namespace qv::scale {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test::ScaleSim;

struct ExtremeCase {
  bool serial;
  std::string key;
  long long value;
};

// Every numeric scale setting at its extremes, for the settings each kind of
// scale reads, both operations. The command's own context ends each case
// after 1.5 s at the latest, so a huge time limit shows as that end.
TEST(ExtremeSettings, EndInBoundedTimeWithoutOverflow) {
  const char* serialKeys[] = {"baudRate",    "parity",         "dataBits",
                              "stopBits",    "clearBuffer",    "bufferSize",
                              "processTimeout", "individualReadTimeOut", "packetStartChar",
                              "packetEndChar", "weightPosition", "weightLength",
                              "tolerance",   "assumedDecimal"};
  const char* ipKeys[] = {"processTimeout", "individualReadTimeOut", "bufferSize",
                          "weightPosition", "weightLength",          "tolerance",
                          "assumedDecimal", "portNo"};
  const long long values[] = {LLONG_MIN, LLONG_MAX, 10000000000000LL, -1};
  std::vector<ExtremeCase> cases;
  for (const char* k : serialKeys) {
    for (long long v : values) cases.push_back({true, k, v});
  }
  for (const char* k : ipKeys) {
    for (long long v : values) cases.push_back({false, k, v});
  }

  // Serial ports are for one user at a time: one simulated scale per worker.
  constexpr int kWorkers = 6;
  std::vector<std::unique_ptr<ScaleSim>> serialSims;
  for (int i = 0; i < kWorkers; ++i) {
    serialSims.push_back(std::make_unique<ScaleSim>(std::vector<std::string>{
        "--pty", "--profile", "csv", "--weights", "1234", "--interval", "20"}));
  }
  ScaleSim tcp({"--tcp", "0", "--profile", "csv", "--weights", "1234", "--interval", "20"});

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t i = static_cast<std::size_t>(w); i < cases.size(); i += kWorkers) {
        const ExtremeCase& c = cases[i];
        const std::string member = "\"" + c.key + "\":" + std::to_string(c.value);
        std::string settings = kCsvSerial;
        if (c.key != "processTimeout") settings += R"(,"processTimeout":1000)";
        // The member under test comes last and so wins over the worked settings.
        Config cfg = c.serial ? Serial(serialSims[static_cast<std::size_t>(w)]->path(),
                                       settings + "," + member)
                              : Ip(tcp.port(), std::string(kCsvIp) + "," + member);
        for (bool capture : {false, true}) {
          const Context command =
              Context::WithTimeout(Context::Background(), 1500ms, Error::New("command ended"));
          const auto began = Clock::now();
          Config copy = cfg;
          bool replied;
          std::string text;
          if (capture) {
            auto r = copy.GetDebugData(command);
            replied = r.value.has_value() || !r.ok();
            text = r.value ? json::Encode(*r.value) : r.error.message();
          } else {
            auto r = copy.GetWeight(command);
            replied = r.value.has_value() || !r.ok();
            text = r.value ? json::Encode(*r.value) : r.error.message();
          }
          const auto took = Clock::now() - began;
          EXPECT_TRUE(replied) << member;
          // The limit, one read time-out and a bounded close.
          EXPECT_LT(took, 6s) << member << (capture ? " capture" : " weight") << ": " << text;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
}

// Scales that send without pause (--interval 0).
TEST(FloodingScale, TcpReadingKeepsErrorTextsShort) {
  ScaleSim sim({"--tcp", "0", "--packets", std::string(4000, 'A'), "--interval", "0"});
  // The weight field lies beyond anything the scale will send.
  auto r = Weigh(Ip(sim.port(), R"("weightPosition":100000000,"processTimeout":2000)"));
  ASSERT_TRUE(r.ok() && r.value) << r.error.message();
  ASSERT_TRUE(r.value->WeightError);
  const std::string& err = *r.value->WeightError;
  EXPECT_EQ(err.rfind("scale process timeout, weight packet is smaller than position + length. "
                      "packet: AAAA",
                      0),
            0u)
      << err.substr(0, 300);
  EXPECT_LT(err.size(), 400u);
  EXPECT_EQ(err.substr(err.size() - 7), " bytes)");
}

TEST(FloodingScale, DiagnosticsReplyFitsInOneMessage) {
  // Nothing the scale sends parses: the capture collects until its time limit.
  ScaleSim sim({"--tcp", "0", "--packets", std::string(4000, '\x01'), "--interval", "0"});
  test::TempDir work;
  const std::string req = R"({"command":"GetDebugData","requestData":{"type":"IP",)"
                          R"("hostname":"127.0.0.1","portNo":)" +
                          std::to_string(sim.port()) + R"(,"processTimeout":2000}})";
  auto r = test::RunHost({.input = proc::Frame(req), .cwd = work.path()});
  EXPECT_EQ(r.status, 0);
  const auto frames = proc::SplitFrames(r.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_LE(frames[0].size(), host::kMaxMessageSize);
  qv::json::Value reply;
  ASSERT_TRUE(qv::json::ParseText(frames[0], reply).ok());
  EXPECT_EQ(reply["error"], "timeout waiting for packet");
  const std::string full = reply["responseData"]["fullBuffer"];
  EXPECT_EQ(full.rfind(std::string(100, '\x01'), 0), 0u);
  EXPECT_EQ(full.substr(full.size() - 7), " bytes)");  // cut, with the whole length
  EXPECT_LE(full.size(), 65536u + 20);
  const std::string err = reply["responseData"]["weightError"];
  EXPECT_LE(err.size(), 4096u + 600);
  EXPECT_EQ(err.substr(err.size() - 5), "; ...");
}

TEST(FloodingScale, SerialPacketWithoutEndIsDropped) {
  ScaleSim sim({"--pty", "--packets", "\\x02" + std::string(2000, 'A'), "--interval", "0"});
  auto r = Weigh(Serial(sim.path(), R"("packetStartChar":2,"packetEndChar":3,"processTimeout":2000)"));
  EXPECT_REPLY(r, NoWeight("scale process timeout, packet longer than 65536 bytes without end "
                           "character; weight packet is empty"));
}

TEST(ClosingPort, ScaleThatStopsReadingCannotHoldTheClose) {
  test::PseudoTerminal line;  // the far end never reads
  // Far more than the line buffers: the write cannot complete.
  const std::string bye(300000, 'Z');
  const auto began = Clock::now();
  auto r = Weigh(Serial(line.path, R"("closePortString":")" + bye + R"(")"));
  const auto took = Clock::now() - began;
  EXPECT_REPLY(r, NoWeight("scale process timeout"));
  // The time limit (1 s), then at most the close limit (2 s).
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace qv::scale
