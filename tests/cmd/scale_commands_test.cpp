// Scale commands through the built host, as the browser sends them.
#include <gtest/gtest.h>

#include <thread>

#include "support/support.h"

namespace qv {
namespace {

using test::ScaleSim;
using test::TempDir;
using namespace std::chrono_literals;

// What one run of the host produced: every reply frame, every log line with times stripped (the
// first one included), and the exit status.
struct Exchange {
  std::vector<std::string> replies;
  std::vector<std::string> log;
  int status;
};

// Each call gets its own working folder, so the log read back holds only this request's lines.
Exchange Send(const std::string& request) {
  TempDir work;
  auto r = test::RunHost({.input = proc::Frame(request), .cwd = work.path()});
  Exchange x{proc::SplitFrames(r.out), {}, r.status};
  for (const auto& l : test::LogLines(work.path())) x.log.push_back(test::WithoutTime(l));
  return x;
}

// Both simulated scales live for the whole table: the serial one's reading comes back as weight
// 1234, and the silent one never answers, which is what makes GetDebugData wait out its 1000 ms
// processTimeout with an empty fullBuffer.
TEST(ScaleCommands, RepliesAndLogLines) {
  ScaleSim serial({"--pty", "--profile", "demand", "--weights", "1234"});
  ScaleSim silent({"--tcp", "0", "--silent"});
  const std::string serial_cfg = R"({"type":"SERIAL","portName":")" + serial.path() +
                                 R"(","demandString":"W","packetStartChar":2,"weightLength":6,)"
                                 R"("motionChar":"?","assumedDecimal":2,"processTimeout":2000})";
  // The TCP simulator is started on port 0 and its port read back with port(), so this config can
  // only be built once it is running.
  const std::string silent_cfg = R"({"type":"IP","hostname":"127.0.0.1","portNo":)" +
                                 std::to_string(silent.port()) + R"(,"processTimeout":1000})";
  const struct {
    std::string request;
    std::string reply;
    std::vector<std::string> log;  // after "Parsing Command"
  } cases[] = {
      {R"({"command":"GetWeight","requestData":)" + serial_cfg + "}",
       R"({"command":"GetWeight","responseData":{"weight":1234,"assumedDecimal":2,)"
       R"("motionDetected":false,"toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":null}})",
       {}},
      {R"({"command":"GetDebugData","requestData":)" + silent_cfg + "}",
       R"({"command":"GetDebugData","error":"timeout waiting for packet","responseData":)"
       R"({"fullBuffer":"","packet":null,"weightString":null,"weightError":null}})",
       {"level=ERROR msg=\"Unable to get scale debug data. Error: timeout waiting for packet\""}},
      {R"({"command":"GetWeight","requestData":{"type":"serial"}})",
       R"({"command":"GetWeight","error":"invalid scale type: serial","responseData":null})",
       {"level=ERROR msg=\"Unable to get scale weight. Error: invalid scale type: serial\""}},
      {R"({"command":"GetWeight","requestData":null})",
       R"({"command":"GetWeight","error":"invalid scale type: ","responseData":null})",
       {"level=ERROR msg=\"Unable to get scale weight. Error: invalid scale type: \""}},
      {R"({"command":"GetDebugData"})",
       R"({"command":"GetDebugData","error":"unexpected end of JSON input","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall scale config. Error: unexpected end of JSON "
        "input\""}},
      {R"({"command":"GetWeight","requestData":{"type":"SERIAL","baudRate":"9600"}})",
       R"({"command":"GetWeight","error":"cannot unmarshal string into field baudRate of type )"
       R"(int64","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall scale config. Error: cannot unmarshal string "
        "into field baudRate of type int64\""}},
      {R"({"command":"GetWeight","requestData":{"type":"IP","portNo":4001}})",
       R"({"command":"GetWeight","error":"invalid Host Name: \u003cnil\u003e","responseData":null})",
       {"level=ERROR msg=\"Unable to get scale weight. Error: invalid Host Name: <nil>\""}},
      {R"({"command":"GetPorts","requestData":{"type":"IP"}})",
       R"({"command":"GetPorts","responseData":{"ports":[]}})", {}},
      {R"({"command":"GetPorts","requestData":null})",
       R"({"command":"GetPorts","error":"invalid scale type: ","responseData":null})",
       {"level=ERROR msg=\"Invalid Scale Type error: invalid scale type: \"",
        "level=ERROR msg=\"Unable to get ports. Error: invalid scale type: \""}},
      {R"({"command":"GetPorts","requestData":"IP"})",
       R"({"command":"GetPorts","error":"cannot unmarshal string into value of type object",)"
       R"("responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall port list request. Error: cannot unmarshal string "
        "into value of type object\""}},
  };
  for (const auto& c : cases) {
    const Exchange x = Send(c.request);
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.replies, std::vector<std::string>{c.reply}) << c.request;
    // The first log line is skipped below, and asserting that the log is not empty keeps begin() +
    // 1 within range.
    ASSERT_FALSE(x.log.empty()) << c.request;
    EXPECT_EQ(std::vector<std::string>(x.log.begin() + 1, x.log.end()), c.log) << c.request;
  }
}

// Which serial ports exist depends on the machine, so only the start of the reply is checked;
// rfind at position 0 is a starts-with test.
TEST(ScaleCommands, SerialPortListIsAList) {
  const Exchange x = Send(R"({"command":"GetPorts","requestData":{"type":"SERIAL"}})");
  ASSERT_EQ(x.replies.size(), 1u);
  EXPECT_EQ(x.replies[0].rfind(R"({"command":"GetPorts","responseData":{"ports":[)", 0), 0u)
      << x.replies[0];
}

TEST(ScaleCommands, InterruptEndsARunningReadingAtOnce) {
  ScaleSim sim({"--pty", "--silent"});
  TempDir work;
  // A 60 s processTimeout would make the reading outlast the test by far, so a prompt exit can
  // only come from the interrupt.
  const std::string req = R"({"command":"GetWeight","requestData":{"type":"SERIAL","portName":")" +
                          sim.path() + R"(","processTimeout":60000}})";
  proc::Child child = test::StartHost(work.path(), proc::Frame(req));
  // Once the command is logged the reading has begun.
  for (int i = 0; i < 500 && test::LogLines(work.path()).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto r = test::Interrupt(child);
  // The host must end within test::Interrupt's wait and still report status 0.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  // The process leaves without waiting for the reading; the reading wakes at
  // once too, so its reply may still make it out first: whole, if at all.
  const auto frames = proc::SplitFrames(r.out);
  // No frame at all passes; a frame that does arrive must be the cancelled reading exactly, with
  // weight null and assumedDecimal 0.
  if (!frames.empty()) {
    EXPECT_EQ(frames, std::vector<std::string>{
                          R"({"command":"GetWeight","responseData":{"weight":null,"assumedDecimal":0,)"
                          R"("motionDetected":false,"toleranceFailed":false,"grossModeViolation":false,)"
                          R"("weightError":"cancelled by user interrupt"}})"});
  }
}

}  // namespace
}  // namespace qv
