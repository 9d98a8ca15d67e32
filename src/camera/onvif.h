// ONVIF cameras: finding them with a WS-Discovery probe and asking each,
// over SOAP 1.2, for its maker and model, its media profiles and each
// profile's snapshot address. This header holds the messages and the
// reading of answers (no I/O), and GetCameras, the search itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/xml.h"

namespace qv::camera::onvif {

// The request of GetCameras.
struct FindRequest {
  std::optional<std::int64_t> Timeout;  // seconds of listening; absent: kDefaultSearch
  std::string Username, Password;       // for every camera found
  std::vector<std::string> Addresses;   // cameras asked directly, without discovery

  static constexpr auto JsonFields() {
    return std::tuple{json::F("timeout", &FindRequest::Timeout), json::F("username", &FindRequest::Username),
                      json::F("password", &FindRequest::Password),
                      json::F("addresses", &FindRequest::Addresses)};
  }
};

inline constexpr std::int64_t kDefaultSearch = 10;

// One media profile of a camera.
struct Profile {
  std::string Token, Name;
  std::string Encoding;  // of its video, "H264", "JPEG", ...
  std::int64_t Width = 0, Height = 0;
  std::string SnapshotUrl;  // empty when the camera gave none

  static constexpr auto JsonFields() {
    return std::tuple{json::F("token", &Profile::Token),       json::F("name", &Profile::Name),
                      json::F("encoding", &Profile::Encoding), json::F("width", &Profile::Width),
                      json::F("height", &Profile::Height),     json::F("snapshotUrl", &Profile::SnapshotUrl)};
  }
};

// One camera found: the message GetCameras sends for it.
struct Found {
  std::string Address;  // its device service
  std::string Manufacturer, Model, FirmwareVersion, SerialNumber;
  std::vector<Profile> Profiles;
  std::string Error;  // why it could not be asked (no addresses then)

  static constexpr auto JsonFields() {
    return std::tuple{json::F("address", &Found::Address),
                      json::F("manufacturer", &Found::Manufacturer),
                      json::F("model", &Found::Model),
                      json::F("firmwareVersion", &Found::FirmwareVersion),
                      json::F("serialNumber", &Found::SerialNumber),
                      json::F("profiles", &Found::Profiles),
                      json::OmitEmpty("error", &Found::Error)};
  }
};

using AsyncFound = std::function<void(Found)>;

// Searches for `Timeout` seconds (or asks `Addresses`), hands each camera to
// `fn` as soon as it has been asked, and returns when every camera has been.
Error GetCameras(const FindRequest& r, const Context& ctx, const AsyncFound& fn);

// ---- Messages and answers (no I/O) ----

inline constexpr char kDiscoveryGroup4[] = "239.255.255.250";
inline constexpr char kDiscoveryGroup6[] = "ff02::c";
inline constexpr std::uint16_t kDiscoveryPort = 3702;

// A Probe for NetworkVideoTransmitter devices carrying `messageId`.
std::string Probe(const std::string& messageId);

// The device service addresses of a ProbeMatches that answers `messageId`,
// one list per match with its endpoint reference; an error for anything else.
struct Match {
  std::string Endpoint;
  std::vector<std::string> XAddrs;
};
Result<std::vector<Match>> ParseProbeMatches(std::string_view datagram, const std::string& messageId);

// A UsernameToken's parts.
struct Token {
  std::string Username, Nonce /* raw bytes */, Created /* 2026-12-18T01:02:03Z */;
};
// Base64(SHA-1(nonce + created + password)).
Result<std::string> PasswordDigest(const Token& t, const std::string& password);
// A SOAP 1.2 envelope around `body`, with a WS-Security header when `token`
// is given.
Result<std::string> Envelope(const std::string& body, const Token* token, const std::string& password);

// A SOAP answer: its Body's first element, or the Fault it carries.
struct Fault {
  std::string Code, Subcode, Reason;  // local names (prefix dropped), text
  // The camera refused the credentials (or their absence).
  bool NotAuthorized() const;
};
struct Answer {
  xml::Node Body;  // the Body's first child
  std::optional<onvif::Fault> Fault;
};
Result<Answer> ParseAnswer(std::string_view text);

// What the answers say.
struct DeviceInformation {
  std::string Manufacturer, Model, FirmwareVersion, SerialNumber;
};
DeviceInformation ReadDeviceInformation(const xml::Node& body);
// The media service's address from GetServices or GetCapabilities; empty
// when none is named.
std::string ReadMediaAddress(const xml::Node& body);
std::vector<Profile> ReadProfiles(const xml::Node& body);
std::string ReadSnapshotUri(const xml::Node& body);
// The device's clock (UTC) as seconds since 1970, from GetSystemDateAndTime.
Result<std::int64_t> ReadSystemTime(const xml::Node& body);

// Request bodies.
std::string GetSystemDateAndTime();
std::string GetDeviceInformation();
std::string GetServices();
std::string GetCapabilities();
std::string GetProfiles();
std::string GetSnapshotUri(const std::string& profileToken);

// `text` with &, <, >, " and ' written as references.
std::string Escape(std::string_view text);

}  // namespace qv::camera::onvif
