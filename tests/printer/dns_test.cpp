// DNS messages as a multicast DNS responder sends them, and whatever else
// arrives on the port.
#include <gtest/gtest.h>

#include "printer/dns.h"

namespace qv::printer::dns {
namespace {

// Writes the value big-endian, high byte first: 631 (0x0277) becomes the bytes 0x02 0x77, and
// 0x8400 becomes 0x84 0x00.
std::string U16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// The high half goes first, so the TTL 4500 (0x00001194) becomes 00 00 11 94.
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)) + U16(static_cast<std::uint16_t>(v)); }
std::string Wire(const std::string& dotted) {
  std::string out;
  // Each label gets a one-byte length in front, so "_ipp._tcp.local" gives 1+4, 1+4 and 1+5 bytes
  // plus the closing zero, 17 in all.
  for (const auto& l : Labels(dotted)) out += static_cast<char>(l.size()) + l;
  return out + std::string(1, '\0');
}
// Message id 0 and flags 0x8400, which are the response and authoritative-answer bits, followed by
// the four section counts.
std::string Header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return U16(0) + U16(0x8400) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}
std::string Rr(const std::string& name, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl,
               const std::string& rdata) {
  // The data length always comes from rdata, so a malformed record here can only be malformed
  // through its contents.
  return name + U16(type) + U16(cls) + U32(ttl) + U16(static_cast<std::uint16_t>(rdata.size())) + rdata;
}

// An announcement as responders send it: PTR, SRV, TXT and addresses, the
// later names compressed against the first.
std::string Announcement() {
  // Two answers and three additional records; the parser returns all five in one list.
  const std::string head = Header(0, 2, 0, 3);
  // Offsets: the header is 12 bytes; the PTR's owner "_ipp._tcp.local" at 12.
  const std::string owner = Wire("_ipp._tcp.local");  // 17 bytes, at 12
  // The PTR's data starts at 39: the 12-byte header, the 17-byte owner, then type, class, TTL and
  // length, which take 10 bytes.
  const std::string instance = std::string("\x0eOffice Printer") + "\xc0\x0c";  // at 12+17+10 = 39
  std::string msg = head + Rr(owner, kTypePTR, 1, 4500, instance);
  // A pointer to offset 0x27 = 39, the instance name, so the SRV and TXT owners read as "Office
  // Printer._ipp._tcp.local".
  const std::string at39 = "\xc0\x27";
  const std::string target = Wire("printer.local");
  // Class 0x8001 is IN with the cache-flush bit set; the data is priority 0, weight 0, port 631
  // and the target written in full.
  msg += Rr(at39, kTypeSRV, 0x8001, 120, U16(0) + U16(0) + U16(631) + target);
  // Two strings of 9 and 8 bytes; the second holds a quote and a backslash so that escaping is
  // exercised.
  msg += Rr(at39, kTypeTXT, 0x8001, 4500, std::string("\x09rp=ipp/pr") + "\x08pdl=a\"b\\");
  // The length is passed because the address contains zero bytes, which would otherwise end the
  // literal.
  msg += Rr(target, kTypeA, 0x8001, 120, std::string("\x0a\x00\x00\x02", 4));
  // 2 + 13 + 1 = 16 bytes, the size of an IPv6 address.
  msg += Rr(target, kTypeAAAA, 0x8001, 120, std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x02");
  return msg;
}

TEST(Dns, ReadsAnAnnouncement) {
  auto m = Parse(Announcement());
  ASSERT_TRUE(m.ok()) << m.error.message();
  EXPECT_TRUE(m.value.isResponse());
  ASSERT_EQ(m.value.records.size(), 5u);
  const Record& ptr = m.value.records[0];
  EXPECT_EQ(Presentation(ptr.name), "_ipp._tcp.local");
  EXPECT_EQ(Presentation(ptr.target), "Office\\ Printer._ipp._tcp.local");
  // The PTR was written with class 1 alone, so no cache-flush bit is set.
  EXPECT_FALSE(ptr.cacheFlush);
  const Record& srv = m.value.records[1];
  EXPECT_EQ(srv.type, kTypeSRV);
  EXPECT_TRUE(srv.cacheFlush);
  // The cache-flush bit is split off into its own field, which leaves rrclass as plain IN.
  EXPECT_EQ(srv.rrclass, kClassIN);
  EXPECT_EQ(srv.port, 631);
  EXPECT_EQ(Presentation(srv.name), "Office\\ Printer._ipp._tcp.local");
  EXPECT_EQ(Presentation(srv.target), "printer.local");
  EXPECT_EQ(m.value.records[2].txt, (std::vector<std::string>{"rp=ipp/pr", "pdl=a\"b\\"}));
  EXPECT_EQ(PresentationTxt(m.value.records[2].txt[1]), "pdl=a\\\"b\\\\");
  EXPECT_EQ(m.value.records[3].data, std::string("\x0a\x00\x00\x02", 4));
  EXPECT_EQ(m.value.records[4].data.size(), 16u);
}

TEST(Dns, QueriesAndPresentation) {
  // Byte 5 is the low byte of the question count, here 1; the question ends with type 12 (PTR) and
  // class 1.
  EXPECT_EQ(Query(Labels("_ipp._tcp.local"), kTypePTR),
            std::string(12, '\0').replace(5, 1, "\x01") + Wire("_ipp._tcp.local") + U16(12) + U16(1));
  // After the 12-byte header and the 9-byte "a.local" name, the class reads 0x8001, because asking
  // for a unicast answer sets its top bit.
  EXPECT_EQ(Query(Labels("a.local"), kTypePTR, true).substr(12 + 9), U16(12) + U16(0x8001));
  auto q = Parse(Query(Labels("_ipp._tcp.local"), kTypePTR, true));
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q.value.questions.size(), 1u);
  EXPECT_TRUE(q.value.questions[0].unicastResponse);
  // Query writes zero flags, so the parsed message is not a response.
  EXPECT_FALSE(q.value.isResponse());

  // Special characters take a backslash; bytes outside printable ASCII become three decimal
  // digits, so 0xC3 becomes \195 and 0x7F becomes \127.
  const std::pair<std::string, std::string> labels[] = {
      {"Office Printer", "Office\\ Printer"},
      {"a.b", "a\\.b"},
      {"q\"'();@\\", "q\\\"\\'\\(\\)\\;\\@\\\\"},
      {"caf\xc3\xa9", "caf\\195\\169"},
      {std::string("\x01\x7f", 2), "\\001\\127"},
      {"plain-name_1", "plain-name_1"},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(PresentationLabel(in), out) << in;
  EXPECT_EQ(PresentationTxt("note=a b\x01"), "note=a b\\001");  // blanks stay in TXT
}

TEST(Dns, RejectsWhatIsNoMessage) {
  const std::string good = Announcement();
  // Every proper prefix, from empty up to one byte short, must fail.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(Parse(good.substr(0, n)).ok()) << n;  // cut anywhere: an error, never a crash
  }
  const std::string h1 = Header(0, 1);
  // A pointer at 12 aimed at 12 would loop; the second case shows a pointer is refused even when
  // it aims at an earlier byte of the same name. With the name "a" at 12 to 14, the record data
  // begins at 25, so the missing SRV port would be at 29.
  const struct {
    std::string bytes, error;
  } cases[] = {
      {h1 + Rr("\xc0\x0c", kTypeA, 1, 0, "1234"), "malformed DNS message: compression pointer not pointing back at byte 12"},
      {h1 + Rr(std::string("\x01x\xc0\x0c", 4), kTypeA, 1, 0, "1234"),
       "malformed DNS message: compression pointer not pointing back at byte 14"},
      {h1 + Rr(std::string("\x41x", 2), kTypeA, 1, 0, "1234"), "malformed DNS message: unknown label type at byte 12"},
      {h1 + Rr(Wire("a"), kTypeA, 1, 0, "123"), "malformed DNS message: address of the wrong length at byte 25"},
      {h1 + Rr(Wire("a"), kTypeTXT, 1, 0, "\x05" "abc"), "malformed DNS message: TXT string past its record at byte 25"},
      {h1 + Rr(Wire("a"), kTypeSRV, 1, 0, U16(0) + U16(0)), "malformed DNS message: truncated SRV data at byte 29"},
      {h1 + Rr(Wire("a"), kTypePTR, 1, 0, Wire("b") + "x"), "malformed DNS message: PTR data of the wrong length at byte 25"},
      {Header(0, 65535), "malformed DNS message: truncated name at byte 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.bytes).error.message(), c.error) << c.error;

  // A name that would be longer than 255 bytes: the fourth label of 63 crosses it.
  std::string msg = Header(0, 1);
  std::string chain = std::string(1, 63) + std::string(63, 'a') + std::string(1, '\0');  // at 12
  // Each prepended label is 64 bytes on the wire; three bring the name to 192 bytes and the fourth
  // would pass 255, so the error points at 12 + 192 = 204.
  for (int i = 0; i < 4; ++i) chain.insert(0, std::string(1, 63) + std::string(63, 'b'));
  EXPECT_EQ(Parse(msg + Rr(chain, kTypeA, 1, 0, "1234")).error.message(),
            "malformed DNS message: name longer than 255 bytes at byte 204");
  // Any bytes at all: an answer, never a crash or a hang.
  std::string noise;
  // The pattern is fixed, so any failure repeats on the next run.
  for (int i = 0; i < 9000; ++i) noise += static_cast<char>((i * 7919 + (i >> 3)) & 0xFF);
  // Parses each suffix starting every 61 bytes; the result is discarded, and all that is checked
  // is that Parse returns.
  for (std::size_t n = 0; n < noise.size(); n += 61) (void)Parse(noise.substr(n));
}

}  // namespace
}  // namespace qv::printer::dns
