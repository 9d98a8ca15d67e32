// Camera commands through the built host, as the browser sends them.
#include <gtest/gtest.h>

#include "camera/camera_fixture.h"
#include "camera/jpeg.h"
#include "tools/fake_onvif.h"
#include "base/json.h"
#include "support/support.h"

namespace qv {
namespace {

using camera::testing::FakeCamera;
using camera::testing::Lighttpd;
using camera::testing::MakeJpeg;
using test::TempDir;

struct Exchange {
  std::vector<std::string> replies;
  std::vector<std::string> log;  // after "Parsing Command"
};

Exchange Send(const std::string& request) {
  TempDir work;
  auto r = test::RunHost({.input = proc::Frame(request), .cwd = work.path(), .limit = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  Exchange x{proc::SplitFrames(r.out), {}};
  const auto lines = test::LogLines(work.path());
  for (std::size_t i = 1; i < lines.size(); ++i) x.log.push_back(test::WithoutTime(lines[i]));
  return x;
}

TEST(CameraCommands, RepliesAndLogLines) {
  FakeCamera cam;  // every path answers 404
  const std::string failing = R"({"url":")" + cam.Url("/a") + R"(","name":"front"},{"url":")" +
                              cam.Url("/b") + R"(","name":"back"})";
  const struct {
    std::string request, reply;
    std::vector<std::string> log;
  } cases[] = {
      {R"({"command":"CaptureImages","requestData":null})",
       R"({"command":"CaptureImages","error":"no cameras configured","responseData":null})",
       {"level=ERROR msg=\"no cameras configured\""}},
      {R"({"command":"CaptureImages","requestData":{"type":"IP","cameras":[]}})",
       R"({"command":"CaptureImages","error":"no cameras configured","responseData":null})",
       {"level=ERROR msg=\"no cameras configured\""}},
      {R"({"command":"CaptureImages"})",
       R"({"command":"CaptureImages","error":"unexpected end of JSON input","responseData":null})",
       {"level=ERROR msg=\"unmarshalling scale config: unexpected end of JSON input\""}},
      {R"({"command":"CaptureImages","requestData":{"portNo":"4001","cameras":[)" + failing + "]}}",
       R"({"command":"CaptureImages","error":"cannot unmarshal string into field portNo of type int64","responseData":null})",
       {"level=ERROR msg=\"unmarshalling scale config: cannot unmarshal string into field portNo of type int64\""}},
      {R"({"command":"CaptureImage","requestData":{"url":"http://x/","authType":1,"username":"u"}})",
       R"({"command":"CaptureImage","error":"username and password must be provided when camera requires authentication","responseData":null})",
       {"level=ERROR msg=\"username and password must be provided when camera requires authentication\""}},
      {R"({"command":"CaptureImage","requestData":{"authType":256}})",
       R"({"command":"CaptureImage","error":"cannot unmarshal number 256 into field authType of type uint8","responseData":null})",
       {"level=ERROR msg=\"cannot unmarshal number 256 into field authType of type uint8\""}},
      {R"({"command":"CaptureImage","requestData":{"url":")" + cam.Url("/a") + R"(","name":"front"}})",
       R"({"command":"CaptureImage","error":"unexpected status code: 404","responseData":null})",
       {"level=ERROR msg=\"unexpected status code: 404\""}},
  };
  for (const auto& c : cases) {
    const Exchange x = Send(c.request);
    EXPECT_EQ(x.replies, std::vector<std::string>{c.reply}) << c.request;
    EXPECT_EQ(x.log, c.log) << c.request;
  }
  // Both cameras fail: no error for the command, each element marked.
  const Exchange x = Send(R"({"command":"CaptureImages","requestData":{"cameras":[)" + failing + "]}}");
  ASSERT_EQ(x.replies.size(), 1u);
  const bool either =
      x.replies[0] == R"({"command":"CaptureImages","responseData":[{"cameraName":"front","hasError":true},{"cameraName":"back","hasError":true}]})" ||
      x.replies[0] == R"({"command":"CaptureImages","responseData":[{"cameraName":"back","hasError":true},{"cameraName":"front","hasError":true}]})";
  EXPECT_TRUE(either) << x.replies[0];
  EXPECT_EQ(x.log.size(), 2u);
  const auto empty = Send(R"({"command":"CaptureImage","requestData":{}})");
  ASSERT_EQ(empty.replies.size(), 1u);
  EXPECT_EQ(empty.replies[0].rfind(R"({"command":"CaptureImage","error":"sending request to camera: )", 0), 0u)
      << empty.replies[0];
}

// Six cameras sending nearly 200 KB each (small enough to pass as they are)
// would make a reply Chrome refuses: the images are re-encoded smaller until
// it fits, and every camera keeps its element.
TEST(CameraCommands, ManyLargeImagesStillFitInOneReply) {
  auto justUnder = camera::compressUnder200KB(MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60}));
  ASSERT_TRUE(justUnder.ok());
  ASSERT_GT(justUnder.value.size(), 180000u);
  Lighttpd server({{"big.jpg", justUnder.value}});
  std::string cameras;
  for (int i = 0; i < 6; ++i) {
    if (i) cameras += ",";
    cameras += R"({"url":")" + server.Url("/strong/big.jpg") + R"(","name":"cam)" + std::to_string(i) +
               R"(","authType":2,"username":")" + camera::testing::kUser + R"(","password":")" +
               camera::testing::kPassword + R"("})";
  }
  const Exchange x = Send(R"({"command":"CaptureImages","requestData":{"cameras":[)" + cameras + "]}}");
  ASSERT_EQ(x.replies.size(), 1u);
  EXPECT_LE(x.replies[0].size(), 1048576u);
  json::Value reply;
  ASSERT_TRUE(json::ParseText(x.replies[0], reply).ok());
  ASSERT_EQ(reply["responseData"].size(), 6u);
  for (const auto& e : reply["responseData"]) {
    EXPECT_EQ(e["hasError"], false);
    EXPECT_GT(e["imageData"].get<std::string>().size(), 100000u);
  }
  ASSERT_FALSE(x.log.empty());
  EXPECT_NE(x.log[0].find("level=WARN msg=\"Reply over 1048576 bytes: image from camera cam"), std::string::npos)
      << x.log[0];
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// GetCameras through the host: each camera its own message, then the final
// reply; a refused password is reported and shows nowhere.
TEST(CameraCommands, GetCamerasAsksKnownCameras) {
  camera::testing::OnvifConfig c;
  c.host = "127.0.0.1";
  c.interface = "lo";
  c.multicast = false;
  c.user = "admin";
  c.password = "right-pass";
  c.profiles = {{"p", "Main", "JPEG", 640, 480}};
  camera::testing::FakeOnvif device(c);
  const std::string port = device.DeviceUrl().substr(17, device.DeviceUrl().find('/', 17) - 17);
  const std::string found =
      R"({"command":"GetCameras","responseData":{"address":")" + device.DeviceUrl() +
      R"(","manufacturer":"Acme","model":"Cam 1","firmwareVersion":"1.0","serialNumber":"0001","profiles":[{"token":"p","name":"Main","encoding":"JPEG","width":640,"height":480,"snapshotUrl":"http://127.0.0.1:)" +
      port + R"(/snapshot/p.jpg"}]}})";
  const std::string end = R"({"command":"GetCameras","responseData":null})";
  auto x = Send(R"({"command":"GetCameras","requestData":{"username":"admin","password":"right-pass","addresses":[")" +
                device.DeviceUrl() + R"("]}})");
  EXPECT_EQ(x.replies, (std::vector<std::string>{found, end}));
  x = Send(R"({"command":"GetCameras","requestData":{"username":"admin","password":"wrong-pass","addresses":[")" +
           device.DeviceUrl() + R"("]}})");
  EXPECT_EQ(x.replies,
            (std::vector<std::string>{R"({"command":"GetCameras","responseData":{"address":")" + device.DeviceUrl() +
                                          R"(","manufacturer":"","model":"","firmwareVersion":"","serialNumber":"","profiles":[],"error":"camera refused the username and password"}})",
                                      end}));
  for (const auto& line : x.log) EXPECT_EQ(line.find("wrong-pass"), std::string::npos) << line;
  // A password written into an address shows neither in the reply nor in the log.
  std::string withUser = device.DeviceUrl();
  withUser.insert(7, "u:topsecret@");
  x = Send(R"({"command":"GetCameras","requestData":{"addresses":[")" + withUser + R"("]}})");
  ASSERT_EQ(x.replies.size(), 2u);
  EXPECT_NE(x.replies[0].find(R"("address":"http://u:***@127.0.0.1:)"), std::string::npos) << x.replies[0];
  EXPECT_NE(x.replies[0].find("camera requires a username and password"), std::string::npos) << x.replies[0];
  for (const auto& line : x.log) EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
  EXPECT_EQ(Send(R"({"command":"GetCameras","requestData":{"addresses":"x"}})").replies.size(), 1u);
  // A port of another protocol is not asked, whoever named it.
  x = Send(R"({"command":"GetCameras","requestData":{"addresses":["http://127.0.0.1:25/onvif/device_service"]}})");
  ASSERT_EQ(x.replies.size(), 2u);
  EXPECT_NE(x.replies[0].find("port 25 is refused: it belongs to another protocol (SMTP)"), std::string::npos)
      << x.replies[0];
}

}  // namespace
}  // namespace qv
