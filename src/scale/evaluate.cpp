// Judging scale data: cutting and parsing the weight field, the gross-mode and
// motion tests, the stability difference and the joining of error texts.
// Pure functions of their arguments.
#include <limits>

#include "base/quote.h"
#include "base/utf8.h"
#include "scale/scale.h"

namespace qv::scale {

namespace {

// The most of a device's text an error message shows.
constexpr std::size_t kMaxErrorText = 200;

// True for the code points counted as white space: the ASCII blanks tab through carriage return
// and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The weight field as cut from `packet`, or the size error.
Parsed CutField(const Config& c, std::string_view packet) {
  // A missing position or length counts as 0, so with neither set the field is empty.
  const std::int64_t start = c.WeightPosition.value_or(0);
  const std::int64_t length = c.WeightLength.value_or(0);
  // The end is summed in 128 bits so that a start and length near the int64 limit cannot wrap; for
  // example, start 2 and length 4 need a packet of at least 6 bytes, and from "  12.5kg" that cuts
  // "12.5".
  const __int128 end = static_cast<__int128>(start) + length;
  if (start < 0 || length < 0 || static_cast<__int128>(packet.size()) < end) {
    return {std::nullopt, std::nullopt,
            Error::New("weight packet is smaller than position + length. packet: " +
                       CutText(packet, kMaxErrorText))};
  }
  // Only the field is filled here; the reading stays empty until the caller parses it.
  return {std::string(packet.substr(static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(length))),
          std::nullopt, Error()};
}

}  // namespace

// Decodes UTF-8 from both ends and stops at the first invalid sequence on either side, so
// malformed bytes at an edge are kept.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto r = utf8::Decode(s);
    if (r.cp == utf8::kInvalid || !IsUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    std::size_t k = s.size() - 1;
    while (k > 0 && s.size() - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const auto r = utf8::Decode(s.substr(k));
    // A sequence that does not end exactly at the end of the text stops the trimming; for "12"
    // followed by C2 A0, k goes 3 then 2, the decode there gives U+00A0 of size 2, 2 + 2 = 4, and
    // "12" is left.
    if (r.cp == utf8::kInvalid || k + r.size != s.size() || !IsUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

// Takes an optional sign and then decimal digits only, with no blanks; "" and "+" are syntax
// errors, and a bad character anywhere wins over an overflow.
Result<std::int64_t> ParseInt(std::string_view s) {
  auto fail = [&](const char* why) {
    return Result<std::int64_t>{0, Error::New("parsing " + Quote(CutText(s, kMaxErrorText)) + ": " + why)};
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid syntax");
    if (!overflow) {
      v = v * 10 + static_cast<unsigned>(ch - '0');
      // Accumulating stops once the value passes the int64 limit + 1, so 128 bits never wrap
      // however many digits follow.
      overflow = v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
    }
  }
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // A negative value may be one beyond the limit: "-9223372036854775808" is accepted,
  // "9223372036854775808" is out of range.
  if (overflow || v > max + (negative ? 1 : 0)) return fail("value out of range");
  // Negating in signed 128 bits turns the limit + 1 into int64 min without overflow.
  if (negative) return {static_cast<std::int64_t>(-static_cast<__int128>(v)), Error()};
  return {static_cast<std::int64_t>(v), Error()};
}

// An error from cutting the field is returned unchanged, while a parse error keeps the cut field
// beside the error.
Parsed parsePacket(const Config& c, const OptText& packet) {
  if (!packet) return {std::nullopt, std::nullopt, Error::New("weight packet is empty")};
  Parsed p = CutField(c, *packet);
  if (!p.error.ok()) return p;
  auto n = ParseInt(TrimSpace(*p.field));
  if (!n.ok()) {
    p.error = n.error;
  } else {
    p.reading = n.value;
  }
  return p;
}

// Empty text counts as missing here, and parse errors get the "parseInt error" prefix.
Parsed parseIPPacket(const Config& c, std::string_view packet) {
  if (packet.empty()) return {std::nullopt, std::nullopt, Error::New("weight packet is empty")};
  Parsed p = CutField(c, packet);
  if (!p.error.ok()) return p;
  auto n = ParseInt(TrimSpace(*p.field));
  if (!n.ok()) {
    p.error = Error::Wrap("parseInt error", n.error);
  } else {
    p.reading = n.value;
  }
  return p;
}

Error validateScaleInGrossMode(std::string_view scaleMessage, std::string_view grossModeIndicator) {
  // An empty indicator is found in any message, so it always passes.
  if (scaleMessage.find(grossModeIndicator) != std::string_view::npos) return Error();
  return Error::New("gross mode indicator \"" + std::string(grossModeIndicator) +
                    "\" not detected");
}

bool showsMotion(std::string_view text, std::string_view motionChar) {
  // An empty motion text is found in any text, so every text then shows motion.
  return text.find(motionChar) != std::string_view::npos;
}

std::int64_t absDiffInt(std::int64_t x, std::int64_t y) {
  // The difference is computed in 128 bits and capped; x = int64 min and y = int64 max give 2^64 -
  // 1, which returns the int64 max.
  const __int128 d = y > x ? static_cast<__int128>(y) - x : static_cast<__int128>(x) - y;
  const __int128 max = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d > max ? max : d);
}

std::string addToWeightError(std::string weightError, const Error& newError) {
  // The first error is stored as it is, and later ones are joined after "; ".
  if (!weightError.empty()) weightError += "; ";
  weightError += newError.message();
  return weightError;
}

std::string prefixError(const OptText& lastErrorValue, const Error& error) {
  if (!lastErrorValue) return error.message();
  // The new message comes first, then the earlier value after ", ".
  return error.message() + ", " + *lastErrorValue;
}

OptText DelimiterBytes(std::int64_t code) {
  // Only Unicode scalar values give bytes: 0, negatives, surrogates and values past U+10FFFF give
  // none, which leaves the delimiter unset; 0x41 gives "A", and 0xE9 gives the two bytes C3 A9.
  if (code <= 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  std::string out;
  utf8::Append(out, static_cast<char32_t>(code));
  return out;
}

}  // namespace qv::scale
