// Watching a scale through the host, as a page holding a port does: the
// messages as the simulated weight changes, their pace, the end when the
// page lets go, and the end when the scale is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "scale_fixture.h"
#include "tools/proc.h"

namespace qv::scale {
namespace {

using test::ScaleSim;
using std::chrono::milliseconds;

std::string Request(const std::string& command, const std::string& config) {
  return proc::Frame(R"({"command":")" + command + R"(","requestData":)" + config + "}");
}

std::string WatchPty(const ScaleSim& sim, const std::string& protocol) {
  return Request("WatchWeight", R"({"type":"SERIAL","portName":")" + sim.path() + R"(","protocol":")" +
                                    protocol + R"("})");
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A started host, stopped (bounded) whatever way the test ends.
struct Host {
  test::TempDir dir;
  proc::Child child;
  explicit Host(const std::string& input) : child(test::StartHost(dir.path(), input)) {}
  ~Host() { test::Stop(child); }
  std::string ReadFrames(std::size_t frames, milliseconds limit) {
    got += test::ReadUntil(child, [&](const std::string& s) { return proc::SplitFrames(got + s).size() >= frames; },
                           limit);
    return got;
  }
  // Closes standard input, as the browser does when the page lets go, and
  // collects the rest of the output and the exit.
  proc::Outcome LetGo() {
    auto out = proc::Communicate(child, "", true, milliseconds(3000));
    child.pid = -1;
    return out;
  }
  std::string got;
};

TEST(WatchWeight, FollowsTheScaleAndEndsWhenThePageLetsGo) {
  test::TempDir dir;
  const std::string record = dir / "received";
  // The first line is passed over: the port may have been opened in its middle.
  ScaleSim sim({"--pty", "--profile", "cas", "--weights", "1000,1000,1000,M1500,2000,2000", "--interval", "150",
                "--record", record});
  Host host(Request("WatchWeight", R"({"type":"SERIAL","portName":")" + sim.path() +
                                       R"(","protocol":"cas","closePortString":"BYE"})"));
  const std::string out = host.ReadFrames(5, milliseconds(5000));
  const auto frames = proc::SplitFrames(out);
  const std::string head = R"({"command":"WatchWeight","responseData":)";
  const std::vector<std::string> expected = {
      head + R"({"weight":1000,"assumedDecimal":0,"motionDetected":false,"stable":false,"unit":"kg"}})",
      head + R"({"weight":1000,"assumedDecimal":0,"motionDetected":false,"stable":true,"unit":"kg"}})",
      head + R"({"weight":1500,"assumedDecimal":0,"motionDetected":true,"stable":false,"unit":"kg"}})",
      head + R"({"weight":2000,"assumedDecimal":0,"motionDetected":false,"stable":false,"unit":"kg"}})",
      head + R"({"weight":2000,"assumedDecimal":0,"motionDetected":false,"stable":true,"unit":"kg"}})",
  };
  EXPECT_EQ(frames, expected);

  // The simulator goes on sending 2000: nothing changes, nothing more is sent.
  const auto before = Clock::now();
  const proc::Outcome end = host.LetGo();
  EXPECT_LT(Clock::now() - before, milliseconds(2000));  // bounded wait, not a speed figure
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "") << "no final reply once the page has gone";
  EXPECT_EQ(test::AwaitFileEnding(record, "BYE"), "BYE") << "the port was closed with its close string";

  // The port was let go: another reading can open it (the simulator plays
  // its list afresh for it).
  EXPECT_REPLY(testing::Weigh(testing::Serial(sim.path(), R"("protocol":"cas")")),
               R"({"weight":1000,"assumedDecimal":0,"motionDetected":false,"toleranceFailed":false,)"
               R"("grossModeViolation":false,"weightError":null,"unit":"kg"})");
}

TEST(WatchWeight, ReadsWithTheOwnSettingsOfAScaleWithoutRules) {
  // The first line has no line feed before it: framing starts with the second.
  ScaleSim sim({"--pty", "--profile", "csv", "--weights", "M1000,M1500,1234", "--interval", "150"});
  Host host(Request("WatchWeight", R"({"type":"SERIAL","portName":")" + sim.path() +
                                       R"(","packetStartChar":10,"packetEndChar":13,"weightPosition":6,)"
                                       R"("weightLength":7,"motionChar":"US"})"));
  const auto frames = proc::SplitFrames(host.ReadFrames(3, milliseconds(5000)));
  const std::string head = R"({"command":"WatchWeight","responseData":)";
  EXPECT_EQ(frames, (std::vector<std::string>{
                        head + R"({"weight":1500,"assumedDecimal":0,"motionDetected":true,"stable":false}})",
                        head + R"({"weight":1234,"assumedDecimal":0,"motionDetected":false,"stable":false}})",
                        head + R"({"weight":1234,"assumedDecimal":0,"motionDetected":false,"stable":true}})"}));
}

TEST(WatchWeight, AContinuousLineCaughtHalfwayIsNotShown) {
  // Opened while the scale was in the middle of a moving line: its tail
  // "2.34kg" has neither the motion mark nor the whole weight.
  ScaleSim sim({"--pty", "--profile", "cas", "--interval", "100", "--packets",
                "2.34kg\\r\\n|US,GS,+0012.34kg\\r\\n|ST,GS,+0012.34kg\\r\\n"});
  Host host(WatchPty(sim, "cas"));
  const auto frames = proc::SplitFrames(host.ReadFrames(1, milliseconds(5000)));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], R"({"command":"WatchWeight","responseData":{"weight":1234,"assumedDecimal":2,)"
                       R"("motionDetected":true,"stable":false,"unit":"kg"}})");
}

TEST(WatchWeight, KeepsToItsPaceWithAFastScale) {
  // 200 packets a second, each a change: at most ten messages a second go out.
  ScaleSim fast({"--pty", "--profile", "cas", "--weights", "1000,2000", "--then", "repeat", "--interval", "5"});
  Host host(WatchPty(fast, "cas"));
  host.ReadFrames(1, milliseconds(3000));
  const auto from = Clock::now();
  const std::size_t first = proc::SplitFrames(host.got).size();
  host.got += test::ReadUntil(host.child, [](const std::string&) { return false; }, milliseconds(2000));
  const proc::Outcome end = host.LetGo();
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const std::size_t later = proc::SplitFrames(host.got + end.out).size() - first;
  EXPECT_GE(later, 5u);
  EXPECT_LE(static_cast<double>(later), seconds * 10 + 2);

  // A demand-driven balance is asked at most every 100 ms.
  test::TempDir dir;
  const std::string record = dir / "demands";
  ScaleSim balance({"--pty", "--profile", "mt-sics", "--weights", "1.000,2.000", "--then", "repeat",
                    "--record", record});
  Host watching(WatchPty(balance, "mt-sics"));
  watching.ReadFrames(3, milliseconds(3000));
  const auto started = Clock::now();
  test::ReadUntil(watching.child, [](const std::string&) { return false; }, milliseconds(1000));
  watching.LetGo();
  const double held = std::chrono::duration<double>(Clock::now() - started).count() + 0.5;
  const std::size_t demands = Count(test::ReadFile(record), "SI\r\n");
  EXPECT_GE(demands, 3u);
  EXPECT_LE(static_cast<double>(demands), held * 10 + 2);
}

TEST(WatchWeight, ThePageLettingGoEndsAConnectionStillBeingMade) {
  // A TCP scale whose listen queue is full: the host's connection attempt is
  // neither taken nor refused, as with a scale behind a silent firewall.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  Host host(Request("WatchWeight", R"({"type":"IP","hostname":"127.0.0.1","portNo":)" +
                                       std::to_string(ntohs(a.sin_port)) + R"(,"protocol":"cas"})"));
  std::this_thread::sleep_for(milliseconds(500));
  const proc::Outcome end = host.LetGo();
  ::close(queued);
  ::close(listener);
  EXPECT_FALSE(end.timed_out) << "the host waited for the connection after the page had gone";
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
}

TEST(WatchWeight, AnOverlongLineIsShownNotTakenForALostScale) {
  // The test plays the scale itself: a line with no end, then good lines.
  test::PseudoTerminal line;
  Host host(Request("WatchWeight", R"({"type":"SERIAL","portName":")" + line.path + R"(","protocol":"cas"})"));
  std::this_thread::sleep_for(milliseconds(500));  // the host opens and sets up the line
  const std::string endless(4096, 'X');
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::write(line.master, endless.data(), endless.size()), 4096);
  const std::string good = "ST,GS,+001234kg\r\n";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(line.master, good.data(), good.size()), 17);
  const auto frames = proc::SplitFrames(host.ReadFrames(2, milliseconds(5000)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"command":"WatchWeight","responseData":{"weight":null,"assumedDecimal":0,)"
                       R"("motionDetected":false,"stable":false,)"
                       R"("weightError":"packet longer than 65536 bytes without end character"}})");
  EXPECT_NE(frames[1].find(R"("weight":1234,)"), std::string::npos) << frames[1];
}

TEST(WatchWeight, EndsWithOneErrorWhenTheScaleIsLost) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "pty");
    std::vector<std::string> args = {"--profile", "cas", "--weights", "1000,1000,1200", "--then", "close",
                                     "--interval", "50"};
    if (tcp) {
      args.insert(args.begin(), {"--tcp", "0"});
    } else {
      args.insert(args.begin(), "--pty");
    }
    ScaleSim sim(args);
    const std::string config =
        tcp ? R"({"type":"IP","hostname":"127.0.0.1","portNo":)" + std::to_string(sim.port()) + R"(,"protocol":"cas"})"
            : R"({"type":"SERIAL","portName":")" + sim.path() + R"(","protocol":"cas"})";
    Host host(Request("WatchWeight", config));
    // Standard input stays open: the host ends by itself, with one error.
    const std::string out = host.ReadFrames(3, milliseconds(5000));
    const auto frames = proc::SplitFrames(out);
    ASSERT_EQ(frames.size(), 3u) << out;
    EXPECT_NE(frames[0].find(R"("weight":1000)"), std::string::npos);
    EXPECT_NE(frames[1].find(R"("weight":1200)"), std::string::npos);
    EXPECT_TRUE(std::regex_match(frames[2], std::regex(R"(\{"command":"WatchWeight","error":"scale lost: [^"]+","responseData":null\})")))
        << frames[2];
  }
}

TEST(WatchWeight, ZeroAndTareRepliesAreEmptyObjects) {
  ScaleSim sim({"--pty", "--profile", "mt-sics", "--weights", "0.000"});
  const std::string config = R"({"type":"SERIAL","portName":")" + sim.path() + R"(","protocol":"mt-sics"})";
  for (const char* command : {"ZeroScale", "TareScale", "ClearTare"}) {
    test::HostRun run;
    run.input = Request(command, config);
    test::TempDir dir;
    run.cwd = dir.path();
    const proc::Outcome out = test::RunHost(run);
    EXPECT_EQ(proc::SplitFrames(out.out),
              std::vector<std::string>{std::string(R"({"command":")") + command + R"(","responseData":{}})"});
  }
}

}  // namespace
}  // namespace qv::scale
