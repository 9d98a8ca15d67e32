// The scale simulator's vendor protocols over TCP: what each answers, from
// which reading, and the bytes the host's parsers are written against.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/support.h"

namespace qv {
namespace {

struct Step {
  std::string send;  // nothing: a streaming profile speaks unasked
  std::string want;
};

struct Case {
  std::vector<std::string> args;
  std::vector<Step> steps;
};

int Connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads into `buf` until it holds `n` bytes or 3 s pass.
void ReadAtLeast(int fd, std::string& buf, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (buf.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(got));
  }
}

TEST(ScaleSim, VendorProtocolsAnswerTheirCommands) {
  const std::vector<Case> cases = {
      // Weighing takes the next reading; zero and tare answer from the current one.
      {{"--profile", "mt-sics", "--weights", "12.345,M-1.5,R0"},
       {{"Z\r\n", "Z A\r\n"},
        {"SI\r\n", "S S     12.345 kg\r\n"},
        {"S\r\n", "S I\r\n"},
        {"T\r\n", "T I\r\n"},
        {"SI\n", "S S          0 kg\r\n"},
        {"ZI\r", "ZI +\r\n"},
        {"TARE\r\n", "ES\r\n"}}},
      {{"--profile", "toledo-8217", "--weights", "1.234,NM5,R-2"},
       {{"W\r", "\x02" "01.234\r"},
        {"W", "\x02?a\r"},
        {"Z", "\x02?a\r"},
        {"W", "\x02?d\r"},
        {"Z", "\x02?h\r"}}},
      {{"--profile", "nci", "--weights", "N12.5,M1"},
       {{"W\r", "\n0012.5KG\r\nS0p4\r\x03"},
        {"Z\r", "\nS2p4\r\x03"},
        {"W\r\n", "\nS10\r\x03"},
        {"X\r", "\n?\r\x03"}}},
      // The checksum makes the 7-bit sum of the packet zero.
      {{"--profile", "toledo-continuous", "--checksum", "--weights", "12.345,NM-1.50"},
       {{"", "\x02-0 012345000000\r%\x02,; 000150000000\r$"}}},
      {{"--profile", "cas", "--weights", "-183.9,O3,N1234"},
       {{"", "ST,GS,-00183.9kg\r\nOL,GS,+       kg\r\nST,NT,+0001234kg\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"--tcp", "0", "--interval", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::ScaleSim sim(args);
    const int fd = Connect(sim.port());
    ASSERT_GE(fd, 0);
    std::string buf;
    for (const auto& step : c.steps) {
      if (!step.send.empty()) {
        ASSERT_EQ(::write(fd, step.send.data(), step.send.size()),
                  static_cast<ssize_t>(step.send.size()));
      }
      ReadAtLeast(fd, buf, step.want.size());
      EXPECT_EQ(buf.substr(0, step.want.size()), step.want) << "after " << step.send;
      buf.erase(0, step.want.size());
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace qv
