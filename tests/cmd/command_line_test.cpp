#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/support.h"
#include "tools/fake_camera.h"

namespace qv {
namespace {

using test::TempDir;

const char kHelpText[] =
    "Command line utility for Kestrane Quorvane. Allows connection a browser with the Kestrane "
    "Quorvane extension to interact with locally connected hardware & printers.\n\nUsage:\n\n"
    "\tquorvane <command> [arguments]\n\nThe commands are:\n\n"
    "\t-v        \t\t\t\tDisplay the current quorvane application version\n"
    "\t-i        \t\t\t\tRegister this program with Chrome Extensions\n"
    "\t-u      \t\t\t\tUnregister this program with Chrome Extensions\n"
    "\t-lp [type]  \t\t\tManually list all printers, specify the connection type (i.e. IPP, "
    "WINDOWS) \n"
    "\t-tp [type] [addr/name]  Manually send test PDF to specified printer, specify the "
    "connection type and printer name or address\n"
    "\t-h        \t\t\t\tDisplay this help message\n\n";

TEST(CommandLine, HelpAndVersionExitOneAndLogNothing) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, kHelpText},
      {{"help", "extra", "args"}, kHelpText},
      {{"-v"}, "com.kestrane.quorvane version 1.3.0\n"},
      {{"version", "x"}, "com.kestrane.quorvane version 1.3.0\n"},
  };
  for (const auto& c : cases) {
    TempDir work;
    auto r = test::RunHost({.args = c.args, .cwd = work.path()});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(test::ReadFile(work / "kestrane-scale-log.txt"), "") << c.args[0];
  }
}

// The property list the macOS build embeds carries the version the host reports.
TEST(CommandLine, PropertyListCarriesTheVersion) {
  const std::string plist = test::ReadFile(QUORVANE_INFO_PLIST);
  EXPECT_NE(plist.find("<key>CFBundleVersion</key>\n\t<string>1.3.0</string>"), std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<key>NSLocalNetworkUsageDescription</key>"), std::string::npos);
}

TEST(CommandLine, OtherWordsStartTheExchange) {
  for (const char* word : {"--help", "-H", "Help", "-x", "chrome-extension://abc/"}) {
    TempDir work;
    auto r = test::RunHost(
        {.args = {word}, .input = proc::Frame(R"({"command":"ping"})"), .cwd = work.path()});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(proc::SplitFrames(r.out),
              std::vector<std::string>{R"({"command":"ping","responseData":"pong"})"})
        << word;
  }
}

// The printer tests end without a search or print where the arguments say so.
TEST(CommandLine, PrinterTestsRefusals) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-lp"}, "Specify a connection type. [IPP,WINDOWS]\n", 1},
      {{"listprinters", "windows", "more"}, "invalid printer type", 0},
      {{"-lp", "direct"}, "print service not available: Bad file descriptor (looked for it at /nonexistent/cups.sock)",
       0},
      {{"-tp"}, "Specify a connection type. [IPP,WINDOWS]\n", 1},
      {{"testprint", "ipp"}, "Specify an IPP address or printer name.\n", 1},
      {{"-tp", "ipp", ""}, "Specify an IPP address or printer name.\n", 1},
      {{"-tp", "windows", "10.0.0.9"}, "Print Document error: invalid printer type", 0},
      {{"-tp", "Direct", "10.0.0.9"},
       "Print Document error: print service not available: Bad file descriptor (looked for it at "
       "/nonexistent/cups.sock)",
       0},
      {{"-tp", "ipp", "127.0.0.1:2"},
       "Print Document error: printer communication failed: Failed to connect to 127.0.0.1 port 2", 0},
      {{"-tp", "raw", "127.0.0.1:2"}, "Print Document error: raw printer 127.0.0.1:2: connect: connection refused", 0},
      // Ports of other protocols are refused before any connection.
      {{"-tp", "ipp", "127.0.0.1:25"},
       "Print Document error: printer communication failed: port 25 is refused: it belongs to another protocol (SMTP)", 0},
      {{"-tp", "raw", "127.0.0.1:25"},
       "Print Document error: raw printer 127.0.0.1:25: port 25 is refused: it belongs to another protocol (SMTP)", 0},
      {{"-tp", "raw", "ipp://10.0.0.9"},
       "Print Document error: invalid raw printer address \"ipp://10.0.0.9\": only socket:// addresses name raw printers", 0},
  };
  for (const auto& c : cases) {
    TempDir work;
    auto r = test::RunHost({.args = c.args, .cwd = work.path(), .env_set = {"CUPS_SERVER=/nonexistent/cups.sock"}});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0];
  }
}

// Ctrl-C ends a print test at once, even while the printer never answers;
// so does a request to end (SIGTERM).
TEST(CommandLine, PrintTestEndsOnInterrupt) {
  for (const int sig : {SIGINT, SIGTERM}) {
    camera::testing::FakeCamera silent;
    silent.Route("/ipp/print", camera::testing::FakeCamera::Silent());
    TempDir work;
    proc::Child host = test::StartHost(work.path(), "", {"-tp", "ipp", "127.0.0.1:" + std::to_string(silent.port())});
    for (int i = 0; i < 500 && silent.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(silent.Requests().size(), 1u) << sig;
    const auto r = test::Interrupt(host, sig);
    EXPECT_FALSE(r.timed_out) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.out, "") << sig;
  }
}

// The print test for a raw printer sends the built-in ZPL label, whole, and
// shows nothing when the printer took it.
TEST(CommandLine, PrintTestSendsALabelToARawPrinter) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string got;
  std::thread printer([&] {
    const timeval limit{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);  // bounds accept
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  TempDir work;
  auto r = test::RunHost({.args = {"-tp", "raw", "socket://127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                          .cwd = work.path()});
  printer.join();
  ::close(listener);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(got.substr(0, 4), "^XA\n");
  EXPECT_EQ(got.substr(got.size() >= 4 ? got.size() - 4 : 0), "^XZ\n");
  EXPECT_NE(got.find("^FDQuorvane test label^FS"), std::string::npos) << got;
}

TEST(CommandLine, UnwritableFolderLogsToStandardError) {
  TempDir work, bin_dir;
  std::filesystem::permissions(work.path(), std::filesystem::perms(0555));
  // A copy any user can run, wherever the build lies.
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"ping"})"), .cwd = work.path(),
                          .uid = test::kNobody, .bin = test::CopyHost(bin_dir.path())});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(proc::SplitFrames(r.out).size(), 1u);
  const auto first = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(test::WithoutTime(first),
            "level=ERROR msg=\"Unable to create and/or open log file. Will log to Stderr. Error: "
            "open kestrane-scale-log.txt: permission denied\"");
  EXPECT_NE(r.err.find("level=INFO msg=\"Parsing Command\" command=ping\n"), std::string::npos);
  EXPECT_FALSE(test::Exists(work / "kestrane-scale-log.txt"));
}

}  // namespace
}  // namespace qv
