// The IPP encoding: the Print-Job request byte for byte, responses as
// printers send them, and whatever else arrives.
#include <gtest/gtest.h>

#include "printer/ipp.h"

namespace qv::printer::ipp {
namespace {

// One attribute as encoded: tag, name length and name, value length and value.
std::string Attr(std::uint8_t tag, const std::string& name, const std::string& value) {
  std::string out(1, static_cast<char>(tag));
  out += static_cast<char>(name.size() >> 8);
  out += static_cast<char>(name.size() & 0xFF);
  out += name;
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
  return out;
}

std::string Header(std::uint16_t code, std::uint32_t id) {
  return std::string{2, 0, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF),
                     static_cast<char>(id >> 24), static_cast<char>((id >> 16) & 0xFF),
                     static_cast<char>((id >> 8) & 0xFF), static_cast<char>(id & 0xFF)};
}

TEST(Ipp, PrintJobRequestBytes) {
  Message m = PrintJobRequest("http://printer.local.:631/ipp/print", "kestrane", "ticket", "application/pdf");
  m.data = "%PDF-1.6";
  auto e = Encode(m);
  ASSERT_TRUE(e.ok());
  const std::string expected =
      Header(0x0002, 1) + "\x01" + Attr(0x47, "attributes-charset", "utf-8") +
      Attr(0x48, "attributes-natural-language", "en-US") +
      Attr(0x45, "printer-uri", "http://printer.local.:631/ipp/print") +
      Attr(0x42, "requesting-user-name", "kestrane") + Attr(0x42, "job-name", "ticket") +
      Attr(0x49, "document-format", "application/pdf") + "\x03" + "%PDF-1.6";
  EXPECT_EQ(e.value, expected);

  // The value-length field holds at most 32767.
  EXPECT_TRUE(Encode(PrintJobRequest("u", "kestrane", std::string(32767, 'n'), "")).ok());
  auto tooLong = Encode(PrintJobRequest("u", "kestrane", std::string(32768, 'n'), ""));
  EXPECT_EQ(tooLong.error.message(), "Attribute value exceeds 32767 bytes");
}

// A response with what printers send: several groups, several values,
// collections within collections, out-of-band values, an extension tag.
std::string RichResponse() {
  return Header(0x0001, 7) + "\x01" + Attr(0x47, "attributes-charset", "utf-8") +
         Attr(0x48, "attributes-natural-language", "en") +
         Attr(0x41, "status-message", "ok, with changes") + "\x05" +
         Attr(0x13, "job-hold-until", "") + "\x02" + Attr(0x21, "job-id", std::string("\0\0\0\x2a", 4)) +
         Attr(0x23, "job-state", std::string("\0\0\0\x03", 4)) +
         Attr(0x44, "job-state-reasons", "job-incoming") + Attr(0x44, "", "job-data-insufficient") +
         Attr(0x34, "media-col", "") + Attr(0x4A, "", "media-size") + Attr(0x34, "", "") +
         Attr(0x4A, "", "x-dimension") + Attr(0x21, "", std::string("\0\0\x52\x08", 4)) +
         Attr(0x37, "", "") + Attr(0x37, "", "") +
         Attr(0x7F, "vendor-thing", std::string("\0\0\x01\x00xyz", 7)) +
         Attr(0x12, "printer-geo-location", "") + "\x03" + "trailing";
}

TEST(Ipp, DecodesResponsesAsPrintersSendThem) {
  auto d = Decode(RichResponse());
  ASSERT_TRUE(d.ok()) << d.error.message();
  const Message& m = d.value;
  EXPECT_EQ(m.code, 0x0001);
  EXPECT_EQ(m.requestId, 7u);
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[0].tag, kOperationAttributes);
  EXPECT_EQ(m.groups[1].tag, kUnsupportedAttributes);
  EXPECT_EQ(m.groups[1].attributes[0].values[0].tag, kNoValue);
  const auto& job = m.groups[2].attributes;
  ASSERT_EQ(job.size(), 6u);
  EXPECT_EQ(job[2].name, "job-state-reasons");
  ASSERT_EQ(job[2].values.size(), 2u);
  EXPECT_EQ(job[2].values[1].bytes, "job-data-insufficient");
  EXPECT_EQ(job[3].name, "media-col");
  EXPECT_EQ(job[3].values.size(), 7u);  // begin, member, begin, member, value, end, end
  EXPECT_EQ(job[4].values[0].tag, kExtension);
  EXPECT_EQ(m.data, "trailing");

  // What is encoded comes back as it was.
  auto again = Encode(m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value, RichResponse());
}

TEST(Ipp, RejectsMalformedInput) {
  const std::string good = RichResponse();
  // Cut anywhere before its end-of-attributes tag, it is an error, never a crash.
  const std::size_t end = good.size() - std::string("trailing").size() - 1;
  for (std::size_t n = 0; n < end; ++n) {
    EXPECT_FALSE(Decode(good.substr(0, n)).ok()) << n;
  }
  const std::string h = Header(0, 1);
  const struct {
    std::string bytes, error;
  } cases[] = {
      {h.substr(0, 5), "truncated IPP message: request-id at byte 4"},
      {h, "truncated IPP message: tag at byte 8"},
      {h + "\x01" + Attr(0x41, "a", "b"), "truncated IPP message: tag at byte 16"},
      {h + Attr(0x41, "a", "b") + "\x03", "malformed IPP message: attribute outside a group"},
      {h + "\x01" + Attr(0x41, "", "b") + "\x03", "malformed IPP message: value without an attribute"},
      {h + "\x01" + Attr(0x37, "a", "") + "\x03", "malformed IPP message: collection end without a start"},
      {h + "\x01" + Attr(0x34, "a", "") + "\x03", "malformed IPP message: unterminated collection"},
      {h + "\x01" + Attr(0x34, "a", "") + Attr(0x41, "b", "c") + Attr(0x37, "", "") + "\x03",
       "malformed IPP message: named attribute inside a collection"},
      {h + "\x01" + Attr(0x34, "a", "") + "\x02", "malformed IPP message: group inside a collection"},
      {h + "\x01" + Attr(0x7F, "a", "xy") + "\x03", "malformed IPP message: bad extension tag"},
      {h + "\x01" + Attr(0x7F, "a", "\x80\0\0\0") + "\x03", "malformed IPP message: bad extension tag"},
      {h + std::string(1, '\0'), "malformed IPP message: reserved tag 0x00 at byte 8"},
      {h + "\x01" + std::string("\x41\xff\xff", 3), "truncated IPP message: name at byte 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes).error.message(), c.error) << c.error;

  std::string deep = h + "\x01" + Attr(0x34, "a", "");
  for (int i = 0; i < 100; ++i) deep += Attr(0x4A, "", "m") + Attr(0x34, "", "");
  EXPECT_EQ(Decode(deep).error.message(), "malformed IPP message: collections nested too deep");
  // Any bytes at all: an answer, never a crash.
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) & 0xFF);
  for (std::size_t n = 0; n < noise.size(); n += 97) (void)Decode(noise.substr(n));
}

TEST(Ipp, StatusNames) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0002, "successful-ok-conflicting-attributes"},
      {0x0007, "successful-ok-events-complete"},
      {0x0008, "0x0008"},
      {0x0200, "redirection-other-site"},
      {0x0280, "cups-see-other"},
      {0x0300, "0x0300"},
      {0x0400, "client-error-bad-request"},
      {0x0403, "client-error-not-authorized"},
      {0x040B, "client-error-attributes-or-values-not-supported"},
      {0x0420, "client-error-not-fetchable"},
      {0x0421, "0x0421"},
      {0x04FF, "0x04ff"},
      {0x0500, "server-error-internal-error"},
      {0x0507, "server-error-busy"},
      {0x050C, "server-error-too-many-documents"},
      {0x050D, "0x050d"},
      {0xFFFF, "0xffff"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(StatusName(code), name) << code;
}

}  // namespace
}  // namespace qv::printer::ipp
