// Pictures from MJPEG streams: the reader on its own, fed in every cut, and
// whole captures from a scripted stream server on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "camera/camera.h"
#include "camera/camera_fixture.h"
#include "camera/mjpeg.h"

namespace qv::camera {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Mjpeg, ContentTypesAndBoundaries) {
  const struct {
    std::string type;
    bool mjpeg;
    std::string boundary;
  } cases[] = {
      {"multipart/x-mixed-replace; boundary=frame", true, "frame"},
      {"Multipart/X-Mixed-Replace;boundary=\"my frame\"", true, "my frame"},
      {"multipart/x-mixed-replace; charset=x; BOUNDARY=--myboundary", true, "--myboundary"},
      {"multipart/x-mixed-replace", true, ""},
      {"multipart/mixed; boundary=a", false, "a"},
      {"image/jpeg", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMjpeg(c.type), c.mjpeg) << c.type;
    EXPECT_EQ(BoundaryOf(c.type), c.boundary) << c.type;
  }
}

// The first JPEG part of each stream, whatever way the bytes are cut.
TEST(Mjpeg, FirstWholePartInEveryCut) {
  const struct {
    std::string boundary, stream, image;
  } cases[] = {
      // With lengths: the part may hold the delimiter's text.
      {"b", "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\nJP\r\n--b\r\nX\r\n--b\r\n", "JP\r\n--b\r\nX"},
      // Without: up to the next delimiter, its line end not included.
      {"b", "preamble\r\n--b\r\nContent-Type: image/jpeg\r\n\r\nJPEG-1\r\n--b\r\n\r\nJPEG-2\r\n", "JPEG-1"},
      // A boundary announced with its dashes, written without more.
      {"--cam", "--cam\nContent-type: image/jpeg\n\nAB\n--cam\n", "AB"},
      // A line that only begins like a delimiter is part of the picture.
      {"b", "--b\r\n\r\nA\r\n--bx\r\nB\r\n--b--\r\n", "A\r\n--bx\r\nB"},
      // Parts of another type are passed over.
      {"b", "--b\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
            "yo\r\n--b\r\nContent-Type: image/jpeg\r\n\r\nPIC\r\n--b\r\n",
       "PIC"},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 1; cut <= c.stream.size(); ++cut) {
      MjpegReader r(c.boundary, 1000);
      bool done = false;
      for (std::size_t at = 0; at < c.stream.size() && !done; at += cut) {
        auto step = r.Feed(std::string_view(c.stream).substr(at, cut));
        ASSERT_TRUE(step.ok()) << step.error.message();
        done = step.value;
      }
      ASSERT_TRUE(done) << c.stream << " cut " << cut;
      EXPECT_EQ(AsText(r.Image()), c.image) << c.stream << " cut " << cut;
    }
  }
}

TEST(Mjpeg, PartsOverTheLimitAndBadHeads) {
  const struct {
    std::string stream, error;
  } cases[] = {
      {"--b\r\nContent-Length: 11\r\n\r\n", "MJPEG part is larger than 10 bytes"},
      {"--b\r\nContent-Length: 99999999999999999999999999\r\n\r\n", "MJPEG part is larger than 10 bytes"},
      {"--b\r\nContent-Length: 1x\r\n\r\n", "MJPEG part has a bad Content-Length"},
      {"--b\r\n\r\n" + std::string(200, 'x'), "MJPEG part is larger than 10 bytes"},
      {"--b\r\n\r\n0123456789A\r\n--b\r\n", "MJPEG part is larger than 10 bytes"},
      {std::string(200, 'x'), "MJPEG stream has no part boundary in its first 10 bytes"},
      {"--b\r\n" + std::string(17000, 'h'), "MJPEG part head is longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    MjpegReader r("b", 10);
    auto step = r.Feed(c.stream);
    EXPECT_EQ(step.error.message(), c.error) << c.stream.substr(0, 60);
  }
  MjpegReader fits("b", 10);
  auto step = fits.Feed("--b\r\n\r\n0123456789\r\n--b\r\n");
  EXPECT_TRUE(step.ok() && step.value);
}

// A stream server: parts of `image` every 50 ms, each with or without its
// length, until the client goes (10 s at most).
FakeCamera::Handler Stream(const Bytes& image, bool lengths, std::string contentType = "") {
  return [=](const Request&, int fd) {
    const std::string type =
        contentType.empty() ? "multipart/x-mixed-replace; boundary=frame" : contentType;
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n")) return;
    for (int i = 0; i < 200; ++i) {
      std::string part = "--frame\r\nContent-Type: image/jpeg\r\n";
      if (lengths) part += "Content-Length: " + std::to_string(image.size()) + "\r\n";
      part += "\r\n" + AsText(image) + "\r\n";
      if (!WriteAll(fd, part)) return;
      std::this_thread::sleep_for(50ms);
    }
  };
}

TEST(MjpegCapture, ScriptedStreams) {
  FakeCamera cam;
  const Bytes small = MakeJpeg({.width = 320, .height = 240});
  const Bytes large = MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60});
  cam.Route("/small-length", Stream(small, true));
  cam.Route("/small", Stream(small, false));
  cam.Route("/large", Stream(large, false));
  cam.Route("/no-boundary", Stream(small, false, "multipart/x-mixed-replace"));
  // A head and the start of a part, then nothing more.
  cam.Route("/stall", [](const Request&, int fd) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"
                 "--frame\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  cam.Route("/ends", [](const Request&, int fd) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n"
                 "Connection: close\r\n\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8");
  });
  cam.Route("/huge", [](const Request&, int fd) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"
                 "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                     std::to_string(kMaxSnapshotBytes + 1) + "\r\n\r\n\xff\xd8");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto capture = [&](const std::string& path, std::int64_t timeout = 10) {
    return Camera{cam.Url(path), "mjpeg", AuthTypeNone, "", "", timeout}.CaptureImage(Context::Background());
  };
  for (const char* path : {"/small-length", "/small"}) {
    auto r = capture(path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error.message();
    EXPECT_EQ(r.value.ImageData.data, small) << path;
    EXPECT_EQ(r.value.CameraName, "mjpeg");
  }
  // A large picture is reduced as a snapshot would be.
  auto r = capture("/large");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_GT(large.size(), kImageLimit);
  EXPECT_LT(r.value.ImageData.data.size(), kImageLimit);
  EXPECT_EQ(Inspect(r.value.ImageData.data).width, 1920);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(capture("/stall", 1).error.message(), "MJPEG stream sent no whole JPEG part within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(capture("/ends").error.message(), "MJPEG stream ended before a whole JPEG part");
  EXPECT_EQ(capture("/huge").error.message(),
            "reading camera response body: MJPEG part is larger than " + std::to_string(kMaxSnapshotBytes) +
                " bytes");
  EXPECT_EQ(capture("/no-boundary").error.message(), "multipart/x-mixed-replace response has no boundary");
}

// The transfer ends with the first part: the server sees the client go
// while it still has parts to send.
TEST(MjpegCapture, TransferEndsAfterThePicture) {
  FakeCamera cam;
  cam.KeepConnections(false);
  std::atomic<int> sent{0};
  std::atomic<bool> gone{false};
  const Bytes small = MakeJpeg({.width = 64, .height = 48});
  cam.Route("/s", [&](const Request&, int fd) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n");
    for (int i = 0; i < 200; ++i) {
      if (!WriteAll(fd, "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + AsText(small) + "\r\n")) {
        gone = true;
        return;
      }
      ++sent;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = Camera{cam.Url("/s"), "m", AuthTypeNone, "", "", 10}.CaptureImage(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error.message();
  for (int i = 0; i < 250 && !gone; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone);
  EXPECT_LT(sent.load(), 50);
}

}  // namespace
}  // namespace qv::camera
