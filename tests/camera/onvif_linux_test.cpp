// The camera search against scripted ONVIF cameras on the far side of a
// veth pair: discovery by multicast probe, cameras asked directly, the
// credentials they need, and a snapshot taken from a found address.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "camera/camera.h"
#include "camera/onvif.h"
#include "printer/netns_linux.h"
#include "tools/fake_onvif.h"
#include "tools/jpeg_sample.h"

namespace qv::camera::onvif {
namespace {

using camera::testing::FakeOnvif;
using camera::testing::OnvifConfig;

OnvifConfig Config() {
  OnvifConfig c;
  c.host = "10.99.0.2";
  c.interface = "qvb";
  return c;
}

FindRequest Req(std::optional<std::int64_t> timeout, std::string user = "", std::string password = "",
                std::vector<std::string> addresses = {}) {
  FindRequest r;
  r.Timeout = timeout;
  r.Username = std::move(user);
  r.Password = std::move(password);
  r.Addresses = std::move(addresses);
  return r;
}

class CameraSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    image_ = testing::MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60});
    net_.InDevice([this] {
      OnvifConfig open = Config();
      open.manufacturer = "Acme";
      open.model = "Open Cam";
      open.snapshot = image_;
      open_ = std::make_unique<FakeOnvif>(open);
      // Needs credentials, asks for HTTP Digest too, its clock an hour ahead,
      // and names its media service only through GetCapabilities.
      OnvifConfig locked = Config();
      locked.manufacturer = "Bolt";
      locked.model = "Locked Cam";
      locked.serial = "B-42";
      locked.user = "admin";
      locked.password = "pa55word";
      locked.httpDigest = true;
      locked.clockOffset = 3600;
      locked.services = false;
      locked.profiles = {{"only", "Only", "JPEG", 800, 600}};
      locked.snapshot = image_;
      locked_ = std::make_unique<FakeOnvif>(locked);
      // Answers no multicast probe: found only when asked directly.
      OnvifConfig quiet = Config();
      quiet.multicast = false;
      quiet.model = "Quiet Cam";
      quiet.snapshot = image_;
      quiet_ = std::make_unique<FakeOnvif>(quiet);
    });
    ASSERT_TRUE(open_ && locked_ && quiet_);
  }
  void TearDown() override {
    open_.reset();
    locked_.reset();
    quiet_.reset();
  }

  std::vector<Found> Search(FindRequest r) {
    auto found = std::make_shared<std::vector<Found>>();
    auto mu = std::make_shared<std::mutex>();
    Error e = GetCameras(r, Context::Background(), [found, mu](Found f) {
      std::lock_guard lock(*mu);
      found->push_back(std::move(f));
    });
    EXPECT_TRUE(e.ok()) << e.message();
    std::lock_guard lock(*mu);
    std::sort(found->begin(), found->end(), [](const Found& a, const Found& b) { return a.Model < b.Model; });
    return *found;
  }

  printer::testing::NetnsPair net_;
  Bytes image_;
  std::unique_ptr<FakeOnvif> open_, locked_, quiet_;
};

TEST_F(CameraSearch, FindsCamerasWithTheirProfilesAndSnapshots) {
  // Without credentials: the locked camera is reported, with why and no
  // addresses; the quiet one is not found.
  auto found = Search(Req(2));
  ASSERT_EQ(found.size(), 2u) << json::Encode(found);
  EXPECT_EQ(found[0].Model, "");
  EXPECT_EQ(found[0].Address, locked_->DeviceUrl());
  EXPECT_EQ(found[0].Error, "camera requires a username and password");
  EXPECT_TRUE(found[0].Profiles.empty());
  EXPECT_EQ(json::Encode(found[1]),
            "{\"address\":\"" + open_->DeviceUrl() +
                "\",\"manufacturer\":\"Acme\",\"model\":\"Open Cam\",\"firmwareVersion\":\"1.0\",\"serialNumber\":"
                "\"0001\",\"profiles\":[{\"token\":\"main\",\"name\":\"MainStream\",\"encoding\":\"H264\",\"width\":"
                "1920,\"height\":1080,\"snapshotUrl\":\"http://10.99.0.2:" +
                open_->DeviceUrl().substr(17, 5) +
                "/snapshot/main.jpg\"},{\"token\":\"sub\",\"name\":\"SubStream\",\"encoding\":\"JPEG\",\"width\":640,"
                "\"height\":360,\"snapshotUrl\":\"http://10.99.0.2:" + open_->DeviceUrl().substr(17, 5) +
                "/snapshot/sub.jpg\"}]}");
  EXPECT_EQ(quiet_->probes(), 0);
  EXPECT_GE(open_->probes(), 2);  // the probe is repeated

  // With them: both found in full; the stale token was refused once and
  // the camera's clock then taken into account.
  found = Search(Req(2, "admin", "pa55word"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Model, "Locked Cam");
  EXPECT_EQ(found[0].Error, "");
  EXPECT_EQ(found[0].Manufacturer, "Bolt");
  EXPECT_EQ(found[0].SerialNumber, "B-42");
  ASSERT_EQ(found[0].Profiles.size(), 1u);
  EXPECT_EQ(found[0].Profiles[0].Width, 800);
  EXPECT_NE(found[0].Profiles[0].SnapshotUrl.find("/snapshot/only.jpg"), std::string::npos);
  EXPECT_GE(locked_->stale(), 1);
  EXPECT_EQ(found[1].Model, "Open Cam");

  // A snapshot address found works as it is, and the image comes back reduced.
  Camera cam{found[1].Profiles[0].SnapshotUrl, "found", AuthTypeNone, "", "", 10};
  auto shot = cam.CaptureImage(Context::Background());
  ASSERT_TRUE(shot.ok()) << shot.error.message();
  EXPECT_GT(image_.size(), kImageLimit);
  EXPECT_LT(shot.value.ImageData.data.size(), kImageLimit);

  // A wrong password: refused, and it never shows.
  found = Search(Req(1, "admin", "wrong-secret"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Error, "camera refused the username and password");
  EXPECT_EQ(json::Encode(found).find("wrong-secret"), std::string::npos);
}

TEST_F(CameraSearch, AsksKnownCamerasDirectly) {
  auto found = Search(Req(std::nullopt, "", "", {quiet_->DeviceUrl(), "10.99.0.2:1"}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Address, "http://10.99.0.2:1/onvif/device_service");
  EXPECT_EQ(found[0].Error.rfind("asking camera: ", 0), 0u) << found[0].Error;
  EXPECT_EQ(found[1].Model, "Quiet Cam");
  EXPECT_EQ(found[1].Profiles.size(), 2u);
  EXPECT_EQ(quiet_->probes(), 0);
  EXPECT_EQ(open_->probes(), 0);
}

}  // namespace
}  // namespace qv::camera::onvif
