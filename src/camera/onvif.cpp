/*
 * Builds the SOAP and WS-Discovery messages sent to cameras and reads their XML answers into plain
 * structures, with no I/O of its own. A request body from one of the Get* functions is wrapped by
 * Envelope, which adds a WS-Security UsernameToken header when a token is given. ParseAnswer
 * unwraps the answer into the Body's first child plus any Fault, and the Read* functions pick
 * fields from that child by element path, giving empty strings or zeros where elements are
 * missing. Probe and ParseProbeMatches are paired through a message id that the answer must echo.
 */
#include "camera/onvif.h"

#include <cctype>
#include <ctime>

#include "base/base64.h"
#include "base/crypto.h"

namespace qv::camera::onvif {

namespace {

constexpr char kSoap[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kAddressing[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr char kDiscovery[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";
constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";
constexpr char kSecurity[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr char kUtility[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Values of the Type and EncodingType attributes that mark the UsernameToken's Password as a
// digest and its Nonce as base64.
constexpr char kDigestType[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr char kBase64Type[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// A qualified name's local part: "ter:NotAuthorized" -> "NotAuthorized".
std::string LocalPart(const std::string& qname) {
  // The last colon counts, so a name without a prefix comes back whole and "a:b:c" gives "c".
  const auto colon = qname.rfind(':');
  return colon == std::string::npos ? qname : qname.substr(colon + 1);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) out.push_back(text.substr(b, i - b));
  }
  return out;
}

// A null node passes through as null, so lookups can start from an element that was itself not
// found.
const xml::Node* Element(const xml::Node* n, std::initializer_list<std::string_view> path) {
  return n ? n->Path(path) : nullptr;
}

// A missing element and an empty one both give "", so callers treat absence as empty text.
std::string TextAt(const xml::Node* n, std::initializer_list<std::string_view> path) {
  const xml::Node* at = Element(n, path);
  return at ? at->Trimmed() : "";
}

// Anything but plain digits gives 0, so an empty text, a sign or "12a" all read as 0. The check
// before each multiply stops growth past about ten digits: "1234567890" is kept, "12345678901"
// gives 0 at its last digit.
std::int64_t Number(const std::string& text) {
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > 1'000'000'000) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Covers all five XML special characters, so the result is usable both as element text and inside
// quoted attribute values.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only the message id varies between probes; it is escaped because it is placed inside element
// text.
std::string Probe(const std::string& messageId) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + "<s:Envelope xmlns:s=\"" + kSoap +
         "\" xmlns:a=\"" + kAddressing + "\" xmlns:d=\"" + kDiscovery +
         "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header><a:MessageID>" + Escape(messageId) +
         "</a:MessageID><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
         "</s:Envelope>";
}

Result<std::vector<Match>> ParseProbeMatches(std::string_view datagram, const std::string& messageId) {
  auto doc = xml::Parse(datagram);
  if (!doc.ok()) return {{}, doc.error};
  const xml::Node& env = doc.value;
  if (env.Name != "Envelope") return {{}, Error::New("not a SOAP envelope")};
  // The trimmed RelatesTo text must equal the id the probe carried, so answers meant for another
  // search are turned away before their body is read.
  if (TextAt(&env, {"Header", "RelatesTo"}) != messageId) return {{}, Error::New("answers another probe")};
  const xml::Node* matches = Element(&env, {"Body", "ProbeMatches"});
  if (!matches) return {{}, Error::New("not a ProbeMatches")};
  std::vector<Match> out;
  for (const xml::Node* m : matches->All("ProbeMatch")) {
    Match match;
    match.Endpoint = TextAt(m, {"EndpointReference", "Address"});
    // Only http and https addresses are kept, and a match left with none is dropped, so every
    // returned match has at least one XAddr.
    for (auto& a : Words(TextAt(m, {"XAddrs"}))) {
      if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) match.XAddrs.push_back(a);
    }
    if (!match.XAddrs.empty()) out.push_back(std::move(match));
  }
  return {std::move(out), Error()};
}

Result<std::string> PasswordDigest(const Token& t, const std::string& password) {
  // The nonce enters the hash as raw bytes, followed by Created and the password, in that order.
  auto d = crypto::Digest(crypto::Hash::kSha1, t.Nonce + t.Created + password);
  if (!d.ok()) return {"", d.error};
  return {base64::Encode(reinterpret_cast<const std::uint8_t*>(d.value.data()), d.value.size()), Error()};
}

Result<std::string> Envelope(const std::string& body, const Token* token, const std::string& password) {
  std::string header;
  if (token) {
    auto digest = PasswordDigest(*token, password);
    if (!digest.ok()) return {"", digest.error};
    // Here the nonce is written base64-encoded, while the digest was computed over its raw bytes;
    // Created is written as given, without escaping.
    header = std::string("<s:Header><wsse:Security s:mustUnderstand=\"1\" xmlns:wsse=\"") + kSecurity +
             "\" xmlns:wsu=\"" + kUtility + "\"><wsse:UsernameToken><wsse:Username>" + Escape(token->Username) +
             "</wsse:Username><wsse:Password Type=\"" + kDigestType + "\">" + digest.value +
             "</wsse:Password><wsse:Nonce EncodingType=\"" + kBase64Type + "\">" +
             base64::Encode(reinterpret_cast<const std::uint8_t*>(token->Nonce.data()), token->Nonce.size()) +
             "</wsse:Nonce><wsu:Created>" + token->Created +
             "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
  }
  return {std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"") + kSoap +
              "\" xmlns:tds=\"" + kDevice + "\" xmlns:trt=\"" + kMedia +
              "\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">" + header + "<s:Body>" + body +
              "</s:Body></s:Envelope>",
          Error()};
}

bool Fault::NotAuthorized() const {
  // Both the subcode and the code are checked, so a refusal named at either level counts.
  for (const std::string* s : {&Subcode, &Code}) {
    if (*s == "NotAuthorized" || *s == "FailedAuthentication" || *s == "InvalidSecurityToken" ||
        *s == "MessageExpired" || *s == "InvalidSecurity") {
      return true;
    }
  }
  return false;
}

Result<Answer> ParseAnswer(std::string_view text) {
  auto doc = xml::Parse(text);
  if (!doc.ok()) return {{}, doc.error};
  xml::Node& env = doc.value;
  if (env.Name != "Envelope") return {{}, Error::New("answer is not a SOAP envelope")};
  const xml::Node* body = env.Child("Body");
  // Only the Body's first child is kept; a Body with no child element is an error rather than an
  // empty answer.
  if (!body || body->Children.empty()) return {{}, Error::New("SOAP answer without a body")};
  Answer a;
  a.Body = body->Children.front();
  if (a.Body.Name == "Fault") {
    onvif::Fault f;
    f.Code = LocalPart(TextAt(&a.Body, {"Code", "Value"}));
    // The most specific subcode says most.
    for (const xml::Node* s = Element(&a.Body, {"Code", "Subcode"}); s; s = s->Child("Subcode")) {
      f.Subcode = LocalPart(TextAt(s, {"Value"}));
    }
    f.Reason = TextAt(&a.Body, {"Reason", "Text"});
    if (f.Code.empty()) f.Code = LocalPart(TextAt(&a.Body, {"faultcode"}));  // SOAP 1.1
    // Falls back to the SOAP 1.1 faultstring only when the 1.2 Reason text is missing or empty.
    if (f.Reason.empty()) f.Reason = TextAt(&a.Body, {"faultstring"});
    a.Fault = std::move(f);
  }
  return {std::move(a), Error()};
}

DeviceInformation ReadDeviceInformation(const xml::Node& body) {
  return {TextAt(&body, {"Manufacturer"}), TextAt(&body, {"Model"}), TextAt(&body, {"FirmwareVersion"}),
          TextAt(&body, {"SerialNumber"})};
}

std::string ReadMediaAddress(const xml::Node& body) {
  // A GetServices answer names the media service by its namespace, and the first match wins; any
  // other body is read as a GetCapabilities answer.
  if (body.Name == "GetServicesResponse") {
    for (const xml::Node* s : body.All("Service")) {
      if (TextAt(s, {"Namespace"}) == kMedia) return TextAt(s, {"XAddr"});
    }
    return "";
  }
  return TextAt(&body, {"Capabilities", "Media", "XAddr"});
}

std::vector<Profile> ReadProfiles(const xml::Node& body) {
  std::vector<Profile> out;
  for (const xml::Node* p : body.All("Profiles")) {
    Profile profile;
    profile.Token = p->Attribute("token");
    // A profile without a token is skipped, since its snapshot address could not be requested
    // without one.
    if (profile.Token.empty()) continue;
    profile.Name = TextAt(p, {"Name"});
    profile.Encoding = TextAt(p, {"VideoEncoderConfiguration", "Encoding"});
    // Width and height that are missing or not plain digits become 0.
    profile.Width = Number(TextAt(p, {"VideoEncoderConfiguration", "Resolution", "Width"}));
    profile.Height = Number(TextAt(p, {"VideoEncoderConfiguration", "Resolution", "Height"}));
    out.push_back(std::move(profile));
  }
  return out;
}

std::string ReadSnapshotUri(const xml::Node& body) { return TextAt(&body, {"MediaUri", "Uri"}); }

Result<std::int64_t> ReadSystemTime(const xml::Node& body) {
  const xml::Node* utc = Element(&body, {"SystemDateAndTime", "UTCDateTime"});
  if (!utc) return {0, Error::New("no UTC date and time in the answer")};
  std::tm t{};
  // Because Number gives 0 for a missing field, a missing year becomes -1900 and a missing month
  // -1, both rejected by the range check below.
  t.tm_year = static_cast<int>(Number(TextAt(utc, {"Date", "Year"}))) - 1900;
  t.tm_mon = static_cast<int>(Number(TextAt(utc, {"Date", "Month"}))) - 1;
  t.tm_mday = static_cast<int>(Number(TextAt(utc, {"Date", "Day"})));
  t.tm_hour = static_cast<int>(Number(TextAt(utc, {"Time", "Hour"})));
  t.tm_min = static_cast<int>(Number(TextAt(utc, {"Time", "Minute"})));
  t.tm_sec = static_cast<int>(Number(TextAt(utc, {"Time", "Second"})));
  // Years 1970 to 3000 are accepted, and a seconds value of 60 is let through for a leap second.
  if (t.tm_year < 70 || t.tm_year > 1100 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 ||
      t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) {
    return {0, Error::New("bad UTC date and time in the answer")};
  }
  // timegm reads the fields as UTC, ignoring the local time zone.
  return {static_cast<std::int64_t>(::timegm(&t)), Error()};
}

std::string GetSystemDateAndTime() { return "<tds:GetSystemDateAndTime/>"; }
std::string GetDeviceInformation() { return "<tds:GetDeviceInformation/>"; }
// IncludeCapability false asks for the list of service addresses only.
std::string GetServices() { return "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>"; }
// Limited to the Media category, the one part that ReadMediaAddress reads from a capabilities
// answer.
std::string GetCapabilities() { return "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>"; }
std::string GetProfiles() { return "<trt:GetProfiles/>"; }
std::string GetSnapshotUri(const std::string& profileToken) {
  // The profile token is escaped because it comes from the camera's own answer.
  return "<trt:GetSnapshotUri><trt:ProfileToken>" + Escape(profileToken) + "</trt:ProfileToken></trt:GetSnapshotUri>";
}

}  // namespace qv::camera::onvif
