// The exchange as the browser sees it: the built host, framed bytes in,
// framed bytes out, the log it leaves and its exit status.
#include <gtest/gtest.h>


#include "support/support.h"

namespace qv {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

struct ExchangeCase {
  std::string name;
  std::string input;                // raw bytes on standard input
  std::vector<std::string> replies; // frame bodies expected on standard output
  std::vector<std::string> log;     // log lines without their time
};

std::string Version(const std::string& path) {
  std::string origins;
  for (const std::string& o : std::vector<std::string>{QV_ALLOWED_ORIGINS}) {
    origins += (origins.empty() ? "\"" : ",\"") + o + "\"";
  }
  return R"({"command":"Version","responseData":{"name":"com.kestrane.quorvane",)"
         R"("description":"com.kestrane.quorvane","path":")" + path +
         R"(","type":"stdio","allowed_origins":[)" + origins + "]}}";
}

const char kUnknownEmpty[] = R"({"command":"","error":"Unknown Command","responseData":null})";

TEST(Exchange, RepliesLogsAndExitStatus) {
  TempDir bin_dir;
  const std::string bin = test::CopyHost(bin_dir.path());
  const ExchangeCase cases[] = {
      {"ping", proc::Frame(R"({"command":"ping"})"),
       {R"({"command":"ping","responseData":"pong"})"},
       {"level=INFO msg=\"Parsing Command\" command=ping"}},
      {"ping ignores requestData", proc::Frame(R"({"command":"ping","requestData":{"a":1}})"),
       {R"({"command":"ping","responseData":"pong"})"},
       {"level=INFO msg=\"Parsing Command\" command=ping"}},
      {"key matched ignoring case", proc::Frame(R"({"Command":"ping"})"),
       {R"({"command":"ping","responseData":"pong"})"},
       {"level=INFO msg=\"Parsing Command\" command=ping"}},
      {"Version", proc::Frame(R"({"command":"Version"})"), {Version(bin)},
       {"level=INFO msg=\"Parsing Command\" command=Version"}},
      {"GetPrinterTypes", proc::Frame(R"({"command":"GetPrinterTypes"})"),
       {R"({"command":"GetPrinterTypes","responseData":{"types":["IPP","RAW","DIRECT"]}})"},
       {"level=INFO msg=\"Parsing Command\" command=GetPrinterTypes"}},
      {"names compare with case", proc::Frame(R"({"command":"version"})"),
       {R"({"command":"version","error":"Unknown Command","responseData":null})"},
       {"level=INFO msg=\"Parsing Command\" command=version"}},
      {"escapes in the echoed name", proc::Frame(R"({"command":"a&b <x>"})"),
       {R"({"command":"a\u0026b \u003cx\u003e","error":"Unknown Command","responseData":null})"},
       {"level=INFO msg=\"Parsing Command\" command=\"a&b <x>\""}},
      {"empty object", proc::Frame("{}"), {kUnknownEmpty},
       {"level=INFO msg=\"Parsing Command\" command=\"\""}},
      {"empty frame", std::string(4, '\0'), {kUnknownEmpty},
       {"level=INFO msg=\"Parsing Command\" command=\"\""}},
      {"wrong type", proc::Frame(R"({"command":5})"), {kUnknownEmpty},
       {"level=ERROR msg=\"Messaging.OnMessage error: cannot unmarshal number 5 into field command "
        "of type string\"",
        "level=INFO msg=\"Parsing Command\" command=\"\""}},
      {"header cut short", std::string("\x05\x00", 2), {kUnknownEmpty},
       {"level=ERROR msg=\"Messaging.OnMessage error: unexpected EOF\"",
        "level=INFO msg=\"Parsing Command\" command=\"\""}},
      {"body cut short", proc::Frame(R"({"command":"ping"})").substr(0, 12), {kUnknownEmpty},
       {"level=ERROR msg=\"Messaging.OnMessage error: unexpected EOF\"",
        "level=INFO msg=\"Parsing Command\" command=\"\""}},
      {"one command per launch",
       proc::Frame(R"({"command":"ping"})") + proc::Frame(R"({"command":"Version"})"),
       {R"({"command":"ping","responseData":"pong"})"},
       {"level=INFO msg=\"Parsing Command\" command=ping"}},
      {"input closed at once", "", {}, {}},
  };
  for (const auto& c : cases) {
    TempDir work;
    auto r = test::RunHost({.args = {"chrome-extension://abc/"}, .input = c.input,
                            .cwd = work.path(), .bin = bin});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(proc::SplitFrames(r.out), c.replies) << c.name;
    std::vector<std::string> log;
    for (const auto& l : test::LogLines(work.path())) log.push_back(test::WithoutTime(l));
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// HostVersion: the version the version line shows, which the Version reply
// leaves out.
TEST(Exchange, HostVersionIsTheProgramsVersion) {
  TempDir work;
  auto line = test::RunHost({.args = {"-v"}, .cwd = work.path()});
  const std::string prefix = "com.kestrane.quorvane version ";
  ASSERT_EQ(line.out.rfind(prefix, 0), 0u) << line.out;
  const std::string version = line.out.substr(prefix.size(), line.out.size() - prefix.size() - 1);
  ASSERT_FALSE(version.empty());
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"HostVersion"})"), .cwd = work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proc::SplitFrames(r.out),
            std::vector<std::string>{R"({"command":"HostVersion","responseData":{"version":")" + version + "\"}}"});
}

TEST(Exchange, MalformedBodyIsLoggedAndAnswered) {
  TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":})"), .cwd = work.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{kUnknownEmpty});
  const auto log = test::LogLines(work.path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(test::WithoutTime(log[0]).rfind(
                "level=ERROR msg=\"Messaging.OnMessage error: invalid JSON at byte ", 0),
            0u)
      << log[0];
}

// macOS gives secondary threads 512 KB of stack; a 512 KB limit gives the
// same here. Values as deep as the reader accepts are written back to text,
// both where the host may raise its stack limit (Linux then reads on the main
// flow) and where the hard limit is that small too (it reads on a task).
TEST(Exchange, DeepestValuesOnASmallStack) {
  auto nested = [](const std::string& command, std::size_t depth) {
    return R"({"command":")" + command + R"(","requestData":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const struct {
    std::string input;
    std::string reply;
  } cases[] = {
      // 9999 levels inside the envelope: 10000 in all, the most accepted.
      {nested("ping", 9999), R"({"command":"ping","responseData":"pong"})"},
      {nested("GetWeight", 9999),
       R"({"command":"GetWeight","error":"cannot unmarshal array into value of type object",)"
       R"("responseData":null})"},
      {nested("ping", 10000), kUnknownEmpty},  // one more is refused
  };
  for (const auto& c : cases) {
    for (const bool hard : {false, true}) {
      TempDir work;
      test::HostRun run{.input = proc::Frame(c.input), .cwd = work.path(), .stack_limit = 512 * 1024};
      if (hard) {  // ulimit without -H or -S sets both limits
        run = {.args = {"-c", "ulimit -s 512 && exec \"$0\"", QV_HOST_BIN}, .input = run.input,
               .cwd = work.path(), .bin = "/bin/sh"};
      }
      auto r = test::RunHost(run);
      EXPECT_EQ(r.status, 0) << hard << " " << r.err.substr(0, 2000);
      EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{c.reply}) << hard;
    }
  }
}

// A reply the browser would refuse for its size is replaced by an error reply
// for the same command; the command name echoed in it is cut.
TEST(Exchange, OversizedReplyBecomesAnError) {
  const struct {
    std::string command;
    std::string reply;
  } cases[] = {
      {std::string(1048576, 'c'),
       R"({"command":")" + std::string(256, 'c') +
           R"x(...(1048576 bytes)","error":"reply too large: 1048636 bytes (at most 1048576)",)x"
           R"("responseData":null})"},
      {std::string(1048500, 'c'), ""},  // fits: answered as it is
  };
  for (const auto& c : cases) {
    TempDir work;
    auto r = test::RunHost({.input = proc::Frame(R"({"command":")" + c.command + R"("})"),
                            .cwd = work.path()});
    EXPECT_EQ(r.status, 0);
    const auto frames = proc::SplitFrames(r.out);
    ASSERT_EQ(frames.size(), 1u);
    if (c.reply.empty()) {
      EXPECT_EQ(frames[0], R"({"command":")" + c.command +
                               R"(","error":"Unknown Command","responseData":null})");
    } else {
      EXPECT_EQ(frames[0], c.reply);
      const auto log = test::LogLines(work.path());
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(test::WithoutTime(log[1]),
                "level=ERROR msg=\"Messaging.PostMessage error: message too large: 1048636 bytes "
                "(at most 1048576)\"");
    }
  }
}

// SIGTERM, a request to end, ends the exchange as Ctrl-C does.
TEST(Exchange, InterruptWhileWaitingEndsWithoutReply) {
  for (const int sig : {SIGINT, SIGTERM}) {
    TempDir work;
    proc::Child child = test::StartHost(work.path());  // standard input stays open
    auto r = test::Interrupt(child, sig);
    EXPECT_FALSE(r.timed_out) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.out, "") << sig;
    EXPECT_TRUE(test::LogLines(work.path()).empty()) << sig;
  }
}

}  // namespace
}  // namespace qv
