// An exchange cut short, through the built host: by the user (SIGINT), by a
// request to end (SIGTERM), and by the browser letting go (nobody reads
// standard output any more; Chrome also closes standard input then, and
// kills the host 2 s later). A raw print to a printer that reads slowly is
// reset, not ended in order, before the process ends; a zero order holding
// a serial port ends. Standard input reaching its end is not the browser
// letting go: a frame piped from a file still runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "base/base64.h"
#include "support/support.h"

namespace qv {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// A raw printer on 127.0.0.1 that takes one connection and reads it slowly
// through a small window, as a label printer does while it prints, until
// the connection ends; it tells how it ended.
class SlowPrinter {
 public:
  // `delay` before it reads the first byte.
  explicit SlowPrinter(std::chrono::milliseconds delay = 0ms) : delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen(), so that the accepted connection has it from its
    // start and announces a small window.
    const int window = 32 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowPrinter() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t Received() const { return received_; }
  // Waits (bounded) until it has read at least `n` bytes; whether it has.
  bool AwaitReceived(std::size_t n) const {
    for (int i = 0; i < 3000 && received_ < n && !over_; ++i) std::this_thread::sleep_for(10ms);
    return received_ >= n;
  }
  // How the connection ended, once it has (bounded): 0 for an orderly end
  // of the stream, else the error its reads met (ECONNRESET for a reset).
  int Ending() const {
    for (int i = 0; i < 3000 && !over_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(over_) << "the connection did not end";
    return ending_;
  }

 private:
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void Serve() {
    while (!stop_ && !Readable(listener_, 20)) {
    }
    if (stop_) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    for (auto until = std::chrono::steady_clock::now() + delay_; !stop_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    char buf[16 * 1024];
    while (!stop_) {
      if (!Readable(fd, 20)) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ending_ = n == 0 ? 0 : errno;
        break;
      }
      received_ += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(5ms);  // about 3 MB/s at most
    }
    over_ = true;
    ::close(fd);
  }

  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, over_{false};
  std::atomic<std::size_t> received_{0};
  std::atomic<int> ending_{-1};
};

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(static_cast<unsigned>(n));
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string RawPrint(const std::string& address, const std::string& document) {
  const std::string content =
      base64::Encode(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  return proc::Frame(R"({"command":"PrintDocument","requestData":{"config":{"type":"RAW","uri":")" + address +
                     R"("},"content":")" + content + R"("}})");
}

// Whether a log line (without its time) is present that starts with `head`.
bool Logged(const std::string& dir, const std::string& head) {
  for (const auto& l : test::LogLines(dir)) {
    if (test::WithoutTime(l).rfind(head, 0) == 0) return true;
  }
  return false;
}

// A raw print cut short while the printer is still reading: the printer
// sees a reset (it does not print the part it got as a whole label), the
// host ends promptly with status 0 and sends no reply, and the print's
// failure, with its cause, is in the log: the reset came before the end.
TEST(CutShort, RawPrintResetsItsConnection) {
  // Larger than the host's buffers and the printer's window together: the
  // host is still writing when it is cut short.
  const std::string document = Bytes(std::size_t{8} << 20);
  for (const auto& w : test::kCutShortWays) {
    SCOPED_TRACE(w.name);
    SlowPrinter printer;
    TempDir work;
    proc::Child host = test::StartHost(work.path(), RawPrint(printer.address(), document));
    ASSERT_TRUE(printer.AwaitReceived(256 * 1024)) << printer.Received();
    const proc::Outcome r = test::CutShort(host, w.way);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(printer.Ending(), ECONNRESET);
    EXPECT_LT(printer.Received(), document.size());
    EXPECT_TRUE(Logged(work.path(), std::string("level=WARN msg=\"Command ended early: ") + w.cause + "\""));
    EXPECT_TRUE(Logged(work.path(), "level=ERROR msg=\"Raw printing failed. Error: raw printer " +
                                        printer.address() + ": " + w.cause + " after "))
        << test::ReadFile(work / "kestrane-scale-log.txt");
  }
}

// A zero order to a scale that does not answer, with a long limit, holds
// the serial port; cut short, it lets the port go and the host ends.
TEST(CutShort, ZeroOrderLetsThePortGo) {
  for (const auto& w : test::kCutShortWays) {
    SCOPED_TRACE(w.name);
    test::PseudoTerminal line;  // the scale: it takes the order and never answers
    TempDir work;
    proc::Child host = test::StartHost(
        work.path(), proc::Frame(R"({"command":"ZeroScale","requestData":{"type":"SERIAL","portName":")" +
                                 line.path + R"(","protocol":"mt-sics","processTimeout":600000}})"));
    // The order on the line: the host holds the port and waits for the answer.
    std::string order;
    for (int i = 0; i < 1000 && order.find('\n') == std::string::npos; ++i) {
      pollfd p{line.master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(line.master, buf, sizeof buf);
      if (n > 0) order.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(order, "Z\r\n");
    const proc::Outcome r = test::CutShort(host, w.way);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The command ended its own way (whether it was still sending the order
    // or already waiting for the answer) before the process did.
    EXPECT_TRUE(Logged(work.path(), "level=ERROR msg=\"Unable to command the scale. Error: "))
        << test::ReadFile(work / "kestrane-scale-log.txt");
  }
}

// Standard input at its end is not the browser letting go: a frame piped
// from a file (or a pipe closed after the frame) still runs, here a print
// that takes a while, and is answered.
TEST(CutShort, NotByTheEndOfStandardInput) {
  for (const bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from a closed pipe");
    SlowPrinter printer(500ms);
    const std::string document = Bytes(256 * 1024);
    TempDir work;
    proc::Outcome r;
    if (fromFile) {
      test::WriteFile(work / "input", RawPrint(printer.address(), document));
      r = proc::Run({.argv = {"/bin/sh", "-c", "exec \"$0\" < input", QV_HOST_BIN}, .cwd = work.path()}, "", 30s);
    } else {
      r = test::RunHost({.input = RawPrint(printer.address(), document), .cwd = work.path(), .limit = 30s});
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{R"({"command":"PrintDocument","responseData":{}})"});
    EXPECT_EQ(printer.Ending(), 0);
    EXPECT_EQ(printer.Received(), document.size());
  }
}

}  // namespace
}  // namespace qv
