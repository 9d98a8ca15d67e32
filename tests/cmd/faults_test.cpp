// Faults from outside, through the built host: each ends with its reply (or
// the sound behaviour in its place) within the time limit, with the frames
// whole and no crash report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "printer/ipp.h"
#include "support/support.h"
#include "tools/fake_camera.h"
#include "tools/fake_printer.h"
#include "tools/jpeg_sample.h"

namespace qv {
namespace {

// Peak resident memory of a host run in MB (getrusage gives KB on Linux, bytes on macOS).
double PeakMb(const proc::Outcome& r) {
#ifdef __APPLE__
  return static_cast<double>(r.max_rss) / (1024.0 * 1024.0);
#else
  return static_cast<double>(r.max_rss) / 1024.0;
#endif
}

// Runs the host with standard input from the file "input" in `work`. The
// caller lets go of its own copy first: a forked child counts its parent's
// pages until it runs the host, and the peak stays with the process.
proc::Outcome RunFromFile(const test::TempDir& work) {
  return proc::Run({.argv = {"/bin/sh", "-c", "exec \"$0\" < input", QV_HOST_BIN}, .cwd = work.path()}, "",
                   std::chrono::seconds(60));
}

TEST(Faults, BrowserClosedStandardOutputBeforeTheReply) {
  test::TempDir work;
  auto child = proc::Spawn({.argv = {QV_HOST_BIN}, .cwd = work.path()});
  ASSERT_TRUE(child.ok());
  ::close(child.value.out);  // nobody will read the reply
  child.value.out = -1;
  auto r = proc::Communicate(child.value, proc::Frame(R"({"command":"ping"})"), true, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto log = test::LogLines(work.path());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(test::WithoutTime(log.back()), "level=ERROR msg=\"Messaging.PostMessage error: write: broken pipe\"");
}

// The reader takes one JSON value from at most the announced length: a
// whole value is answered, a cut one is logged and answered as an unknown
// command. Nothing of the announced size is allocated.
TEST(Faults, FrameLengthsThatLie) {
  const std::string unknown = R"({"command":"","error":"Unknown Command","responseData":null})";
  const struct {
    std::string what, input, reply;
  } cases[] = {
      {"4 GB announced, a short body", std::string("\xff\xff\xff\xff", 4) + R"({"command":"ping"})",
       R"({"command":"ping","responseData":"pong"})"},
      {"4 GB announced, a long plain string cut off",
       std::string("\xff\xff\xff\xff", 4) + R"({"command":"ping","requestData":")" + std::string(200000, 'A'), unknown},
      {"more announced than sent", std::string("\x40\x00\x00\x00", 4) + R"({"command":"ping"})",
       R"({"command":"ping","responseData":"pong"})"},
      {"half a length", std::string("\x10\x00", 2), unknown},
  };
  for (const auto& c : cases) {
    test::TempDir work;
    test::WriteFile(work / "input", c.input);
    auto r = RunFromFile(work);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_LT(PeakMb(r), 64) << c.what;
    EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{c.reply}) << c.what;
  }
}

// A frame that announces more than it sends while the browser keeps the
// pipe open is answered as soon as its one value is whole, not when the pipe
// closes.
TEST(Faults, WholeValueIsAnsweredWhileThePipeStaysOpen) {
  test::TempDir work;
  auto child = proc::Spawn({.argv = {QV_HOST_BIN}, .cwd = work.path()});
  ASSERT_TRUE(child.ok());
  const std::string body = R"({"command":"ping"})";
  const auto announced = static_cast<char>(body.size() + 64);
  const std::string input = std::string{announced, 0, 0, 0} + body;
  ASSERT_EQ(::write(child.value.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  pollfd p{child.value.out, POLLIN, 0};
  const int ready = ::poll(&p, 1, 5000);
  auto r = proc::Communicate(child.value, "", true, std::chrono::seconds(10));
  EXPECT_EQ(ready, 1) << "no reply while standard input stayed open";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{R"({"command":"ping","responseData":"pong"})"});
}

TEST(Faults, LargestFrameKeepsMemoryNearItsSize) {
  // Made by the shell, so that this process never holds the 64 MiB (under
  // AddressSanitizer its freed memory would stay in its count, and so in
  // the host's, which starts as a copy of it).
  const std::size_t size = std::size_t{64} << 20;
  const std::string head = R"({"command":"ping","requestData":{"note":")", tail = "\"}}";
  test::TempDir work;
  test::WriteFile(work / "head", proc::Frame(head).substr(0, 4).replace(0, 4, [&] {
    const auto n = static_cast<std::uint32_t>(size);
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                       static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24)};
  }()) + head);
  test::WriteFile(work / "tail", tail);
  auto made = proc::Run({.argv = {"/bin/sh", "-c",
                                  "{ cat head; head -c " + std::to_string(size - head.size() - tail.size()) +
                                      " /dev/zero | tr '\\0' Q; cat tail; } > input"},
                         .cwd = work.path()},
                        "", std::chrono::seconds(60));
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = RunFromFile(work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{R"({"command":"ping","responseData":"pong"})"});
  EXPECT_LT(PeakMb(r), 2.0 * 64) << "a 64 MiB frame";  // about 1.1x in a release build
}

TEST(Faults, FullLogDeviceLeavesTheReplyAlone) {
  if (!test::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  test::TempDir work;
  std::filesystem::create_symlink("/dev/full", work / "kestrane-scale-log.txt");
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"ipp"}})"),
                          .cwd = work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proc::SplitFrames(r.out),
            std::vector<std::string>{R"({"command":"GetPrinters","error":"invalid printer type","responseData":null})"});
}

// A TCP scale that sends part of a reading and then resets the connection:
// the reading goes on to its time limit (reads failing at once do not spin).
TEST(Faults, TcpScaleResetsTheConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::thread scale([listener] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;  // the host never came
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    (void)!::write(fd, "  12.", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);  // with linger 0: a reset
  });
  test::TempDir work;
  auto r = test::RunHost(
      {.input = proc::Frame(R"({"command":"GetWeight","requestData":{"type":"IP","hostname":"127.0.0.1","portNo":)" +
                            std::to_string(ntohs(a.sin_port)) +
                            R"(,"weightPosition":0,"weightLength":8,"processTimeout":3000}})"),
       .cwd = work.path()});
  scale.join();
  ::close(listener);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto frames = proc::SplitFrames(r.out);
  ASSERT_EQ(frames.size(), 1u) << r.out;
  // A failed read does not end the reading: the time-limit reply, with what
  // was wrong with the text received before the reset.
  EXPECT_EQ(frames[0],
            R"({"command":"GetWeight","responseData":{"weight":null,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,"weightError":"scale process timeout, weight )"
            R"(packet is smaller than position + length. packet:   12."}})");
}

// Cameras that drop the connection mid-body or send an endless body slowly,
// beside a good one, through the host: each element says what became of its
// camera, within the cameras' time limit.
// Printers whose answers would take memory without end, whichever command
// asks: an answer is cut at 1 MiB, and what the decoder makes of a shorter
// one is held to its budget (an answer of 60 MB of empty attributes took
// 1.3 GiB before). The host's peak memory stays bounded.
TEST(Faults, PrintersThatAnswerWithTinyAttributes) {
  using camera::testing::Request;
  using camera::testing::WriteAll;
  camera::testing::FakeCamera printer;
  // An IPP answer of `count` attributes of six bytes (tag, name "a", no
  // value), streamed.
  auto tiny = [](std::size_t count) {
    return [count](const Request& req, int fd) {
      if (!printer::testing::SkipChunkedBody(req, fd)) return;
      const std::string attribute("\x44\x00\x01" "a" "\x00\x00", 6);
      std::string block;
      for (int i = 0; i < 100000; ++i) block += attribute;
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                            std::to_string(10 + 6 * count) + "\r\n\r\n" +
                            std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x04", 9))) {
        return;
      }
      for (std::size_t sent = 0; sent < count;) {
        const std::size_t n = std::min<std::size_t>(100000, count - sent);
        if (!WriteAll(fd, block.substr(0, 6 * n))) return;
        sent += n;
      }
      WriteAll(fd, "\x03");
    };
  };
  printer.Route("/huge", tiny(10000000));  // 60 MB
  printer.Route("/dense", tiny(170000));   // under 1 MiB, 16 MB decoded
  const std::string base = "127.0.0.1:" + std::to_string(printer.port());
  auto config = [&](const std::string& path) { return R"({"config":{"type":"IPP","uri":")" + base + path + R"("}})"; };
  const std::string tooLong = R"("error":"printer communication failed: response body is longer than 1048576 bytes")";
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"command":"GetPrinterInfo","requestData":)" + config("/huge") + "}",
       R"({"command":"GetPrinterInfo",)" + tooLong + R"(,"responseData":null})"},
      {R"({"command":"CancelJob","requestData":)" + config("/huge").substr(0, config("/huge").size() - 1) +
           R"(,"jobId":5}})",
       R"({"command":"CancelJob",)" + tooLong + R"(,"responseData":null})"},
      {R"({"command":"GetPrinterInfo","requestData":)" + config("/dense") + "}",
       R"({"command":"GetPrinterInfo","error":"decode IPP printer response failed: IPP message too large when )"
       R"(decoded: its attributes would take more than 12305656 bytes (12 for each of its 1020010 bytes, and )"
       R"x(65536)","responseData":null})x"},
  };
  for (const auto& c : cases) {
    test::TempDir work;
    auto r = test::RunHost({.input = proc::Frame(c.request), .cwd = work.path(), .limit = std::chrono::seconds(60)});
    EXPECT_FALSE(r.timed_out) << c.request;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{c.reply}) << c.request;
    // About 55 to 80 MB in this sanitized build (libcurl and its libraries
    // loaded), against 1.3 GiB in a release build before.
    EXPECT_LT(PeakMb(r), 128) << c.request;
  }
}

// A job that ends aborted with long reasons: the error and the log lines
// carry them cut, not whole (each of two lines once held all 900 KB).
TEST(Faults, PrinterReasonsAreCutInErrorsAndTheLog) {
  camera::testing::FakeCamera printer;
  printer.Route("/aborted", [](const camera::testing::Request& req, int fd) {
    if (!printer::testing::SkipChunkedBody(req, fd)) return;
    namespace ipp = printer::ipp;
    ipp::Attribute reasons{"job-state-reasons", {}};
    for (int i = 0; i < 30; ++i) reasons.values.push_back({ipp::kKeyword, std::string(30000, 'r')});
    ipp::Message m;
    m.requestId = 1;
    m.groups.push_back({ipp::kOperationAttributes, {{"attributes-charset", {{ipp::kCharset, "utf-8"}}}}});
    m.groups.push_back({ipp::kJobAttributes,
                        {{"job-id", {ipp::Integer(ipp::kInteger, 7)}},
                         {"job-state", {ipp::Integer(ipp::kEnum, 8)}},
                         reasons}});
    const std::string body = ipp::Encode(m).value;
    camera::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  test::TempDir work;
  auto r = test::RunHost(
      {.input = proc::Frame(R"({"command":"PrintDocument","requestData":{"config":{"type":"IPP","uri":"127.0.0.1:)" +
                            std::to_string(printer.port()) + R"(/aborted"},"content":"eA==","waitSeconds":5}})"),
       .cwd = work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string error = "job 7 aborted: " + std::string(200, 'r') + "...(900058 bytes)";
  EXPECT_EQ(proc::SplitFrames(r.out),
            std::vector<std::string>{R"({"command":"PrintDocument","error":")" + error + R"(","responseData":null})"});
  std::size_t logged = 0;
  for (const auto& line : test::LogLines(work.path())) {
    logged += line.size();
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 300);
  }
  EXPECT_LT(logged, 4096u);
}

TEST(Faults, CamerasThatMisbehave) {
  camera::testing::FakeCamera cam;
  cam.Route("/cut", [](const camera::testing::Request&, int fd) {
    camera::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n0123");
  });
  cam.Route("/endless", camera::testing::FakeCamera::Endless());
  cam.Route("/good.jpg", camera::testing::FakeCamera::Jpeg(camera::testing::MakeJpeg({.width = 64, .height = 48})));
  std::string cameras;
  for (const char* path : {"/cut", "/endless", "/good.jpg"}) {
    cameras += std::string(cameras.empty() ? "" : ",") + R"({"url":")" + cam.Url(path) + R"(","name":")" + path +
               R"(","timeout":2})";
  }
  test::TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"CaptureImages","requestData":{"cameras":[)" +
                                                cameras + "]}}"),
                          .cwd = work.path()});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto frames = proc::SplitFrames(r.out);
  ASSERT_EQ(frames.size(), 1u) << r.out;
  for (const char* bad : {R"({"cameraName":"/cut","hasError":true})", R"({"cameraName":"/endless","hasError":true})"}) {
    EXPECT_NE(frames[0].find(bad), std::string::npos) << frames[0].substr(0, 300);
  }
  EXPECT_NE(frames[0].find(R"({"cameraName":"/good.jpg","imageData":")"), std::string::npos) << frames[0].substr(0, 300);
}

}  // namespace
}  // namespace qv
