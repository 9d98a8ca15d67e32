/*
 * Tests the helpers that weight evaluation is built from. They cover signed integer parsing,
 * trimming of whitespace including multibyte UTF-8 space characters, and cutting the weight field
 * from a serial or TCP packet. They also cover the gross-mode, motion and difference checks, the
 * joining of error texts, and turning a delimiter code into bytes. Most tests run a table of cases
 * in a loop and compare error messages as text.
 */
#include <gtest/gtest.h>

#include "ref/ref.h"
#include "scale/scale.h"

namespace qv::scale {
namespace {

// Sets only the cut window, so each case controls where the field starts and how long it is.
Config Field(std::int64_t pos, std::int64_t len) {
  Config c;
  c.WeightPosition = pos;
  c.WeightLength = len;
  return c;
}

// A sign plus decimal digits is accepted across the full int64 range, and one past INT64_MAX is
// out of range. Spaces, a dot, a comma, a hex prefix, an underscore, an empty string or a lone
// sign all give invalid syntax. The value is compared only when no error is expected.
TEST(ParseInt, SignDigitsAndRange) {
  const struct {
    std::string in;
    std::int64_t value;
    std::string err;
  } cases[] = {
      {"1234", 1234, ""},
      {"+0012", 12, ""},
      {"-00050", -50, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999", 0, "parsing \"-99999999999999999999\": value out of range"},
      {"12 34", 0, "parsing \"12 34\": invalid syntax"},
      {"12.5", 0, "parsing \"12.5\": invalid syntax"},
      {"1,234", 0, "parsing \"1,234\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    EXPECT_EQ(r.error.message(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
  }
}

// Trimming removes multibyte UTF-8 space characters as well as ASCII ones, but never inner spaces.
// An invalid 0xFF byte at either end stops trimming, so the spaces next to it stay.
TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f12\xc2\xa0\xe3\x80\x80"), "12");
  EXPECT_EQ(TrimSpace("\xc2\x85+5\xe2\x80\x8a"), "+5");
  EXPECT_EQ(TrimSpace("1 2"), "1 2");
  EXPECT_EQ(TrimSpace("\xff 3 \xff"), "\xff 3 \xff");
  EXPECT_EQ(TrimSpace("   "), "");
}

// The field is bytes [pos, pos+len), trimmed before parsing. "+0012 " keeps its trailing space as
// the field yet reads 12, while "12 34 " trims to "12 34" and fails. "abc12345" needs 3+6=9 bytes
// but has 8, so no field is cut. An absent packet counts as empty, but "" fails the size check
// instead.
TEST(ParsePacket, SerialFieldCutAndParse) {
  const struct {
    OptText packet;
    std::int64_t pos, len;
    OptText field;
    OptInt reading;
    std::string err;
  } cases[] = {
      {"  1234 kg", 0, 6, "  1234", 1234, ""},
      {"+0012 ", 0, 6, "+0012 ", 12, ""},
      {"-00050", 0, 6, "-00050", -50, ""},
      {"12 34 ", 0, 6, "12 34 ", std::nullopt, "parsing \"12 34\": invalid syntax"},
      {"      ", 0, 6, "      ", std::nullopt, "parsing \"\": invalid syntax"},
      {"abc123456", 3, 6, "123456", 123456, ""},
      {"abc12345", 3, 6, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: abc12345"},
      {"", 0, 3, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: "},
      {std::nullopt, 0, 6, std::nullopt, std::nullopt, "weight packet is empty"},
  };
  for (const auto& c : cases) {
    const Parsed p = parsePacket(Field(c.pos, c.len), c.packet);
    EXPECT_EQ(p.field, c.field) << c.packet.value_or("<none>");
    // The reading is compared only for successful cases; failing cases check the field and the
    // message.
    if (c.err.empty()) {
      EXPECT_EQ(p.reading, c.reading) << *c.packet;
    }
    EXPECT_EQ(p.error.message(), c.err) << c.packet.value_or("<none>");
  }
}

// The TCP parser prefixes parse failures with "parseInt error: " and keeps the cut field, for
// example "12.5kg". Position 6 with length 7 in the CSV line gives "+001234", which reads 1234.
// Unlike the serial parser, "" reports an empty packet.
TEST(ParsePacket, TcpVariantWrapsParseErrors) {
  EXPECT_EQ(parseIPPacket(Field(0, 6), "").error.message(), "weight packet is empty");
  const Parsed bad = parseIPPacket(Field(0, 6), "12.5kg");
  EXPECT_EQ(bad.error.message(), "parseInt error: parsing \"12.5kg\": invalid syntax");
  EXPECT_EQ(bad.field, "12.5kg");
  EXPECT_FALSE(bad.reading.has_value());
  const Parsed ok = parseIPPacket(Field(6, 7), "ST,GS,+001234kg\r\n");
  EXPECT_EQ(ok.reading, 1234);
  EXPECT_EQ(parseIPPacket(Field(3, 6), "12345678").error.message(),
            "weight packet is smaller than position + length. packet: 12345678");
}

// An empty indicator accepts any packet. absDiffInt saturates at INT64_MAX, because the true
// difference between INT64_MIN and INT64_MAX is 2^64-1, which does not fit.
TEST(Evaluate, GrossModeMotionAndStability) {
  EXPECT_TRUE(validateScaleInGrossMode("ST,GS,+001234kg", "GS").ok());
  EXPECT_TRUE(validateScaleInGrossMode("anything", "").ok());
  EXPECT_EQ(validateScaleInGrossMode("ST,NT,+001234kg", "GS").message(),
            "gross mode indicator \"GS\" not detected");
  EXPECT_TRUE(showsMotion("US,GS", "US"));
  EXPECT_FALSE(showsMotion("ST,GS", "US"));
  EXPECT_EQ(absDiffInt(5, -5), 10);
  EXPECT_EQ(absDiffInt(1000, 1060), 60);
  EXPECT_EQ(absDiffInt(INT64_MIN, INT64_MAX), INT64_MAX);  // never wraps round to "stable"
  EXPECT_EQ(absDiffInt(INT64_MAX, INT64_MIN), INT64_MAX);
}

// addToWeightError returns the new error alone when the text is empty and otherwise joins with ";
// ". prefixError puts the cause first, then ", " and the message, or just the cause when there is
// no message.
TEST(Evaluate, ErrorTexts) {
  std::string e = addToWeightError("", Error::New("A"));
  EXPECT_EQ(e, "A");
  EXPECT_EQ(addToWeightError(e, Error::New("B")), "A; B");
  const Error cause = Error::New("scale process timeout");
  EXPECT_EQ(prefixError(std::nullopt, cause), "scale process timeout");
  EXPECT_EQ(prefixError("weight packet is empty", cause),
            "scale process timeout, weight packet is empty");
  // Absence stays absent, and zero still formats as "0".
  EXPECT_EQ(ref::Int64PtrToStringPtr(std::nullopt), std::nullopt);
  EXPECT_EQ(ref::Int64PtrToStringPtr(-120), "-120");
  EXPECT_EQ(ref::Int64PtrToStringPtr(0), "0");
}

// Codes are turned into their UTF-8 bytes. Surrogates, codes above 0x10FFFF and negative codes
// give nullopt.
TEST(Evaluate, DelimiterCodes) {
  EXPECT_EQ(DelimiterBytes(13), "\r");
  EXPECT_EQ(DelimiterBytes(2), "\x02");
  EXPECT_EQ(DelimiterBytes(0xE9), "\xc3\xa9");  // a code above 127 matches its UTF-8 form
  EXPECT_EQ(DelimiterBytes(0xD800), std::nullopt);
  EXPECT_EQ(DelimiterBytes(0x110000), std::nullopt);
  EXPECT_EQ(DelimiterBytes(-1), std::nullopt);
}

}  // namespace
}  // namespace qv::scale
