// The camera search: a WS-Discovery probe to both groups on every
// interface, each device that answers asked over SOAP on a task of its own,
// each camera handed over as soon as it has been asked.
#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "base/http.h"
#include "base/io.h"
#include "base/local_network.h"
#include "base/log.h"
#include "base/multicast.h"
#include "base/quote.h"
#include "base/task.h"
#include "base/wait.h"
#include "camera/digest.h"
#include "camera/onvif.h"
#include "base/crypto.h"

namespace qv::camera::onvif {

namespace {

// The time limit of one SOAP exchange with a camera.
constexpr auto kRequestLimit = std::chrono::seconds(5);
// The most bytes of one SOAP answer.
constexpr std::size_t kMaxAnswer = xml::kMaxDocument;
// The most devices one search asks: far more than a local network holds,
// and a bound on what a flood of made-up answers can cost.
constexpr std::size_t kMaxDevices = 256;
// A probe goes out twice, the second time after a random 50 to 250 ms, as
// SOAP over UDP repeats multicast messages.
constexpr int kProbeRepeats = 1;

const char kNeedsCredentials[] = "camera requires a username and password";
const char kRefusedCredentials[] = "camera refused the username and password";

std::string Uuid() {
  unsigned char b[16];
  if (crypto::RandomBytes(b, sizeof b)) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out = "uuid:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

std::string UtcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One camera's SOAP conversation: credentials, the clock offset learnt
// from it, and whether it asked for HTTP Digest.
struct Device {
  std::string address;
  std::string username, password;
  std::int64_t offset = 0;  // its clock minus ours, seconds
  bool offsetKnown = false;

  enum class Refusal { kNone, kCredentials };
  struct Reply {
    Answer answer;
    Refusal refusal = Refusal::kNone;
  };

  // Posts `body` to `url` once, with a token when we have credentials.
  Result<Reply> PostOnce(const std::string& url, const std::string& body, const Context& ctx) const {
    Token token;
    const bool withToken = !username.empty();
    if (withToken) {
      token.Username = username;
      token.Nonce.resize(16);
      if (Error e = crypto::RandomBytes(reinterpret_cast<unsigned char*>(token.Nonce.data()), 16)) return {{}, e};
      token.Created = UtcText(Now() + offset);
    }
    auto envelope = Envelope(body, withToken ? &token : nullptr, password);
    if (!envelope.ok()) return {{}, envelope.error};
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = {envelope.value};
    req.announceLength = true;
    // Addresses come from the page or from whatever answered the probe: the
    // ports of other protocols are refused, as for snapshots.
    req.refuseBadPorts = true;
    req.headers = {"Content-Type: application/soap+xml; charset=utf-8"};
    req.maxBody = kMaxAnswer;
    req.deadline = Clock::now() + kRequestLimit;
    auto r = net::Fetch(req, ctx);
    if (r.ok() && r.value.head.status == 401 && withToken) {
      // HTTP Digest where the camera asks for it, on the same origin only.
      auto answer = ChooseDigest(r.value.head.values("www-authenticate"));
      auto asked = net::ParseUrl(url);
      auto cnonce = NewClientNonce();
      if (answer.ok() && asked.ok() && cnonce.ok()) {
        net::HttpRequest second = req;
        second.deadline = Clock::now() + kRequestLimit;
        second.headers.push_back("Authorization: " + DigestAuthorization(answer.value, username, password, "POST",
                                                                         asked.value.target, cnonce.value));
        r = net::Fetch(second, ctx);
      }
    }
    if (!r.ok()) {
      auto parts = net::ParseUrl(url);
      return {{}, Error::New("asking camera: " + Redact(r.error.message(), {password, parts.ok() ? parts.value.password : ""}))};
    }
    Reply out;
    const long status = r.value.head.status;
    if (status == 401 || status == 403) {
      out.refusal = Refusal::kCredentials;
      return {std::move(out), Error()};
    }
    auto parsed = ParseAnswer(std::string_view(reinterpret_cast<const char*>(r.value.body.data()), r.value.body.size()));
    if (!parsed.ok()) {
      if (status != 200) return {{}, Error::New("camera answered status " + std::to_string(status))};
      return {{}, Error::Wrap("reading camera answer", parsed.error)};
    }
    out.answer = std::move(parsed.value);
    if (out.answer.Fault && out.answer.Fault->NotAuthorized()) out.refusal = Refusal::kCredentials;
    return {std::move(out), Error()};
  }

  // Posts `body`; a refusal of our token is tried once more with the
  // camera's own clock, which it may judge the token's age by. Refusals
  // come back as the texts kNeedsCredentials / kRefusedCredentials.
  Result<xml::Node> Call(const std::string& url, const std::string& body, const Context& ctx) {
    auto r = PostOnce(url, body, ctx);
    if (r.ok() && r.value.refusal == Refusal::kCredentials && !username.empty() && !offsetKnown) {
      offsetKnown = true;
      auto clock = PostPlain(GetSystemDateAndTime(), ctx);
      if (clock.ok()) {
        auto t = ReadSystemTime(clock.value);
        if (t.ok()) {
          offset = t.value - Now();
          if (offset != 0) r = PostOnce(url, body, ctx);
        }
      }
    }
    if (!r.ok()) return {{}, r.error};
    if (r.value.refusal == Refusal::kCredentials) {
      return {{}, Error::New(username.empty() ? kNeedsCredentials : kRefusedCredentials)};
    }
    if (r.value.answer.Fault) {
      const Fault& f = *r.value.answer.Fault;
      return {{}, Error::New("camera answered with a fault: " + CutText(f.Subcode.empty() ? f.Code : f.Subcode, 100) +
                             (f.Reason.empty() ? "" : " (" + CutText(f.Reason, 200) + ")"))};
    }
    return {std::move(r.value.answer.Body), Error()};
  }

  // GetSystemDateAndTime, which needs no credentials.
  Result<xml::Node> PostPlain(const std::string& body, const Context& ctx) const {
    Device plain;
    plain.address = address;
    auto r = plain.PostOnce(address, body, ctx);
    if (!r.ok()) return {{}, r.error};
    if (r.value.answer.Fault || r.value.refusal != Refusal::kNone) return {{}, Error::New("no clock")};
    return {std::move(r.value.answer.Body), Error()};
  }
};

// Asks the camera at `address` everything GetCameras reports.
Found Ask(const std::string& address, const FindRequest& r, const Context& ctx) {
  Found f;
  f.Address = address;
  Device d;
  d.address = address;
  d.username = r.Username;
  d.password = r.Password;
  auto info = d.Call(address, GetDeviceInformation(), ctx);
  if (!info.ok()) {
    f.Error = info.error.message();
    return f;
  }
  const DeviceInformation di = ReadDeviceInformation(info.value);
  f.Manufacturer = di.Manufacturer;
  f.Model = di.Model;
  f.FirmwareVersion = di.FirmwareVersion;
  f.SerialNumber = di.SerialNumber;
  std::string media;
  if (auto services = d.Call(address, GetServices(), ctx); services.ok()) media = ReadMediaAddress(services.value);
  if (media.empty()) {
    auto caps = d.Call(address, GetCapabilities(), ctx);
    if (!caps.ok()) {
      f.Error = caps.error.message();
      return f;
    }
    media = ReadMediaAddress(caps.value);
  }
  if (media.empty()) {
    f.Error = "camera names no media service";
    return f;
  }
  auto profiles = d.Call(media, onvif::GetProfiles(), ctx);
  if (!profiles.ok()) {
    f.Error = profiles.error.message();
    return f;
  }
  f.Profiles = ReadProfiles(profiles.value);
  for (Profile& p : f.Profiles) {
    auto uri = d.Call(media, GetSnapshotUri(p.Token), ctx);
    if (uri.ok()) p.SnapshotUrl = ReadSnapshotUri(uri.value);
  }
  return f;
}

// Runs the tasks that ask cameras, and hands over what they find one at a
// time; Wait() returns when every task has ended.
class Askers {
 public:
  Askers(const FindRequest& r, const Context& ctx, const AsyncFound& fn) : r_(r), ctx_(ctx), fn_(fn) {}
  ~Askers() { Wait(); }

  void Start(const std::string& address) {
    {
      std::lock_guard lock(mu_);
      if (asked_.size() >= kMaxDevices || !asked_.insert(address).second) return;
      ++running_;
    }
    auto run = [this, address] {
      Found f = Ask(address, r_, ctx_);
      // Addresses as shown: without a password written into them (a camera
      // may put its own into a snapshot address).
      f.Address = RedactUrlPassword(address);
      f.Error = Redact(f.Error, {r_.Password});
      for (Profile& p : f.Profiles) p.SnapshotUrl = RedactUrlPassword(p.SnapshotUrl);
      if (!f.Error.empty()) log::Error("Unable to ask camera " + f.Address + ". Error: " + f.Error);
      {
        std::lock_guard lock(deliver_);
        if (!ctx_.Done()) fn_(std::move(f));
      }
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    };
    if (StartTask(run, 4 << 20)) run();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  const FindRequest& r_;
  Context ctx_;
  const AsyncFound& fn_;
  std::mutex mu_, deliver_;
  std::condition_variable cv_;
  std::set<std::string> asked_;
  int running_ = 0;
};

// An address as written: a device service URL, or a host whose device
// service is at the usual path.
std::string DeviceAddress(const std::string& a) {
  if (a.find("://") != std::string::npos) return a;
  return "http://" + a + "/onvif/device_service";
}

struct Fd {
  int fd = -1;
  ~Fd() { io::CloseFd(fd); }
};

}  // namespace

Error GetCameras(const FindRequest& r, const Context& ctx, const AsyncFound& fn) {
  const std::int64_t seconds = r.Timeout.value_or(kDefaultSearch);
  const auto until = Clock::now() + std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, 86400));
  Askers askers(r, ctx, fn);
  if (!r.Addresses.empty()) {
    for (const auto& a : r.Addresses) askers.Start(DeviceAddress(a));
    askers.Wait();
    return Error();
  }
  auto ifs = net::MulticastInterfaces();
  if (!ifs.ok()) return ifs.error;
  Fd v4, v6;
  auto s4 = net::OpenUdp(AF_INET, 0, false, "udp4");
  if (!s4.ok()) return s4.error;
  v4.fd = s4.value;
  auto s6 = net::OpenUdp(AF_INET6, 0, false, "udp6");
  if (s6.ok()) v6.fd = s6.value;  // IPv6 may be off: IPv4 still asks
  const unsigned char ttl = 1;
  ::setsockopt(v4.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  const std::string messageId = Uuid();
  const std::string probe = Probe(messageId);
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> delay(50, 250);
  std::vector<int> fds = {v4.fd};
  if (v6.fd >= 0) fds.push_back(v6.fd);
  std::set<std::string> endpoints;  // a device answering on both families is asked once
  auto onDatagram = [&](std::string_view data, const sockaddr_storage&) {
    auto matches = ParseProbeMatches(data, messageId);
    if (!matches.ok()) return true;
    for (const Match& m : matches.value) {
      if (!m.Endpoint.empty() && (endpoints.size() >= kMaxDevices || !endpoints.insert(m.Endpoint).second)) continue;
      askers.Start(m.XAddrs.front());
    }
    return true;
  };
  net::GroupSends sends;
  for (int i = 0; i <= kProbeRepeats; ++i) {
    sends += net::SendToGroup4(v4.fd, ifs.value, kDiscoveryGroup4, kDiscoveryPort, probe);
    if (v6.fd >= 0) sends += net::SendToGroup6(v6.fd, ifs.value, kDiscoveryGroup6, kDiscoveryPort, probe);
    if (i < kProbeRepeats) {
      net::ReceiveDatagrams(ctx, fds, std::min(until, Clock::now() + std::chrono::milliseconds(delay(rng))),
                            onDatagram);
    }
  }
  net::ReceiveDatagrams(ctx, fds, until, onDatagram);
  askers.Wait();
  // Every probe refused (macOS until the user allows quorvane the local
  // network): a search that asked nobody is no empty result.
  if (sends.AllRefused() && endpoints.empty()) {
    return Error::New("onvif: send probe: " + local_network::Explain(ErrnoText(EHOSTUNREACH)));
  }
  return Error();
}

}  // namespace qv::camera::onvif
