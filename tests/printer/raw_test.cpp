// Raw printing against real TCP peers on loopback: a printer that takes
// every byte, one that resets the connection part way, one that never
// reads (only the interrupt ends the print), one that keeps its side open;
// the address forms, and a connect that runs into its limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "base/base64.h"
#include "base/tcp.h"
#include "printer/printer.h"
#include "support/support.h"

namespace qv::printer {
namespace {

using namespace std::chrono_literals;

// One raw printer on 127.0.0.1 that takes a single connection and treats it
// as `how` says; `Got()` is every byte it read, once the connection is over.
class Sink {
 public:
  enum class How {
    kTakeAll,          // read to the end of the stream, then close
    kTakeAllKeepOpen,  // read to the end of the stream, keep the connection open
    kResetAfter,       // read `n` bytes (or to the end if fewer), then reset
    kNeverRead,        // accept and wait, reading nothing
  };

  explicit Sink(How how, std::size_t n = 0) : how_(how), n_(n) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  bool Accepted() const { return accepted_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the printer read; waits (bounded) until its connection is over.
  std::string Got() {
    for (int i = 0; i < 1000 && !over_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(over_);
    return got_;
  }
  // For a printer that never reads: the error its connection shows once the
  // host resets it.
  int Ending() {
    for (int i = 0; i < 500 && !over_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(over_);
    return ending_;
  }

 private:
  // Waits for `fd` to be readable, in slices, until the test ends.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    if (!Readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    accepted_ = true;
    if (how_ == How::kNeverRead) {
      // Looks at the connection without taking any data, until the host
      // resets it (its error tells, whatever data still waits).
      while (!stop_) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ending_ = err;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      over_ = true;
      ::close(fd);
      return;
    }
    char buf[65536];
    for (;;) {
      std::size_t want = sizeof buf;
      if (how_ == How::kResetAfter) {
        if (got_.size() >= n_) break;
        want = std::min(want, n_ - got_.size());
      }
      if (!Readable(fd)) break;
      const ssize_t r = ::recv(fd, buf, want, 0);
      if (r <= 0) break;
      got_.append(buf, static_cast<std::size_t>(r));
    }
    if (how_ == How::kResetAfter) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    if (how_ == How::kTakeAllKeepOpen) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    }
    over_ = true;
    ::close(fd);
  }

  How how_;
  std::size_t n_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, over_{false}, accepted_{false};
  std::string got_;
  int ending_ = 0;
};

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(static_cast<unsigned>(n));
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Document Raw(const std::string& uri, const std::string& bytes,
             std::optional<std::int64_t> port = std::nullopt) {
  Document d;
  d.PrinterConfig.PrinterType = "RAW";
  d.PrinterConfig.PrinterUri = uri;
  d.PrinterConfig.Port = port;
  d.Content = base64::Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return d;
}

// The bytes an error "<head>N of <size> bytes" says the printer took, or -1
// when the text has another form.
long long Taken(const std::string& m, const std::string& head, std::size_t size) {
  const std::string tail = " of " + std::to_string(size) + " bytes";
  if (m.size() <= head.size() + tail.size() || m.compare(0, head.size(), head) != 0 ||
      m.compare(m.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  const std::string n = m.substr(head.size(), m.size() - head.size() - tail.size());
  if (n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(n);
}

// Larger than what the two ends' buffers hold on loopback together, so the
// write itself waits for the printer.
constexpr std::size_t kLarge = std::size_t{16} << 20;

TEST(RawPrinting, ThePrinterGetsEveryByte) {
  const std::string zpl = "^XA^FO50,50^A0N,40,40^FDHello^FS^XZ\n";
  const struct {
    const char* what;
    std::string bytes;
    Sink::How how;
  } cases[] = {
      {"empty", "", Sink::How::kTakeAll},
      {"label", zpl, Sink::How::kTakeAll},
      {"large", Bytes(kLarge), Sink::How::kTakeAll},
      // Every byte taken, and the printer keeps its side open: printed all the same.
      {"kept open", zpl, Sink::How::kTakeAllKeepOpen},
  };
  for (const auto& c : cases) {
    Sink sink(c.how);
    Document d = Raw(sink.address(), c.bytes);
    const auto started = std::chrono::steady_clock::now();
    auto r = d.PrintDocument(Context::Background());
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.error.message();
    EXPECT_TRUE(r.value.has_value()) << c.what;
    if (c.how == Sink::How::kTakeAll) {
      // Done when the printer closed, not at the close limit (checked where
      // the transfer itself is short, so that a slow build does not count).
      if (c.bytes.size() < kLarge) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.what;
      }
      EXPECT_TRUE(sink.Got() == c.bytes) << c.what << ": " << sink.Got().size() << " bytes";
    }
  }
}

// Where the bytes go for each form of address.
TEST(RawPrinting, AddressForms) {
  const auto zpl = std::string("^XA^XZ");
  Sink a(Sink::How::kTakeAll), b(Sink::How::kTakeAll), c(Sink::How::kTakeAll),
      d(Sink::How::kTakeAll), e(Sink::How::kTakeAll);
  const std::string pa = std::to_string(a.port()), pc = std::to_string(c.port());
  struct Case {
    Document doc;
    Sink& sink;
  } cases[] = {
      {Raw("127.0.0.1:" + pa, zpl), a},
      {Raw("127.0.0.1", zpl, b.port()), b},
      {Raw("SOCKET://localhost:" + pc + "/", zpl), c},
      {Raw("127.0.0.1:1", zpl, d.port()), d},  // the port setting wins
      {Raw("socket://127.0.0.1", zpl, e.port()), e},
  };
  for (auto& c : cases) {
    const std::string uri = c.doc.PrinterConfig.PrinterUri;
    auto r = c.doc.PrintDocument(Context::Background());
    EXPECT_TRUE(r.ok()) << uri << ": " << r.error.message();
    EXPECT_EQ(c.sink.Got(), zpl) << uri;
  }
}

TEST(RawPrinting, RefusalsContactNothing) {
  const struct {
    std::string uri;
    std::optional<std::int64_t> port;
    std::string error;
  } cases[] = {
      {"", {}, R"(invalid raw printer address "": missing host)"},
      {"ipp://10.0.0.5/ipp/print",
       {},
       R"(invalid raw printer address "ipp://10.0.0.5/ipp/print": only socket:// addresses name raw printers)"},
      {"socket://", {}, R"(invalid raw printer address "socket://": missing host)"},
      // A password in an address is not shown back.
      {"ipp://bob:hunter2@10.0.0.5/ipp/print", {},
       R"(invalid raw printer address "ipp://bob:***@10.0.0.5/ipp/print": only socket:// addresses name raw printers)"},
      {"10.0.0.5:", {}, R"(invalid raw printer address "10.0.0.5:": missing port after ':')"},
      {"10.0.0.5:0", {}, R"(invalid raw printer address "10.0.0.5:0": invalid port)"},
      {"10.0.0.5:99999", {}, R"(invalid raw printer address "10.0.0.5:99999": invalid port)"},
      {"10.0.0.5:91x", {}, R"(invalid raw printer address "10.0.0.5:91x": invalid port)"},
      {"10.0.0.5", 70000, R"(invalid raw printer address "10.0.0.5": invalid port 70000)"},
      {"[fd00::5", {}, R"(invalid raw printer address "[fd00::5": missing ']')"},
      {"socket://10.0.0.5:9100/queue",
       {},
       R"(invalid raw printer address "socket://10.0.0.5:9100/queue": invalid port)"},
  };
  for (const auto& c : cases) {
    Document d = Raw(c.uri, "x", c.port);
    auto r = d.PrintDocument(Context::Background());
    EXPECT_EQ(r.error.message(), c.error) << c.uri;
    EXPECT_FALSE(r.value.has_value());
  }
  // What only IPP printers do is refused, not dropped.
  Document copies = Raw("10.0.0.5", "x");
  copies.Options = PrintOptions{};
  copies.Options->Copies = 2;
  EXPECT_EQ(copies.PrintDocument(Context::Background()).error.message(),
            R"(invalid print option "copies": a raw printer takes the document as it is)");
  Document wait = Raw("10.0.0.5", "x");
  wait.WaitSeconds = 30;
  EXPECT_EQ(wait.PrintDocument(Context::Background()).error.message(),
            "waitSeconds: a raw printer has no job to follow");
  Document bad = Raw("10.0.0.5", "");
  bad.Content = "not base64!";
  EXPECT_EQ(bad.PrintDocument(Context::Background()).error.message(),
            "parse document content: illegal base64 data at input byte 3");
}

// The browsers' bad ports are refused before any connection, whether the
// address or the port setting names them; the error says why.
TEST(RawPrinting, PortsOfOtherProtocolsAreRefused) {
  test::BadPortListener irc;
  ASSERT_NE(irc.port(), 0) << "every unprivileged bad port is taken";
  const std::string why = ": it belongs to another protocol (IRC); browsers refuse it too, so that a web page "
                          "cannot speak that protocol through them";
  const std::string port = std::to_string(irc.port());
  for (const Document& d : {Raw("127.0.0.1", "NICK x\r\n", irc.port()), Raw("socket://127.0.0.1:" + port + "/", "x"),
                            Raw("127.0.0.1:" + port, "x")}) {
    EXPECT_EQ(Document(d).PrintDocument(Context::Background()).error.message(),
              "raw printer 127.0.0.1:" + port + ": port " + port + " is refused" + why);
  }
  EXPECT_FALSE(irc.Contacted());
  EXPECT_EQ(Raw("socket://10.0.0.5:25", "x").PrintDocument(Context::Background()).error.message(),
            "raw printer 10.0.0.5:25: port 25 is refused: it belongs to another protocol (SMTP); browsers refuse it "
            "too, so that a web page cannot speak that protocol through them");
  EXPECT_EQ(Raw("10.0.0.5:515", "x").PrintDocument(Context::Background()).error.message().substr(0, 68),
            "raw printer 10.0.0.5:515: port 515 is refused: it belongs to another");
}

TEST(RawPrinting, NobodyListening) {
  const int port = test::FreePort();
  Document d = Raw("127.0.0.1", "x", port);
  EXPECT_EQ(d.PrintDocument(Context::Background()).error.message(),
            "raw printer 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// A printer that resets the connection has not printed the job, whether it
// took part of the bytes or all of them; the error says how many it took.
TEST(RawPrinting, ResetIsAnError) {
  const struct { std::size_t size, after; } cases[] = {{kLarge, 100000}, {20000, 20000}};
  for (const auto& c : cases) {
    Sink sink(Sink::How::kResetAfter, c.after);
    Document d = Raw(sink.address(), Bytes(c.size));
    auto r = d.PrintDocument(Context::Background());
    EXPECT_FALSE(r.value.has_value());
    const auto taken = Taken(r.error.message(),
                             "raw printer " + sink.address() + ": connection reset after ", c.size);
    EXPECT_GE(taken, static_cast<long long>(c.after))
        << r.error.message();  // at least what the printer read
    if (c.after < c.size) {
      EXPECT_LT(taken, static_cast<long long>(c.size)) << r.error.message();
    }
    EXPECT_EQ(sink.Got().size(), c.after);
  }
}

// A printer that never reads: the write waits (or, for a document the
// buffers hold, the end of the connection waits for the printer to close)
// until the command is cancelled; then the print fails at once, says how
// far it got, and the printer sees a reset rather than a short job ending
// in order.
TEST(RawPrinting, NeverReadingPrinterEndsWithTheInterrupt) {
  for (const std::size_t size : {kLarge, std::size_t{2000}}) {
    Sink sink(Sink::How::kNeverRead);
    Document d = Raw(sink.address(), Bytes(size));
    const Context ctx = Context::WithCancel(Context::Background());
    std::chrono::steady_clock::time_point cancelled;
    std::thread interrupt([ctx, &sink, &cancelled] {
      for (int i = 0; i < 1000 && !sink.Accepted(); ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(500ms);
      cancelled = std::chrono::steady_clock::now();
      ctx.Cancel(Error::New("cancelled by user interrupt"));
    });
    auto r = d.PrintDocument(ctx);
    const auto ended = std::chrono::steady_clock::now();
    interrupt.join();
    EXPECT_LT(ended - cancelled, 2000ms) << size;
    // The printer's system took what its buffers hold: all of a small
    // document, part of a large one.
    const auto taken =
        Taken(r.error.message(),
              "raw printer " + sink.address() + ": cancelled by user interrupt after ", size);
    EXPECT_GT(taken, 0) << r.error.message();
    if (size == kLarge) {
      EXPECT_LT(taken, static_cast<long long>(size)) << r.error.message();
    } else {
      EXPECT_EQ(taken, static_cast<long long>(size)) << r.error.message();
    }
    // Linux tells a reset after the end of the stream (the small document)
    // as EPIPE.
    const int ending = sink.Ending();
    EXPECT_TRUE(ending == ECONNRESET || ending == EPIPE) << size << ": " << ending;
  }
}

// The connect limit: a listener whose queue is full lets new connections
// wait unanswered.
TEST(TcpDial, GivesUpAtItsLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<TcpConn> held;
  Error last;
  for (int i = 0; i < 8 && !last; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto c = Dial(address, 300ms, Context::Background());
    if (c.ok()) {
      held.push_back(c.value);
      continue;
    }
    last = c.error;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(last.message(), "dial tcp " + address + ": i/o timeout");
  EXPECT_TRUE(last.Is(ErrorKind::kTimeout));
  for (auto& c : held) TcpClose(c);
  ::close(listener);
}

}  // namespace
}  // namespace qv::printer
