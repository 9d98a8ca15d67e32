// Reading weights from a scale over TCP: the simulator listens on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scale_fixture.h"

namespace qv::scale {
namespace {

using namespace testing;
using test::ScaleSim;

TEST(TcpWeight, FirstReadingIsConfirmedByTheNextChunk) {
  const struct {
    std::vector<std::string> sim;
    std::string settings;
    std::string host;
    long long weight;
  } cases[] = {
      {{"--profile", "csv", "--weights", "1234"}, kCsvIp, "127.0.0.1", 1234},
      {{"--profile", "csv", "--weights", "1234"}, kCsvIp, "localhost", 1234},
      {{"--profile", "csv", "--weights", "1234", "--bind", "::1"}, kCsvIp, "[::1]", 1234},
      // Each demand answered with one line; later readings do not count.
      {{"--profile", "csv", "--mode", "demand", "--weights", "1234,9999"},
       std::string(kCsvIp) + R"(,"demandString":"W")", "127.0.0.1", 1234},
      // The first chunk is too short for the field; the next completes it.
      {{"--packets", "00|1234|9999", "--interval", "100"}, "", "127.0.0.1", 1234},
      // The gross-mode text never comes, but the field parses: still a weight.
      {{"--profile", "csv", "--weights", "N1234"}, kCsvIp, "127.0.0.1", 1234},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--tcp", "0"};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    ScaleSim sim(args);
    EXPECT_REPLY(Weigh(Ip(sim.port(), c.settings + R"(,"assumedDecimal":1)", c.host)),
                 Weight(c.weight, 1));
  }
}

TEST(TcpWeight, TimeLimitRepliesSayWhy) {
  const struct {
    std::vector<std::string> sim;
    std::string settings;
    std::string reply;
  } cases[] = {
      {{"--silent"}, R"("demandString":"W")", NoWeight("scale process timeout")},
      {{"--silent", "--then", "close"}, "", NoWeight("scale process timeout, EOF")},
      {{"--packets", "ST,NT,abcdefkg"}, kCsvIp,
       NoWeight("scale process timeout, parseInt error: parsing \"abcdefk\": invalid syntax",
                false, false, true)},
      {{"--profile", "csv", "--weights", "M1234"}, kCsvIp,
       NoWeight("scale process timeout", true)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--tcp", "0"};
    args.insert(args.end(), c.sim.begin(), c.sim.end());
    ScaleSim sim(args);
    EXPECT_REPLY(Weigh(Ip(sim.port(), c.settings)), c.reply);
  }
}

TEST(TcpWeight, ConnectFailures) {
  const int port = test::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = Weigh(Ip(port));
  EXPECT_EQ(r.error.message(),
            "unable to connect to " + addr + ": dial tcp " + addr + ": connect: connection refused");
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(Weigh(Ip(5000, "", "::1")).error.message(),
            "unable to connect to ::1:5000: dial tcp: address ::1:5000: too many colons in address");
}

// The browsers' bad ports are refused before any connection, except telnet's
// (23), where serial device servers put a scale's data.
TEST(TcpWeight, PortsOfOtherProtocolsAreRefused) {
  test::BadPortListener irc;
  ASSERT_NE(irc.port(), 0) << "every unprivileged bad port is taken";
  const std::string port = std::to_string(irc.port());
  EXPECT_EQ(Weigh(Ip(irc.port())).error.message(),
            "invalid Port No: port " + port + " is refused: it belongs to another protocol (IRC); browsers refuse it "
            "too, so that a web page cannot speak that protocol through them");
  const std::string head = "invalid Port No: port " + port + " is refused";
  EXPECT_EQ(Capture(Ip(irc.port())).error.message().substr(0, head.size()), head);
  EXPECT_FALSE(irc.Contacted());
  EXPECT_EQ(Weigh(Ip(25)).error.message().substr(0, 69),
            "invalid Port No: port 25 is refused: it belongs to another protocol (");
  Config telnet = Ip(23);
  EXPECT_TRUE(telnet.prepare().ok());
}

}  // namespace
}  // namespace qv::scale
