/*
 * Tests the host's stdio framing. OnMessage reads a four-byte length and then a JSON body from a
 * descriptor into any struct that lists its fields through JsonFields; PostFrame and PostMessage
 * write a length and body back in the host's byte order. Pipes stand in for standard input and
 * output: FedPipe fills and closes one up front, and a reader thread drains one when the writes
 * exceed what a pipe holds. Further tests cover whole frames under concurrent posting and at exit,
 * the size limit, what Init fills in, and CleanPath.
 */
#include "host/host.h"

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "base/io.h"
#include "host/platform.h"
#include "tools/proc.h"

namespace qv::host {
namespace {

struct Envelope {
  std::string Command;
  json::Raw RequestData;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("command", &Envelope::Command),
                      json::F("requestData", &Envelope::RequestData)};
  }
};

// A pipe holding `bytes`, its write end closed so that reads see the end.
struct FedPipe {
  int fds[2];
  explicit FedPipe(const std::string& bytes) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(io::WriteAll(fds[1], bytes).ok());
    ::close(fds[1]);
  }
  ~FedPipe() { ::close(fds[0]); }
  std::string Rest() { return io::ReadAll(fds[0]).value; }
};

// Length prefix with the low byte first: Le(15) is 0x0F 0x00 0x00 0x00.
std::string Le(std::uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

// Init hands back the set-up host; ByteOrder::kUnset becomes little-endian, as the Init test below
// checks.
Host Initialised() {
  Host h{"com.kestrane.quorvane", "", "", "", {"chrome-extension://x/"}, ByteOrder::kUnset, "1.2.0"};
  return h.Init();
}

TEST(Framing, ReadsOneFrame) {
  const Host h = Initialised();
  const struct {
    std::string bytes;
    std::string err;      // how the error begins; empty: success
    std::string command;  // what the target holds afterwards
    std::string rest;     // what is left unread on the stream
  } cases[] = {
      {"", "EOF", "", ""},
      {"\x02\x00", "unexpected EOF", "", ""},
      {Le(0) + "{\"command\":\"a\"}", "", "", "{\"command\":\"a\"}"},
      {Le(15) + "{\"command\":\"a\"}", "", "a", ""},
      {Le(15) + "{\"command\":\"a\"}NEXT", "", "a", "NEXT"},
      {Le(1000) + "{\"command\":\"a\"}", "", "a", ""},
      {Le(20) + "{\"command\":\"a\"} ?!xx" + "NEXT", "", "a", "NEXT"},
      {Le(10) + "{\"command\":\"a\"}", "unexpected EOF", "", ":\"a\"}"},
      {Le(9) + "{command}", "invalid JSON at byte", "", ""},
      {Le(13) + "{\"command\":5}", "cannot unmarshal number 5 into field command of type string", "",
       ""},
  };
  // A zero length succeeds without touching the target and leaves the body unread; a declared 1000
  // over a 15-byte body still parses, while 10 cuts the body to {"command" and fails; the 20-byte
  // frame ends in five stray bytes that are consumed with it, leaving NEXT.
  for (const auto& c : cases) {
    FedPipe p(c.bytes);
    Envelope env;
    Error e = h.OnMessage(p.fds[0], env);
    if (c.err.empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      EXPECT_EQ(e.message().rfind(c.err, 0), 0u) << e.message();
    }
    EXPECT_EQ(env.Command, c.command) << c.bytes;
    EXPECT_EQ(p.Rest(), c.rest) << c.bytes;
  }
  // Empty input is reported as kEndOfInput, so a caller can tell a clean end of the stream from a
  // frame broken off partway.
  FedPipe none("");
  Envelope env;
  EXPECT_TRUE(h.OnMessage(none.fds[0], env).Is(ErrorKind::kEndOfInput));
}

TEST(Framing, BigEndianFramesBothWays) {
  Host h = Initialised();
  // Setting Order after Init switches both directions: 0 0 0 0x0F reads as 15, and "xy" goes out
  // behind 0 0 0 2.
  h.Order = ByteOrder::kBigEndian;
  FedPipe p(std::string("\0\0\0\x0f", 4) + "{\"command\":\"b\"}");
  Envelope env;
  ASSERT_TRUE(h.OnMessage(p.fds[0], env).ok());
  EXPECT_EQ(env.Command, "b");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(h.PostFrame(fds[1], "xy").ok());
  ::close(fds[1]);
  EXPECT_EQ(io::ReadAll(fds[0]).value, std::string("\0\0\0\x02xy", 6));
  ::close(fds[0]);
}

TEST(Framing, PostWritesLengthThenCompactBody) {
  const Host h = Initialised();
  struct Reply {
    std::string Command;
    std::string Error;
    json::Raw ResponseData;
    static constexpr auto JsonFields() {
      return std::tuple{json::F("command", &Reply::Command), json::OmitEmpty("error", &Reply::Error),
                        json::F("responseData", &Reply::ResponseData)};
    }
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // OmitEmpty leaves out the empty error here, while the empty Raw in the next reply is written as
  // null.
  ASSERT_TRUE(h.PostMessage(fds[1], Reply{"ping", "", json::Raw{"\"pong\""}}).ok());
  ASSERT_TRUE(h.PostMessage(fds[1], Reply{"a&b", "x", {}}).ok());
  ::close(fds[1]);
  const std::string out = io::ReadAll(fds[0]).value;
  ::close(fds[0]);
  const std::string ping = R"({"command":"ping","responseData":"pong"})";
  // 40 is 0x28, which is why the expected output starts with the byte \x28.
  ASSERT_EQ(ping.size(), 40u);
  const std::string amp = R"({"command":"a\u0026b","error":"x","responseData":null})";
  EXPECT_EQ(out, std::string("\x28\0\0\0", 4) + ping + Le(static_cast<std::uint32_t>(amp.size())) + amp);
}

TEST(Framing, ConcurrentPostsStayWhole) {
  const Host h = Initialised();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  // The reader drains the pipe during posting; without it the writers would block once the pipe's
  // buffer filled.
  std::thread reader([&] { all = io::ReadAll(fds[0]).value; });
  std::vector<std::thread> posters;
  for (int t = 0; t < 6; ++t) {
    posters.emplace_back([&, t] {
      // Bodies of 5002 to 9887 bytes, one letter per thread between two quotes, so a frame holding
      // bytes of two posts shows a second letter.
      std::string body(5002 + t * 977, static_cast<char>('a' + t));
      body.front() = body.back() = '"';
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(h.PostFrame(fds[1], body).ok());
    });
  }
  for (auto& p : posters) p.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  const auto frames = proc::SplitFrames(all);
  ASSERT_EQ(frames.size(), 300u);
  for (const auto& f : frames) {
    ASSERT_GE(f.size(), 5000u);
    // Every byte from f[1] up to the closing quote must be the same letter, so the first differing
    // position must be the last byte.
    EXPECT_EQ(f.find_first_not_of(f[1], 1), f.size() - 1) << "mixed frame";
  }
}

TEST(Framing, NoMessageOverTheBrowsersLimit) {
  const Host h = Initialised();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  std::thread reader([&] { all = io::ReadAll(fds[0]).value; });
  const std::string biggest(kMaxMessageSize, 'a');
  // Exactly kMaxMessageSize bytes (1048576) is allowed; one byte more is refused with kTooLarge,
  // and none of it reaches the pipe.
  EXPECT_TRUE(h.PostFrame(fds[1], biggest).ok());
  const Error e = h.PostFrame(fds[1], biggest + "a");
  EXPECT_TRUE(e.Is(ErrorKind::kTooLarge));
  EXPECT_EQ(e.message(), "message too large: 1048577 bytes (at most 1048576)");
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(proc::SplitFrames(all), std::vector<std::string>{biggest});  // nothing of the second
}

// The exit path waits for a frame that another thread is writing: a helper
// starts posting a large frame to a pipe nobody reads yet, then exits.
TEST(Framing, FrameBeingWrittenAtExitStaysWhole) {
  proc::Options o;
  o.argv = {QV_EXIT_HELPER_BIN};
  auto child = proc::Spawn(o);
  ASSERT_TRUE(child.ok()) << child.error.message();
  // The helper's frame fills the pipe and its writer blocks; its exit comes
  // 200 ms after the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // By now the helper has been exiting for about 400 ms with its writer blocked; reading only now
  // shows whether the exit waited for the rest of the 1000000-byte frame or cut it off.
  const auto r = proc::Communicate(child.value, "", true, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto frames = proc::SplitFrames(r.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 1000000u) << frames[0].substr(0, 20);
}

TEST(Init, FillsPathAndDefaults) {
  // Only the version is meaningful here; Init must derive the rest from the running test binary.
  Host h{"", "", "stale", "", {}, ByteOrder::kUnset, "1.2.0"};
  h.Init();
  char self[4096];
  ASSERT_NE(::realpath(LaunchPath().c_str(), self), nullptr);
  EXPECT_EQ(h.ExecName, self);
  EXPECT_EQ(h.ExecName[0], '/');
  EXPECT_EQ(h.AppName, "qv_tests");
  EXPECT_EQ(h.AppDesc, "qv_tests");
  EXPECT_EQ(h.AppType, "stdio");
  EXPECT_EQ(h.Order, ByteOrder::kLittleEndian);
  // The version given last is not part of the host's JSON encoding.
  EXPECT_EQ(json::Encode(h).find("1.2.0"), std::string::npos);
}

// Repeated slashes and "." parts go, as does a trailing slash; ".." past the root is dropped but
// kept at the front of a relative path; an empty path becomes ".".
TEST(CleanPath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc//opt/./chrome/", "/etc/opt/chrome"},
      {"/.config/x.json", "/.config/x.json"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace qv::host
