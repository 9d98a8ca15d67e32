// The camera search's messages and the reading of answers, including
// hostile ones.
#include <gtest/gtest.h>

#include "base/xml.h"
#include "camera/onvif.h"

namespace qv::camera::onvif {
namespace {

TEST(Onvif, PasswordDigestAsTheProgrammersGuideShowsIt) {
  // The worked example of the ONVIF Application Programmer's Guide.
  Token t;
  t.Username = "user";
  t.Nonce = "\x2c\xaa\x88\xe8\x6f\xc0\x8a\x42\x82\x42\xb3\x74\xce\xa6\x45\x96";  // LKqI6G/AikKCQrN0zqZFlg==
  t.Created = "2010-09-16T07:50:45Z";
  auto d = PasswordDigest(t, "userpassword");
  ASSERT_TRUE(d.ok()) << d.error.message();
  EXPECT_EQ(d.value, "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
  auto env = Envelope("<tds:GetDeviceInformation/>", &t, "userpassword");
  ASSERT_TRUE(env.ok());
  EXPECT_NE(env.value.find("<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
                           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">LKqI6G/AikKCQrN0zqZFlg=="
                           "</wsse:Nonce>"),
            std::string::npos);
  EXPECT_EQ(env.value.find("userpassword"), std::string::npos);
  // What goes into the envelope is escaped.
  t.Username = "a<b&\"";
  EXPECT_NE(Envelope("", &t, "p").value.find("<wsse:Username>a&lt;b&amp;&quot;</wsse:Username>"), std::string::npos);
}

TEST(Onvif, ProbeMatchesAnswerOnlyOurProbe) {
  const std::string id = "uuid:1";
  EXPECT_NE(Probe(id).find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  const std::string match =
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header><w:RelatesTo>uuid:1</w:RelatesTo>"
      "</e:Header><e:Body><d:ProbeMatches><d:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:cam"
      "</w:Address></w:EndpointReference><d:XAddrs> http://10.0.0.5/onvif/device_service  "
      "ftp://x http://[fe80::1]/onvif/device_service</d:XAddrs></d:ProbeMatch><d:ProbeMatch><d:XAddrs/>"
      "</d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
  auto m = ParseProbeMatches(match, id);
  ASSERT_TRUE(m.ok()) << m.error.message();
  ASSERT_EQ(m.value.size(), 1u);
  EXPECT_EQ(m.value[0].Endpoint, "urn:uuid:cam");
  EXPECT_EQ(m.value[0].XAddrs,
            (std::vector<std::string>{"http://10.0.0.5/onvif/device_service", "http://[fe80::1]/onvif/device_service"}));
  EXPECT_FALSE(ParseProbeMatches(match, "uuid:2").ok());
  EXPECT_FALSE(ParseProbeMatches("<a/>", id).ok());
}

TEST(Onvif, AnswersAndFaults) {
  auto a = ParseAnswer(
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ter=\"http://www.onvif.org/ver10/error\">"
      "<s:Body><s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:NotAuthorized</s:Value>"
      "</s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">Sender not Authorized</s:Text></s:Reason>"
      "</s:Fault></s:Body></s:Envelope>");
  ASSERT_TRUE(a.ok()) << a.error.message();
  ASSERT_TRUE(a.value.Fault);
  EXPECT_EQ(a.value.Fault->Code, "Sender");
  EXPECT_EQ(a.value.Fault->Subcode, "NotAuthorized");
  EXPECT_EQ(a.value.Fault->Reason, "Sender not Authorized");
  EXPECT_TRUE(a.value.Fault->NotAuthorized());

  auto p = ParseAnswer(
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:trt=\"t\" xmlns:tt=\"u\"><s:Body>"
      "<trt:GetProfilesResponse><trt:Profiles token=\"p1\"><tt:Name>Main</tt:Name><tt:VideoEncoderConfiguration>"
      "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height>"
      "</tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles><trt:Profiles><tt:Name>no token</tt:Name>"
      "</trt:Profiles><trt:Profiles token=\"p2\"><tt:Name><![CDATA[Sub & more]]></tt:Name></trt:Profiles>"
      "</trt:GetProfilesResponse></s:Body></s:Envelope>");
  ASSERT_TRUE(p.ok()) << p.error.message();
  auto profiles = ReadProfiles(p.value.Body);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].Token, "p1");
  EXPECT_EQ(profiles[0].Encoding, "H264");
  EXPECT_EQ(profiles[0].Width, 1280);
  EXPECT_EQ(profiles[0].Height, 720);
  EXPECT_EQ(profiles[1].Name, "Sub & more");

  auto t = ParseAnswer(
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetSystemDateAndTimeResponse>"
      "<SystemDateAndTime><UTCDateTime><Time><Hour>1</Hour><Minute>2</Minute><Second>3</Second></Time><Date>"
      "<Year>2026</Year><Month>12</Month><Day>18</Day></Date></UTCDateTime></SystemDateAndTime>"
      "</GetSystemDateAndTimeResponse></s:Body></s:Envelope>");
  ASSERT_TRUE(t.ok());
  auto when = ReadSystemTime(t.value.Body);
  ASSERT_TRUE(when.ok()) << when.error.message();
  EXPECT_EQ(when.value, 1797555723);  // 2026-12-18T01:02:03Z
}

// Entities are never expanded nor fetched: a document type declaration
// is refused outright, and so are oversized and malformed documents.
TEST(Onvif, HostileDocumentsAreRefused) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><Envelope><Body><x>&lol9;</x></Body></Envelope>";
  const struct {
    std::string doc, error;
  } cases[] = {
      // libxml2 refuses this one itself, before the declaration is looked at.
      {laughs, "XML: "},
      {"<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<Envelope><Body><x>&x;</x></Body></Envelope>",
       "XML: document type declarations are refused"},
      {"<!DOCTYPE e SYSTEM \"http://10.0.0.1/evil.dtd\"><Envelope><Body><x/></Body></Envelope>",
       "XML: document type declarations are refused"},
      {"<Envelope><Body><x>" + std::string(xml::kMaxDocument, 'a') + "</x></Body></Envelope>",
       "XML document is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ParseAnswer(c.doc);
    EXPECT_EQ(r.error.message().substr(0, c.error.size()), c.error) << c.doc.substr(0, 80);
    auto m = ParseProbeMatches(c.doc, "uuid:1");
    EXPECT_EQ(m.error.message().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(r.ok() || m.ok());
  }
  // Undeclared entities and broken documents: parse errors, never content.
  for (const char* bad : {"<Envelope><Body><x>&x;</x></Body></Envelope>", "<Envelope><Body>", "", "\xff\xfe<"}) {
    auto r = ParseAnswer(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error.message().rfind("XML", 0), 0u) << r.error.message();
  }
}

}  // namespace
}  // namespace qv::camera::onvif
