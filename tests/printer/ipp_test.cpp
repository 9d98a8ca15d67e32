// The IPP encoding: the requests byte for byte, print options as job template
// attributes, responses as printers send them (and what is read from them),
// and whatever else arrives.
#include <gtest/gtest.h>

#include "base/json.h"
#include "printer/ipp.h"
#include "printer/ipp_client.h"
#include "printer/print_options.h"
#include "printer/printer_info.h"

namespace qv::printer::ipp {
namespace {

// One attribute as encoded: tag, name length and name, value length and value.
std::string Attr(std::uint8_t tag, const std::string& name, const std::string& value) {
  std::string out(1, static_cast<char>(tag));
  // The lengths are two bytes, high byte first; an empty name encodes as 00 00, which is how the
  // later values of a multi-valued attribute and collection members appear below.
  out += static_cast<char>(name.size() >> 8);
  out += static_cast<char>(name.size() & 0xFF);
  out += name;
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
  return out;
}

// Version 2.0, then the two-byte operation or status code, then the four-byte request id, 8 bytes
// in all.
std::string Header(std::uint16_t code, std::uint32_t id) {
  return std::string{2, 0, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF),
                     static_cast<char>(id >> 24), static_cast<char>((id >> 16) & 0xFF),
                     static_cast<char>((id >> 8) & 0xFF), static_cast<char>(id & 0xFF)};
}

TEST(Ipp, PrintJobRequestBytes) {
  // The arguments are the printer URI, the requesting user, the job name and the document format.
  Message m = PrintJobRequest("http://printer.local.:631/ipp/print", "kestrane", "ticket", "application/pdf");
  m.data = "%PDF-1.6";
  auto e = Encode(m);
  ASSERT_TRUE(e.ok());
  // Request id 1 and operation 0x0002 (Print-Job). Operation group 0x01, then charset,
  // natural-language, uri, name and mimeMediaType tags, then the end tag 0x03, after which the
  // document bytes follow unframed.
  const std::string expected =
      Header(0x0002, 1) + "\x01" + Attr(0x47, "attributes-charset", "utf-8") +
      Attr(0x48, "attributes-natural-language", "en-US") +
      Attr(0x45, "printer-uri", "http://printer.local.:631/ipp/print") +
      Attr(0x42, "requesting-user-name", "kestrane") + Attr(0x42, "job-name", "ticket") +
      Attr(0x49, "document-format", "application/pdf") + "\x03" + "%PDF-1.6";
  EXPECT_EQ(e.value, expected);

  // The value-length field holds at most 32767.
  EXPECT_TRUE(Encode(PrintJobRequest("u", "kestrane", std::string(32767, 'n'), "")).ok());
  // One byte over the limit; the error is expected from Encode, not from PrintJobRequest.
  auto tooLong = Encode(PrintJobRequest("u", "kestrane", std::string(32768, 'n'), ""));
  EXPECT_EQ(tooLong.error.message(), "Attribute value exceeds 32767 bytes");
}

// A response with what printers send: several groups, several values,
// collections within collections, out-of-band values, an extension tag.
std::string RichResponse() {
  // Status 1 and request id 7. The groups are operation, unsupported (0x05) holding a no-value
  // (0x13), and job (0x02). The job group has a two-valued keyword, a nested collection and an
  // extension value 0x7F whose first four bytes carry the real tag 0x00000100. An unknown value
  // (0x12) is followed by the end tag and "trailing" as document data.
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
  // The six attributes are job-id, job-state, job-state-reasons, media-col, vendor-thing and
  // printer-geo-location; continuation values and collection members do not count as attributes.
  ASSERT_EQ(job.size(), 6u);
  EXPECT_EQ(job[2].name, "job-state-reasons");
  ASSERT_EQ(job[2].values.size(), 2u);
  EXPECT_EQ(job[2].values[1].bytes, "job-data-insufficient");
  EXPECT_EQ(job[3].name, "media-col");
  // The collection is kept flat as the values of one attribute rather than as a tree, which is
  // what lets it encode back unchanged.
  EXPECT_EQ(job[3].values.size(), 7u);  // begin, member, begin, member, value, end, end
  EXPECT_EQ(job[4].values[0].tag, kExtension);
  EXPECT_EQ(m.data, "trailing");

  // What is encoded comes back as it was.
  auto again = Encode(m);
  ASSERT_TRUE(again.ok());
  // Byte-for-byte equality shows that decoding keeps every tag, empty value and the extension form
  // exactly.
  EXPECT_EQ(again.value, RichResponse());
}

TEST(Ipp, RejectsMalformedInput) {
  const std::string good = RichResponse();
  // Cut anywhere before its end-of-attributes tag, it is an error, never a crash.
  const std::size_t end = good.size() - std::string("trailing").size() - 1;
  // Each n from 0 up to the end tag, header prefixes included.
  for (std::size_t n = 0; n < end; ++n) {
    EXPECT_FALSE(Decode(good.substr(0, n)).ok()) << n;
  }
  const std::string h = Header(0, 1);
  // Offsets: after the 8-byte header and group tag, the attribute "a"="b" takes 1+2+1+2+1 bytes,
  // so the next tag is expected at 16. An extension value must be at least four bytes, and a tag
  // with its top bit set is refused. A name length of 0xFFFF runs past the input.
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
  // Each level adds a member name and another begin-collection, 100 levels in all, which is more
  // than the decoder accepts.
  for (int i = 0; i < 100; ++i) deep += Attr(0x4A, "", "m") + Attr(0x34, "", "");
  EXPECT_EQ(Decode(deep).error.message(), "malformed IPP message: collections nested too deep");
  // Any bytes at all: an answer, never a crash.
  std::string noise;
  // The pattern is fixed so that failures repeat; the bytes are not meant to form any message.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) & 0xFF);
  // Decodes each suffix starting every 97 bytes; the result is discarded.
  for (std::size_t n = 0; n < noise.size(); n += 97) (void)Decode(noise.substr(n));
}

TEST(Ipp, StatusNames) {
  // Known codes map to their names; any other code becomes "0x" and four lowercase hex digits,
  // including gaps such as 0x0008, 0x0300, 0x0421 and 0x050D between named codes.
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

std::string Int(std::int32_t v) {
  // Big-endian two's complement, so Int(-2) gives FF FF FF FE and Int(42) gives 00 00 00 2A.
  return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
                     static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

TEST(Ipp, OperationRequestBytes) {
  // Operation 0x0009 (Get-Job-Attributes). The job id is encoded as an integer (0x21) between
  // printer-uri and requesting-user-name.
  Message m = OperationRequest(kGetJobAttributes, "http://p:631/ipp/print", 42, "anna");
  // Keywords writes the first value under the name and the second with an empty name.
  m.groups[0].attributes.push_back(Keywords("requested-attributes", {"job-state", "job-state-reasons"}));
  EXPECT_EQ(Encode(m).value,
            Header(0x0009, 1) + "\x01" + Attr(0x47, "attributes-charset", "utf-8") +
                Attr(0x48, "attributes-natural-language", "en-US") +
                Attr(0x45, "printer-uri", "http://p:631/ipp/print") + Attr(0x21, "job-id", Int(42)) +
                Attr(0x42, "requesting-user-name", "anna") + Attr(0x44, "requested-attributes", "job-state") +
                Attr(0x44, "", "job-state-reasons") + "\x03");
  // With no job id, no job-id attribute is written at all. 0x000B is Get-Printer-Attributes.
  EXPECT_EQ(Encode(OperationRequest(kGetPrinterAttributes, "u", std::nullopt, "kestrane")).value,
            Header(0x000B, 1) + "\x01" + Attr(0x47, "attributes-charset", "utf-8") +
                Attr(0x48, "attributes-natural-language", "en-US") + Attr(0x45, "printer-uri", "u") +
                Attr(0x42, "requesting-user-name", "kestrane") + "\x03");
}

// Print options as the job attributes group sends them, and the options
// refused for their form.
TEST(Ipp, PrintOptionsAsJobTemplate) {
  auto encoded = [](const PrintOptions& o) {
    auto attributes = JobTemplate(o);
    EXPECT_TRUE(attributes.ok()) << attributes.error.message();
    Message m;
    m.groups.push_back(Group{kJobAttributes, attributes.value});
    // Skips the 8-byte header and the 0x02 group tag, so the comparison starts at the first
    // attribute.
    return Encode(m).value.substr(9);  // after the header and the group tag
  };
  PrintOptions all;
  all.Copies = 2;
  all.Sides = "two-sided-long-edge";
  all.Media = "iso_a4_210x297mm";
  // The orientation becomes the enum 6.
  all.Orientation = "reverse-portrait";
  all.ColorMode = "monochrome";
  // Each range becomes one 8-byte rangeOfInteger (0x33): the single page 5 becomes 5-5, and
  // 2147483647, the largest int32, is accepted as an upper bound.
  all.PageRanges = "1-3,5,8-2147483647";
  EXPECT_EQ(encoded(all), Attr(0x21, "copies", Int(2)) + Attr(0x44, "sides", "two-sided-long-edge") +
                              Attr(0x44, "media", "iso_a4_210x297mm") +
                              Attr(0x23, "orientation-requested", Int(6)) +
                              Attr(0x44, "print-color-mode", "monochrome") +
                              Attr(0x33, "page-ranges", Int(1) + Int(3)) + Attr(0x33, "", Int(5) + Int(5)) +
                              Attr(0x33, "", Int(8) + Int(2147483647)) + "\x03");
  // A tray puts the size into media-col beside it.
  PrintOptions tray;
  tray.Media = "na_number-10_4.125x9.5in";
  tray.MediaSource = "by-pass-tray";
  // With a tray set, media goes into media-col as media-size-name instead of a separate media
  // attribute.
  EXPECT_EQ(encoded(tray), Attr(0x34, "media-col", "") + Attr(0x4A, "", "media-size-name") +
                               Attr(0x44, "", "na_number-10_4.125x9.5in") + Attr(0x4A, "", "media-source") +
                               Attr(0x44, "", "by-pass-tray") + Attr(0x37, "", "") + "\x03");
  tray.Media.reset();
  EXPECT_EQ(encoded(tray), Attr(0x34, "media-col", "") + Attr(0x4A, "", "media-source") +
                               Attr(0x44, "", "by-pass-tray") + Attr(0x37, "", "") + "\x03");
  // Options that are all unset give no attributes and no error.
  EXPECT_TRUE(JobTemplate(PrintOptions{}).value.empty());

  // An entry starting with '*' checks only that the message begins with the quoted option name
  // between the stars, not the rest of the text.
  const struct {
    std::string json, error;
  } refused[] = {
      {R"({"copies":0})", R"(invalid print option "copies": must be 1 to 9999)"},
      {R"({"copies":10000})", R"(invalid print option "copies": must be 1 to 9999)"},
      {R"({"sides":"duplex"})",
       R"(invalid print option "sides": must be one-sided, two-sided-long-edge or two-sided-short-edge)"},
      {R"({"media":"A4"})",
       R"(invalid print option "media": must be a PWG media name such as iso_a4_210x297mm or na_letter_8.5x11in)"},
      {R"({"media":"iso_a4_210x297"})", "*media*"},
      {R"({"media":"iso_a4_x297mm"})", "*media*"},
      {R"({"media":"iso__210x297mm"})", "*media*"},
      {R"({"media":"iso_a4_2.10.1x297mm"})", "*media*"},
      {R"({"mediaSource":"Tray 1"})", R"(invalid print option "mediaSource": must be a keyword such as tray-1 or main)"},
      {R"({"mediaSource":""})", "*mediaSource*"},
      {R"({"orientation":"upside-down"})",
       R"(invalid print option "orientation": must be portrait, landscape, reverse-landscape or reverse-portrait)"},
      {R"({"colorMode":"colour"})", "*colorMode*"},
      {R"({"pageRanges":"3-1"})",
       R"(invalid print option "pageRanges": must be pages and ranges such as 1-3,5, ascending and not overlapping)"},
      {R"({"pageRanges":"1-3,3"})", "*pageRanges*"},
      {R"({"pageRanges":"5,2"})", "*pageRanges*"},
      {R"({"pageRanges":"0"})", "*pageRanges*"},
      {R"({"pageRanges":"1,"})", "*pageRanges*"},
      {R"({"pageRanges":" 1"})", "*pageRanges*"},
      {R"({"pageRanges":"2147483648"})", "*pageRanges*"},
      {R"({"pageRanges":""})", "*pageRanges*"},
      // The first option in the order of the record is named.
      {R"({"pageRanges":"x","copies":-1})", "*copies*"},
  };
  for (const auto& c : refused) {
    PrintOptions o;
    // The options are read from JSON first, so the names in the messages are the JSON field names
    // such as mediaSource and pageRanges.
    ASSERT_TRUE(json::DecodeText(c.json, o).ok()) << c.json;
    const std::string got = JobTemplate(o).error.message();
    if (c.error.front() == '*') {
      // rfind with position 0 returns 0 only when got starts with the expected prefix.
      EXPECT_EQ(got.rfind("invalid print option \"" + c.error.substr(1, c.error.size() - 2) + "\": ", 0), 0u)
          << c.json << " " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.json;
    }
  }
}

// A printer's answer read into the status reply: reasons and their
// severities, texts with a language, supplies in either form, and values
// of the wrong type passed over.
TEST(Ipp, PrinterStatusFromAnswer) {
  // Builds a textWithLanguage value: two-byte language length, language, two-byte text length,
  // text. Only the low byte of each length is written, which is enough for short test strings.
  auto text = [](const std::string& lang, const std::string& t) {
    return std::string{0, static_cast<char>(lang.size())} + lang + std::string{0, static_cast<char>(t.size())} + t;
  };
  // Printer group 0x04. State 5 reads as stopped. The suffixes -error, -warning and -report give
  // the severity and are cut off, and a reason with no suffix, such as paused, counts as an error.
  // Reasons starting with none are dropped. False is a one-byte zero, and copies-supported is a
  // range from 1 to 99.
  const std::string common =
      Header(0, 1) + "\x01" + Attr(0x47, "attributes-charset", "utf-8") + "\x04" +
      Attr(0x23, "printer-state", Int(5)) + Attr(0x44, "printer-state-reasons", "media-empty-error") +
      Attr(0x44, "", "toner-low-warning") + Attr(0x44, "", "media-jam-report") + Attr(0x44, "", "paused") +
      Attr(0x44, "", "none") + Attr(0x44, "", "none-report") +  // "none" with a suffix is still none
      Attr(0x35, "printer-state-message", text("de", "Papier leer")) +
      Attr(0x22, "printer-is-accepting-jobs", std::string(1, '\0')) +
      Attr(0x41, "printer-make-and-model", "Acme Laser 5") + Attr(0x41, "printer-info", "Front desk") +
      Attr(0x41, "printer-location", "Hall") + Attr(0x49, "document-format-supported", "application/pdf") +
      Attr(0x44, "media-ready", "iso_a4_210x297mm") +
      // A collection where keywords are expected: its members are no values.
      Attr(0x44, "media-supported", "iso_a4_210x297mm") + Attr(0x34, "", "") + Attr(0x4A, "", "x") +
      Attr(0x44, "", "hidden") + Attr(0x37, "", "") + Attr(0x44, "", "na_letter_8.5x11in") +
      Attr(0x44, "sides-supported", "one-sided") + Attr(0x44, "", "two-sided-long-edge") +
      Attr(0x44, "print-color-mode-supported", "color") + Attr(0x33, "copies-supported", Int(1) + Int(99)) +
      Attr(0x21, "queued-job-count", Int(3));
  // The CUPS marker attributes are read as parallel lists, matched by position, and the level -2
  // becomes null.
  const std::string markers =
      Attr(0x42, "marker-names", "Black") + Attr(0x42, "", "Cyan") + Attr(0x44, "marker-types", "toner") +
      Attr(0x44, "", "toner") + Attr(0x42, "marker-colors", "#000000") + Attr(0x42, "", "#00FFFF") +
      Attr(0x21, "marker-levels", Int(40)) + Attr(0x21, "", Int(-2)) +
      // The PWG form, passed over when the CUPS one is there.
      Attr(0x30, "printer-supply", "type=toner;level=5;");
  auto d = Decode(common + markers + "\x03");
  ASSERT_TRUE(d.ok()) << d.error.message();
  EXPECT_EQ(json::Encode(ReadPrinterStatus(d.value)),
            R"({"state":"stopped","stateReasons":[{"reason":"media-empty","severity":"error"},)"
            R"({"reason":"toner-low","severity":"warning"},{"reason":"media-jam","severity":"report"},)"
            R"({"reason":"paused","severity":"error"}],"stateMessage":"Papier leer","acceptingJobs":false,)"
            R"("makeAndModel":"Acme Laser 5","info":"Front desk","location":"Hall",)"
            R"("documentFormats":["application/pdf"],"mediaReady":["iso_a4_210x297mm"],)"
            R"("mediaSupported":["iso_a4_210x297mm","na_letter_8.5x11in"],)"
            R"("sides":["one-sided","two-sided-long-edge"],"colorModes":["color"],"copies":{"min":1,"max":99},)"
            R"("queuedJobs":3,"markers":[{"name":"Black","type":"toner","color":"#000000","level":40},)"
            R"({"name":"Cyan","type":"toner","color":"#00FFFF","level":null}]})");

  // In the PWG form, a level is a percentage of maxcapacity: 75 of 100 is 75, and 1000 of 4000
  // sheets is 25. The colour comes from colorantname. The description names only the first supply,
  // so the others are named by type. A negative level becomes null.
  const std::string supplies =
      Attr(0x30, "printer-supply", "index=1;class=supplyThatIsConsumed;type=toner;unit=percent;maxcapacity=100;"
                                   "level=75;colorantname=black;") +
      Attr(0x30, "", "index=2;type=wasteToner;unit=sheets;maxcapacity=4000;level=1000;") +
      Attr(0x30, "", "type=ink;level=-3;") + Attr(0x41, "printer-supply-description", "Black Toner");
  d = Decode(common + supplies + "\x03");
  ASSERT_TRUE(d.ok()) << d.error.message();
  EXPECT_EQ(json::Encode(ReadPrinterStatus(d.value).Markers),
            R"([{"name":"Black Toner","type":"toner","color":"black","level":75},)"
            R"({"name":"wasteToner","type":"wasteToner","color":"","level":25},)"
            R"({"name":"ink","type":"ink","color":"","level":null}])");

  // Nothing reported, or of the wrong type: empty, unknown, null, no markers.
  d = Decode(Header(0, 1) + "\x04" + Attr(0x44, "printer-state", "idle") +
             Attr(0x21, "copies-supported", Int(1)) + Attr(0x41, "printer-is-accepting-jobs", "yes") + "\x03");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(json::Encode(ReadPrinterStatus(d.value)),
            R"({"state":"unknown","stateReasons":[],"acceptingJobs":null,"makeAndModel":"","info":"","location":"",)"
            R"("documentFormats":[],"mediaReady":[],"mediaSupported":[],"sides":[],"colorModes":[],"copies":null,)"
            R"("queuedJobs":null})");

  // A job's state: the job attributes group, "none" left out.
  d = Decode(Header(0, 1) + "\x02" + Attr(0x21, "job-id", Int(7)) + Attr(0x23, "job-state", Int(8)) +
             Attr(0x44, "job-state-reasons", "none") + Attr(0x44, "", "aborted-by-system") + "\x03");
  ASSERT_TRUE(d.ok());
  const JobState job = readJobState(d.value);
  EXPECT_EQ(job.State, 8);
  EXPECT_EQ(job.Reasons, std::vector<std::string>{"aborted-by-system"});
  EXPECT_EQ(jobStateName(8), "aborted");
  // A state with no name is shown as its decimal number.
  EXPECT_EQ(jobStateName(12), "12");
}

}  // namespace
}  // namespace qv::printer::ipp
