// A scripted ONVIF camera for discovery tests: a WS-Discovery responder on
// UDP port 3702 (joined to 239.255.255.250 and ff02::c on one interface of
// the current network namespace, unless it answers only unicast), and device
// and media services over HTTP answering as the ONVIF specifications show,
// with snapshots under /snapshot/<profile token>.jpg. With a user set, every
// request but GetSystemDateAndTime needs a WS-Security UsernameToken with a
// password digest whose Created time is within 5 s of the device's clock
// (and, with httpDigest, HTTP Digest as well); anything else is refused as
// a camera refuses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/fake_camera.h"

namespace qv::camera::testing {

struct OnvifProfile {
  std::string token, name, encoding;
  int width = 0, height = 0;
};

struct OnvifConfig {
  std::string host;       // the IPv4 address to serve HTTP on
  std::string interface;  // where to join the discovery groups
  bool multicast = true;  // answers probes sent to the groups
  std::string manufacturer = "Acme", model = "Cam 1", firmware = "1.0", serial = "0001";
  std::string user, password;  // empty user: no authentication
  bool httpDigest = false;
  std::int64_t clockOffset = 0;  // the device's clock minus the real one, seconds
  bool services = true;  // false: answers GetCapabilities but not GetServices
  std::vector<OnvifProfile> profiles = {{"main", "MainStream", "H264", 1920, 1080},
                                        {"sub", "SubStream", "JPEG", 640, 360}};
  Bytes snapshot;  // served for every profile
};

class FakeOnvif {
 public:
  explicit FakeOnvif(OnvifConfig c);
  ~FakeOnvif();
  std::string DeviceUrl() const;
  // How many probes it has answered; tokens it refused as stale.
  int probes() const { return probes_; }
  int stale() const { return stale_; }
  // The SOAP bodies it received, in order.
  std::vector<std::string> Bodies() { std::vector<std::string> out; for (auto& r : http_.Requests()) out.push_back(r.early); return out; }

 private:
  void Device(const Request& req, int fd);
  void Respond(int fd, const std::string& body);
  // Empty when the request may go on; else what was sent instead.
  bool Refused(const Request& req, int fd);
  void Discovery();

  OnvifConfig c_;
  FakeCamera http_;
  std::string uuid_;
  int udp4_ = -1, udp6_ = -1, stop_[2] = {-1, -1};
  std::thread responder_;
  std::atomic<int> probes_{0}, stale_{0};
};

}  // namespace qv::camera::testing
