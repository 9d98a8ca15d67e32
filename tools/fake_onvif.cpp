/*
 * Plays an ONVIF camera for tests. Discovery runs on its own thread and answers WS-Discovery
 * probes on UDP 3702 over IPv4 and IPv6, pointing the client at the device service of an embedded
 * FakeCamera. That server routes both SOAP paths to Device, which picks the operation by searching
 * the body. Device answers GetSystemDateAndTime without credentials and lets Refused check HTTP
 * Digest and the WS-Security token before any other answer. XML is read with plain string
 * searches, so the helpers accept any namespace prefix.
 */
#include "tools/fake_onvif.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"
#include "camera/digest.h"

namespace qv::camera::testing {

namespace {

// The text between <prefix:name ...> and </prefix:name>, whatever the prefix.
std::string Between(const std::string& doc, const std::string& name) {
  // A hit counts only as a tag name: it must follow ':' or '<' and be followed by '>', a space or
  // '/'. In <wsse:Password Type="...#PasswordDigest">abc</wsse:Password>, the hit inside the
  // attribute follows '#' and is skipped, so the result is "abc".
  for (std::size_t at = doc.find(name); at != std::string::npos; at = doc.find(name, at + 1)) {
    if (at == 0 || (doc[at - 1] != ':' && doc[at - 1] != '<')) continue;
    const char after = at + name.size() < doc.size() ? doc[at + name.size()] : '\0';
    if (after != '>' && after != ' ' && after != '/') continue;
    const std::size_t open = doc.find('>', at);
    if (open == std::string::npos) return "";
    // A self-closing element such as <Nonce/> has no text, so it yields empty.
    if (doc[open - 1] == '/') return "";
    // The text runs to the next closing tag of any name, so an element with children yields only
    // the part before the first child's end.
    const std::size_t close = doc.find("</", open);
    if (close == std::string::npos) return "";
    return doc.substr(open + 1, close - open - 1);
  }
  return "";
}

bool Has(const std::string& doc, const std::string& op) {
  // Operations are found as ":Name" after the first "Body", so a name in the header, or one
  // without a prefix, does not count.
  const std::size_t body = doc.find("Body");
  return body != std::string::npos && doc.find(":" + op, body) != std::string::npos;
}

const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:ter=\"http://www.onvif.org/ver10/error\">"
    "<SOAP-ENV:Body>";
const char kEnvelopeTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string NotAuthorized() {
  return std::string(kEnvelopeHead) +
         "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
         "<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
         "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">Sender not Authorized</SOAP-ENV:Text></SOAP-ENV:Reason>"
         "</SOAP-ENV:Fault>" +
         kEnvelopeTail;
}

std::int64_t ParseUtc(const std::string& text) {
  std::tm t{};
  // Anything after the seconds, such as a trailing Z, is ignored, and timegm reads the fields as
  // UTC. A string that does not match gives -1, which Refused treats as stale.
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t)) return -1;
  return static_cast<std::int64_t>(::timegm(&t));
}

}  // namespace

FakeOnvif::FakeOnvif(OnvifConfig c) : c_(std::move(c)), http_(c_.host) {
  unsigned char b[16];
  (void)crypto::RandomBytes(b, sizeof b);
  char buf[64];
  // Only the first ten random bytes go into the address, with fixed groups between them. The same
  // string is the EndpointReference and the prefix of each reply's MessageID.
  std::snprintf(buf, sizeof buf, "urn:uuid:%02x%02x%02x%02x-0000-4000-8000-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
  uuid_ = buf;
  // Each SOAP exchange closes its connection, so the server does not collect open sockets.
  http_.KeepConnections(false);
  http_.Route("/onvif/device_service", [this](const Request& r, int fd) { Device(r, fd); });
  // Both service paths go to Device, which decides by operation name alone, so either path answers
  // any operation.
  http_.Route("/onvif/media_service", [this](const Request& r, int fd) { Device(r, fd); });
  // Every profile token gets a route serving the same snapshot bytes, matching the URIs
  // GetSnapshotUri builds.
  for (const auto& p : c_.profiles) http_.Route("/snapshot/" + p.token + ".jpg", FakeCamera::Jpeg(c_.snapshot));

  // Every device shares port 3702, as on a real network each has its own.
  const int one = 1;
  udp4_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  udp6_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
  for (int fd : {udp4_, udp6_}) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  ::setsockopt(udp6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Only the groups it joins itself reach it (Linux otherwise hands a
  // socket on the port every group any socket of the host has joined).
  const int zero = 0;
  ::setsockopt(udp4_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  ::setsockopt(udp6_, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
  // a4 keeps the zero address, so the IPv4 socket listens on every local address. The V6ONLY
  // option above keeps the IPv6 socket out of IPv4 traffic, so the two sockets can share the port.
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(3702);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(3702);
  a6.sin6_addr = in6addr_any;
  if (::bind(udp4_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
      ::bind(udp6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
    throw std::runtime_error("fake onvif: cannot bind port 3702");
  }
  // Without multicast, the sockets get only probes sent straight to them. If joining either group
  // fails, construction throws.
  if (c_.multicast) {
    ip_mreqn m4{};
    ::inet_pton(AF_INET, "239.255.255.250", &m4.imr_multiaddr);
    m4.imr_ifindex = static_cast<int>(::if_nametoindex(c_.interface.c_str()));
    ipv6_mreq m6{};
    ::inet_pton(AF_INET6, "ff02::c", &m6.ipv6mr_multiaddr);
    m6.ipv6mr_interface = ::if_nametoindex(c_.interface.c_str());
    if (::setsockopt(udp4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m4, sizeof m4) != 0 ||
        ::setsockopt(udp6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m6, sizeof m6) != 0) {
      throw std::runtime_error("fake onvif: cannot join the discovery groups");
    }
  }
  // The pipe exists before the thread starts, since Discovery polls its read end from the first
  // pass.
  if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
  responder_ = std::thread([this] { Discovery(); });
}

FakeOnvif::~FakeOnvif() {
  (void)::write(stop_[1], "x", 1);
  // The responder is joined before its sockets close. The HTTP server stops afterwards, when the
  // http_ member is destroyed.
  responder_.join();
  for (int fd : {udp4_, udp6_, stop_[0], stop_[1]}) ::close(fd);
}

std::string FakeOnvif::DeviceUrl() const { return http_.Url("/onvif/device_service"); }

void FakeOnvif::Discovery() {
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{udp4_, POLLIN, 0}, {udp6_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The one-second timeout only polls again; a byte on the stop pipe ends the loop.
    if (::poll(p, 3, 1000) <= 0) continue;
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const std::string probe(buf, static_cast<std::size_t>(n));
      // Probes for other device types, or without a MessageID to relate the answer to, get no
      // reply.
      if (Between(probe, "Types").find("NetworkVideoTransmitter") == std::string::npos) continue;
      const std::string id = Between(probe, "MessageID");
      if (id.empty()) continue;
      // The count both feeds probes() and makes each reply's MessageID distinct: the third
      // answered probe gets the device address followed by "-3".
      ++probes_;
      // The answer goes back by unicast to the probe's sender, on the socket it came in on. It
      // carries the probe's MessageID in RelatesTo and the device service URL in XAddrs.
      const std::string match =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
          "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
          "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
          "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><SOAP-ENV:Header>"
          "<wsa:MessageID>" + uuid_ + "-" + std::to_string(probes_) + "</wsa:MessageID><wsa:RelatesTo>" + id +
          "</wsa:RelatesTo><wsa:To SOAP-ENV:mustUnderstand=\"true\">"
          "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
          "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"
          "</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
          "<wsa:EndpointReference><wsa:Address>" + uuid_ + "</wsa:Address></wsa:EndpointReference>"
          "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
          "<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/hardware/" + c_.model +
          "</d:Scopes><d:XAddrs>" + DeviceUrl() + "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>"
          "</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
      (void)::sendto(p[i].fd, match.data(), match.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

void FakeOnvif::Respond(int fd, const std::string& body) {
  const std::string doc = kEnvelopeHead + body + kEnvelopeTail;
  WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                   std::to_string(doc.size()) + "\r\nConnection: close\r\n\r\n" + doc);
}

bool FakeOnvif::Refused(const Request& req, int fd) {
  // With no configured user, every request is let through.
  if (c_.user.empty()) return false;
  // A WS-Security failure is answered with HTTP 400 carrying a SOAP NotAuthorized fault; true
  // tells Device to send nothing more.
  auto refuse = [&] {
    const std::string fault = NotAuthorized();
    WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                 "Content-Length: " + std::to_string(fault.size()) + "\r\nConnection: close\r\n\r\n" + fault);
    return true;
  };
  if (c_.httpDigest) {
    const auto it = req.headers.find("authorization");
    // Extracts one Digest parameter. The name must begin the header or follow a space or comma, so
    // "cnonce=" is not taken for "nonce=". A quoted value runs to the closing quote, an unquoted
    // one to the next comma.
    auto param = [&](const std::string& name) {
      const std::string& h = it->second;
      std::size_t at = h.find(name + "=");
      while (at != std::string::npos && at > 0 && h[at - 1] != ' ' && h[at - 1] != ',') at = h.find(name + "=", at + 1);
      if (at == std::string::npos) return std::string();
      std::size_t b = at + name.size() + 1;
      const bool quoted = h[b] == '"';
      if (quoted) ++b;
      const std::size_t e = h.find(quoted ? '"' : ',', b);
      return h.substr(b, e == std::string::npos ? std::string::npos : e - b);
    };
    bool good = it != req.headers.end() && it->second.rfind("Digest ", 0) == 0;
    if (good) {
      // The expected response is the MD5 of HA1, nonce, nc, cnonce, qop and HA2 joined by colons.
      // HA1 hashes user, realm "onvif" and password; HA2 hashes POST and the uri.
      const std::string ha1 = DigestHash("MD5", c_.user + ":onvif:" + c_.password);
      const std::string ha2 = DigestHash("MD5", "POST:" + param("uri"));
      const std::string expect = DigestHash("MD5", ha1 + ":" + param("nonce") + ":" + param("nc") + ":" +
                                                       param("cnonce") + ":" + param("qop") + ":" + ha2);
      // Only the fixed nonce from the challenge is accepted. nc and cnonce enter the hash but are
      // not checked otherwise.
      good = param("username") == c_.user && param("nonce") == "fake-nonce" && param("response") == expect;
    }
    if (!good) {
      // A missing, non-Digest or wrong Authorization header gets a 401 challenge naming the fixed
      // nonce.
      WriteAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"onvif\", qop=\"auth\", "
                   "nonce=\"fake-nonce\", algorithm=MD5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return true;
    }
  }
  // The UsernameToken is read from the SOAP body even after HTTP Digest has passed, so both must
  // be right.
  const std::string& doc = req.early;
  const std::string user = Between(doc, "Username"), given = Between(doc, "Password");
  const std::string nonce64 = Between(doc, "Nonce"), created = Between(doc, "Created");
  auto nonce = base64::Decode(nonce64);
  if (user != c_.user || !nonce.ok()) return refuse();
  // The password digest is the SHA-1 of the decoded nonce bytes, the Created text and the
  // password. Its base64 form is compared with the given Password text.
  auto sha = crypto::Digest(crypto::Hash::kSha1,
                            std::string(nonce.value.begin(), nonce.value.end()) + created + c_.password);
  if (!sha.ok()) return refuse();
  const std::string expect =
      base64::Encode(reinterpret_cast<const std::uint8_t*>(sha.value.data()), sha.value.size());
  if (given != expect) return refuse();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) + c_.clockOffset;
  const std::int64_t at = ParseUtc(created);
  // Created must lie within 5 s of the device clock, which is real time plus clockOffset. Example:
  // with clockOffset 3600 and a client on real time, at is 3600 s behind now, so the token is
  // counted as stale and refused.
  if (at < 0 || at > now + 5 || at < now - 5) {
    ++stale_;
    return refuse();
  }
  return false;
}

void FakeOnvif::Device(const Request& req, int fd) {
  const std::string& doc = req.early;
  // The clock is answered before authentication, so a client can learn the device time, offset
  // included, and build a token that passes the 5 s check.
  if (Has(doc, "GetSystemDateAndTime")) {
    const std::time_t now = static_cast<std::time_t>(std::time(nullptr) + c_.clockOffset);
    std::tm t{};
    ::gmtime_r(&now, &t);
    auto n = [](int v) { return std::to_string(v); };
    Respond(fd, "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
                "<tt:DaylightSavings>false</tt:DaylightSavings><tt:UTCDateTime><tt:Time><tt:Hour>" + n(t.tm_hour) +
                "</tt:Hour><tt:Minute>" + n(t.tm_min) + "</tt:Minute><tt:Second>" + n(t.tm_sec) +
                "</tt:Second></tt:Time><tt:Date><tt:Year>" + n(t.tm_year + 1900) + "</tt:Year><tt:Month>" +
                n(t.tm_mon + 1) + "</tt:Month><tt:Day>" + n(t.tm_mday) +
                "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
    return;
  }
  if (Refused(req, fd)) return;
  // URLs in answers use the configured host and the port the HTTP server chose.
  const std::string base = "http://" + c_.host + ":" + std::to_string(http_.port());
  // With services false, a GetServices request matches no branch and gets the 500
  // ActionNotSupported fault. GetCapabilities is then the only way to find the media service.
  if (Has(doc, "GetDeviceInformation")) {
    Respond(fd, "<tds:GetDeviceInformationResponse><tds:Manufacturer>" + c_.manufacturer +
                    "</tds:Manufacturer><tds:Model>" + c_.model + "</tds:Model><tds:FirmwareVersion>" + c_.firmware +
                    "</tds:FirmwareVersion><tds:SerialNumber>" + c_.serial +
                    "</tds:SerialNumber><tds:HardwareId>1</tds:HardwareId></tds:GetDeviceInformationResponse>");
  } else if (Has(doc, "GetServices") && c_.services) {
    Respond(fd, "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl"
                "</tds:Namespace><tds:XAddr>" + base + "/onvif/device_service</tds:XAddr><tds:Version>"
                "<tt:Major>2</tt:Major><tt:Minor>40</tt:Minor></tds:Version></tds:Service><tds:Service>"
                "<tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace><tds:XAddr>" + base +
                "/onvif/media_service</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>40</tt:Minor>"
                "</tds:Version></tds:Service></tds:GetServicesResponse>");
  } else if (Has(doc, "GetCapabilities")) {
    Respond(fd, "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" + base +
                    "/onvif/media_service</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>");
  } else if (Has(doc, "GetProfiles")) {
    std::string profiles;
    // Each configured profile becomes one Profiles element whose encoder configuration carries its
    // encoding and resolution. An empty list gives an empty response.
    for (const auto& p : c_.profiles) {
      profiles += "<trt:Profiles token=\"" + p.token + "\" fixed=\"true\"><tt:Name>" + p.name +
                  "</tt:Name><tt:VideoEncoderConfiguration token=\"enc-" + p.token + "\"><tt:Name>enc</tt:Name>"
                  "<tt:UseCount>1</tt:UseCount><tt:Encoding>" + p.encoding + "</tt:Encoding><tt:Resolution><tt:Width>" +
                  std::to_string(p.width) + "</tt:Width><tt:Height>" + std::to_string(p.height) +
                  "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality></tt:VideoEncoderConfiguration></trt:Profiles>";
    }
    Respond(fd, "<trt:GetProfilesResponse>" + profiles + "</trt:GetProfilesResponse>");
  } else if (Has(doc, "GetSnapshotUri")) {
    // The URI is built from whatever token was asked for. An unknown token leads to a path with no
    // route, which FakeCamera answers with 404.
    const std::string token = Between(doc, "ProfileToken");
    Respond(fd, "<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>" + base + "/snapshot/" + token +
                    ".jpg</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>"
                    "false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
                    "</trt:GetSnapshotUriResponse>");
  } else {
    // Any other operation gets a SOAP Receiver fault with ActionNotSupported, sent as HTTP 500.
    const std::string fault = std::string(kEnvelopeHead) +
                              "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
                              "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"
                              "</SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>" + kEnvelopeTail;
    WriteAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                     std::to_string(fault.size()) + "\r\nConnection: close\r\n\r\n" + fault);
  }
}

}  // namespace qv::camera::testing
