// The protocol presets, and reading packets by rules.
#include "scale/protocol.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/quote.h"
#include "scale/reading.h"
#include "scale/scale.h"

namespace qv::scale {

namespace {

// Packet or name text quoted into an error message is cut to this many bytes by CutText, so a long
// or runaway packet cannot swell the message.
constexpr std::size_t kMaxErrorText = 200;

// A preset: the settings it fills when the user leaves them out. Serial
// parity uses the configuration's codes (0 none, 1 odd, 2 even).
struct Preset {
  std::string_view name;
  std::int64_t baudRate, dataBits, parity;
  // A preset field left as std::nullopt fills nothing: Fill copies only a present value, and only
  // into a setting the configuration leaves unset.
  std::optional<std::string_view> demand;
  std::int64_t startChar;  // 0: packets begin after the previous end
  std::int64_t endChar;
  std::optional<std::string_view> separator;
  std::optional<std::int64_t> weightField, unitField, weightPosition, weightLength;
  bool decimalPoint;
  std::optional<std::string_view> zero, tare, clearTare;
  Rules status, zeroReplies, tareReplies, clearTareReplies;
};

// MT-SICS replies to a command that the balance did not take at all.
Rules WithSicsErrors(Rules r) {
  // These rules have no field, so Place gives them the whole packet, trimmed when a separator is
  // set, and a code without a position matches the start of it: a reply beginning "ES" matches the
  // first rule.
  r.push_back({.Code = "ES", .Means = "command not understood (syntax error)"});
  r.push_back({.Code = "ET", .Means = "transmission error"});
  r.push_back({.Code = "EL", .Means = "command cannot be executed"});
  return r;
}

// 8217 status byte after "?": bits 0 to 3 say why a command was not taken.
Rules ToledoStatus(std::string_view taken) {
  // The four refusal bits come before the catch-all rule, so FirstMatch, which stops at the first
  // match, names the refusal before any "ok" or "not at zero".
  Rules r;
  r.push_back({.Field = 1, .Position = 0, .Bit = 0, .Means = "moving"});
  r.push_back({.Field = 1, .Position = 0, .Bit = 1, .Means = "over capacity"});
  r.push_back({.Field = 1, .Position = 0, .Bit = 2, .Means = "under zero"});
  r.push_back({.Field = 1, .Position = 0, .Bit = 3, .Means = "outside the zero capture range"});
  // For "zero", a status byte with bit 4 set and bits 0 to 3 clear, such as 0x10, gives "ok"; with
  // none of bits 0 to 4 set, the rule with no test matches because field 1 exists, giving "not at
  // zero". For any other command, every field 1 without bits 0 to 3 set is "ok".
  if (taken == "zero") {
    r.push_back({.Field = 1, .Position = 0, .Bit = 4, .Means = "ok"});
    r.push_back({.Field = 1, .Means = "not at zero"});
  } else {
    r.push_back({.Field = 1, .Means = "ok"});
  }
  return r;
}

// Built once on the first call and returned by reference; ApplyProtocol searches it by name and
// KnownProtocols lists it in this order.
const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = [] {
    std::vector<Preset> p;
    // Lines "S S     12.345 kg" CR LF, fields split on blanks.
    p.push_back(Preset{
        .name = "mt-sics", .baudRate = 9600, .dataBits = 8, .parity = 0,
        .demand = "SI\r\n", .startChar = 0, .endChar = '\n', .separator = " ",
        .weightField = 2, .unitField = 3, .weightPosition = {}, .weightLength = {},
        .decimalPoint = true, .zero = "Z\r\n", .tare = "T\r\n", .clearTare = "TAC\r\n",
        .status = {{.Field = 1, .Code = "D", .Means = "motion"},
                   {.Field = 1, .Code = "I", .Means = "busy"},
                   {.Field = 1, .Code = "+", .Means = "overload"},
                   {.Field = 1, .Code = "-", .Means = "underload"},
                   {.Field = 0, .Code = "E", .Means = "error"}},
        .zeroReplies = WithSicsErrors({{.Code = "Z A", .Means = "ok"},
                                       {.Code = "Z I", .Means = "moving or out of range"},
                                       {.Code = "Z +", .Means = "above the zero range"},
                                       {.Code = "Z -", .Means = "below the zero range"}}),
        .tareReplies = WithSicsErrors({{.Code = "T S", .Means = "ok"},
                                       {.Code = "T I", .Means = "moving or busy"},
                                       {.Code = "T +", .Means = "above the taring range"},
                                       {.Code = "T -", .Means = "below the taring range"}}),
        .clearTareReplies = WithSicsErrors({{.Code = "TAC A", .Means = "ok"},
                                            {.Code = "TAC I", .Means = "moving or busy"}})});
    // STX weight CR (an "N" before CR when net), or STX "?" status CR.
    p.push_back(Preset{
        .name = "toledo-8217", .baudRate = 9600, .dataBits = 7, .parity = 2,
        .demand = "W", .startChar = 2, .endChar = '\r', .separator = "?",
        .weightField = 0, .unitField = {}, .weightPosition = {}, .weightLength = {},
        .decimalPoint = true, .zero = "Z", .tare = "T", .clearTare = "C",
        .status = {{.Field = 0, .Position = -1, .Code = "N", .Means = "net"},
                   {.Field = 1, .Position = 0, .Bit = 0, .Means = "motion"},
                   {.Field = 1, .Position = 0, .Bit = 1, .Means = "overload"},
                   {.Field = 1, .Position = 0, .Bit = 2, .Means = "underload"},
                   {.Field = 1, .Position = 0, .Bit = 3, .Means = "outside the zero capture range"}},
        .zeroReplies = ToledoStatus("zero"), .tareReplies = ToledoStatus("tare"),
        .clearTareReplies = {}});
    // STX, status A B C, six weight digits, six tare digits, CR.
    p.push_back(Preset{
        .name = "toledo-continuous", .baudRate = 9600, .dataBits = 7, .parity = 2,
        .demand = {}, .startChar = 2, .endChar = '\r', .separator = {},
        .weightField = {}, .unitField = {}, .weightPosition = 3, .weightLength = 6,
        .decimalPoint = false, .zero = {}, .tare = {}, .clearTare = {},
        .status = {{.Position = 0, .Mask = 7, .Means = "decimals", .Offset = -2},
                   {.Position = 1, .Bit = 0, .Means = "net"},
                   {.Position = 1, .Bit = 1, .Means = "negative"},
                   {.Position = 1, .Bit = 2, .Means = "out of range"},
                   {.Position = 1, .Bit = 3, .Means = "motion"},
                   {.Position = 1, .Mask = 0x10, .Value = 0, .Means = "unit", .Unit = "lb"},
                   {.Position = 1, .Bit = 4, .Means = "unit", .Unit = "kg"},
                   {.Position = 2, .Mask = 7, .Value = 1, .Means = "unit", .Unit = "g"},
                   {.Position = 2, .Mask = 7, .Value = 2, .Means = "unit", .Unit = "t"},
                   {.Position = 2, .Mask = 7, .Value = 3, .Means = "unit", .Unit = "oz"},
                   {.Position = 2, .Mask = 7, .Value = 6, .Means = "unit", .Unit = "ton"}},
        .zeroReplies = {}, .tareReplies = {}, .clearTareReplies = {}});
    // LF weight unit CR LF "S" status bytes CR ETX; split into lines.
    p.push_back(Preset{
        .name = "nci", .baudRate = 9600, .dataBits = 7, .parity = 2,
        .demand = "W\r", .startChar = 0, .endChar = 3, .separator = "\n",
        .weightField = 1, .unitField = {}, .weightPosition = {}, .weightLength = {},
        .decimalPoint = true, .zero = "Z\r", .tare = {}, .clearTare = {},
        .status = {{.Field = -1, .Position = 1, .Bit = 0, .Means = "motion"},
                   {.Field = -1, .Position = 2, .Bit = 0, .Means = "underload"},
                   {.Field = -1, .Position = 2, .Bit = 1, .Means = "overload"},
                   {.Field = -1, .Position = 3, .Bit = 2, .Means = "net"},
                   {.Field = -1, .Code = "?", .Means = "command not understood"}},
        .zeroReplies = {{.Field = -1, .Code = "?", .Means = "command not understood"},
                        {.Field = -1, .Position = 1, .Bit = 0, .Means = "moving"},
                        {.Field = -1, .Position = 1, .Bit = 1, .Means = "ok"},
                        {.Field = -1, .Code = "S", .Means = "outside the zero range"}},
        .tareReplies = {}, .clearTareReplies = {}});
    // "ST,GS,+0012.34kg" CR LF: fields split on commas, the weight last.
    p.push_back(Preset{
        .name = "cas", .baudRate = 9600, .dataBits = 8, .parity = 0,
        .demand = {}, .startChar = 0, .endChar = '\n', .separator = ",",
        .weightField = -1, .unitField = {}, .weightPosition = {}, .weightLength = {},
        .decimalPoint = true, .zero = {}, .tare = {}, .clearTare = {},
        .status = {{.Field = 0, .Code = "US", .Means = "motion"},
                   {.Field = 0, .Code = "OL", .Means = "overload"},
                   {.Field = 1, .Code = "NT", .Means = "net"}},
        .zeroReplies = {}, .tareReplies = {}, .clearTareReplies = {}});
    // The order of these pushes is the order of names in KnownProtocols.
    return p;
  }();
  return presets;
}

// Converts the preset's value type to the setting's, such as std::string_view to std::string; a
// setting the user gave, even an empty string, is kept.
template <class T, class V>
void Fill(std::optional<T>& setting, const std::optional<V>& value) {
  if (!setting && value) setting = T(*value);
}
// A zero setting counts as unset, so a baud rate of 0 becomes the preset's 9600.
void FillNonZero(std::optional<std::int64_t>& setting, std::int64_t value) {
  if (!setting || *setting == 0) setting = value;
}
// An empty preset table leaves the setting unset rather than setting an empty list; a list the
// user gave, even an empty one, is kept.
void FillRules(std::optional<Rules>& setting, const Rules& rules) {
  if (!setting && !rules.empty()) setting = rules;
}

// The six blanks of the C locale, tested directly so neither the locale nor the sign of char
// changes the answer.
bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

// Trims both ends; an all-blank text becomes empty.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The packet's fields, each trimmed of blanks; a blank separator splits on
// runs of blanks. Without a separator the packet is one field, as it came.
std::vector<std::string_view> Fields(const Config& c, std::string_view packet) {
  std::vector<std::string_view> out;
  // With no or an empty separator the single field is untrimmed, so byte positions stay as they
  // came.
  if (!c.FieldSeparator || c.FieldSeparator->empty()) {
    out.push_back(packet);
    return out;
  }
  const std::string& sep = *c.FieldSeparator;
  // "S S     12.345 kg" gives "S", "S", "12.345", "kg", so the mt-sics fields 2 and 3 are the
  // weight and the unit; tabs, CR and LF split as well, and no field is empty.
  if (sep == " ") {
    std::string_view rest = TrimBlanks(packet);
    while (!rest.empty()) {
      std::size_t n = 0;
      while (n < rest.size() && !IsBlank(rest[n])) ++n;
      out.push_back(rest.substr(0, n));
      rest = TrimBlanks(rest.substr(n));
    }
    return out;
  }
  // Other separators split at each occurrence and keep empty fields: "ST,GS,+0012.34kg" gives
  // "ST", "GS", "+0012.34kg", and "a,,b" gives three fields with an empty middle one; a packet
  // without the separator is one trimmed field.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = packet.find(sep, from);
    // When no separator remains, npos as the count takes the rest of the packet.
    out.push_back(TrimBlanks(packet.substr(from, at == std::string_view::npos ? at : at - from)));
    if (at == std::string_view::npos) return out;
    from = at + sep.size();
  }
}

// A negative index counts from the end: with 3 fields, -1 is index 2, while 3 or -4 give no field.
std::optional<std::string_view> FieldAt(const std::vector<std::string_view>& fields, std::int64_t i) {
  const auto n = static_cast<std::int64_t>(fields.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::nullopt;
  return fields[static_cast<std::size_t>(i)];
}

// The byte a rule looks at, when it has a position that exists.
std::optional<unsigned char> ByteAt(std::string_view text, std::int64_t pos) {
  const auto n = static_cast<std::int64_t>(text.size());
  if (pos < 0) pos += n;
  if (pos < 0 || pos >= n) return std::nullopt;
  return static_cast<unsigned char>(text[static_cast<std::size_t>(pos)]);
}

// The text a rule looks at: its field, or the whole packet.
std::optional<std::string_view> Place(const Config& c, const StatusRule& r,
                                      const std::vector<std::string_view>& fields,
                                      std::string_view packet) {
  // A rule whose field does not exist gets no text, and Interpret and FirstMatch then skip it.
  if (r.Field) return FieldAt(fields, *r.Field);
  // Without a separator the packet is left untrimmed, so fixed byte positions count from its first
  // byte as sent.
  if (c.FieldSeparator && !c.FieldSeparator->empty()) return TrimBlanks(packet);
  return packet;
}

bool Matches(const StatusRule& r, std::string_view text) {
  if (r.Code) {
    // A text shorter than the code yields a shorter substring and fails.
    if (!r.Position) return text.substr(0, r.Code->size()) == *r.Code;
    auto n = static_cast<std::int64_t>(text.size());
    // Negative positions count from the end: for the toledo-8217 "N" rule at -1, field "12.34N"
    // has 6 bytes, so pos is 5 and the text there is "N".
    std::int64_t pos = *r.Position < 0 ? *r.Position + n : *r.Position;
    // pos may equal n; the substring is then empty and matches no non-empty code.
    if (pos < 0 || pos > n) return false;
    return text.substr(static_cast<std::size_t>(pos), r.Code->size()) == *r.Code;
  }
  // A rule with no test matches when its position exists, or always when it has none; the place
  // itself was already found by Place.
  if (!r.Bit && !r.Mask) return !r.Position || ByteAt(text, *r.Position).has_value();
  // Bit and mask rules read byte 0 when no position is given.
  const auto byte = ByteAt(text, r.Position.value_or(0));
  if (!byte) return false;
  // Bits outside 0 to 7 never match.
  if (r.Bit) return *r.Bit >= 0 && *r.Bit < 8 && ((*byte >> *r.Bit) & 1) != 0;
  // With a value the masked byte must equal it, otherwise any masked bit set matches: Mask 0x10
  // with Value 0 matches when bit 4 is clear, the "lb" rule, while the next rule, Bit 4, matches
  // when it is set, "kg".
  const std::int64_t masked = *byte & *r.Mask;
  return r.Value ? masked == *r.Value : masked != 0;
}

// The units ParseWeightText reports, in lower case; any other run of letters after a weight parses
// but gives no unit.
constexpr std::array<std::string_view, 11> kUnits = {"mg", "g", "kg", "t", "ct", "lb",
                                                     "oz", "ozt", "dwt", "gn", "ton"};

// Lower-cases ASCII letters only; other bytes pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// 10^n for n in 0..18.
std::int64_t Pow10(std::int64_t n) {
  // A negative n gives 1, as the loop never runs.
  std::int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

}  // namespace

// The names joined with ", " in preset order, for the unknown-protocol message.
std::string KnownProtocols() {
  std::string names;
  for (const auto& p : Presets()) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

Error ApplyProtocol(Config& c) {
  // With no protocol named, the configuration is left as it is and nothing fails.
  if (!c.Protocol) return Error();
  const auto& presets = Presets();
  // Names must match exactly, case included.
  const auto it = std::find_if(presets.begin(), presets.end(),
                               [&](const Preset& p) { return p.name == *c.Protocol; });
  if (it == presets.end()) {
    return Error::New("unknown scale protocol: " + Quote(CutText(*c.Protocol, kMaxErrorText)) +
                      " (known: " + KnownProtocols() + ")");
  }
  const Preset& p = *it;
  FillNonZero(c.BaudRate, p.baudRate);
  FillNonZero(c.DataBits, p.dataBits);
  // Parity 0 is a real code (none), so only an unset parity is filled, unlike the baud rate and
  // data bits.
  if (!c.Parity) c.Parity = p.parity;
  Fill(c.DemandString, p.demand);
  // A preset start character of 0 means packets have none: NoStartChar is set unless the user gave
  // a nonzero start character, which then wins.
  if (p.startChar == 0) {
    if (!c.NoStartChar && (!c.PacketStartChar || *c.PacketStartChar == 0)) c.NoStartChar = true;
  } else {
    FillNonZero(c.PacketStartChar, p.startChar);
  }
  FillNonZero(c.PacketEndChar, p.endChar);
  Fill(c.FieldSeparator, p.separator);
  Fill(c.WeightField, p.weightField);
  Fill(c.UnitField, p.unitField);
  Fill(c.WeightPosition, p.weightPosition);
  // Only a preset with a weight length fills it; a zero length from the user counts as unset.
  if (p.weightLength) FillNonZero(c.WeightLength, *p.weightLength);
  // An explicit false from the user is kept.
  if (!c.DecimalPoint) c.DecimalPoint = p.decimalPoint;
  Fill(c.ZeroString, p.zero);
  Fill(c.TareString, p.tare);
  Fill(c.ClearTareString, p.clearTare);
  FillRules(c.StatusRules, p.status);
  FillRules(c.ZeroReplies, p.zeroReplies);
  FillRules(c.TareReplies, p.tareReplies);
  FillRules(c.ClearTareReplies, p.clearTareReplies);
  return Error();
}

// Only "decimals" rules that carry an offset are checked; the limits let a byte of 0 to 255 reach
// a count within plus or minus kMaxDecimals, such as 255 plus -264 giving -9.
Error CheckStatusRules(const Rules& rules) {
  for (const StatusRule& r : rules) {
    if (r.Means != "decimals" || !r.Offset) continue;
    if (*r.Offset < kMinDecimalsOffset || *r.Offset > kMaxDecimalsOffset) {
      return Error::New("invalid statusRules offset " + std::to_string(*r.Offset) + ": a decimals rule adds " +
                        std::to_string(kMinDecimalsOffset) + " to " + std::to_string(kMaxDecimalsOffset) +
                        " to its byte (a weight has at most " + std::to_string(kMaxDecimals) + " decimals)");
    }
  }
  return Error();
}

Result<WeightText> ParseWeightText(std::string_view text, bool decimalPoint) {
  // Blanks around the weight are ignored, and the error message quotes the trimmed text.
  const std::string_view s = TrimBlanks(text);
  auto fail = [&](const char* why) {
    return Result<WeightText>{{}, Error::New("parsing " + Quote(CutText(s, kMaxErrorText)) + ": " + why)};
  };
  std::size_t i = 0;
  std::string digits;
  // The sign stays in the digit string so ParseInt gives the signed value.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
  bool point = false;
  std::size_t count = 0;
  WeightText w;
  // "+0012.34kg" with decimal points allowed gives digits "+001234", 2 decimals and rest "kg"; a
  // second point, or any point when they are not allowed, ends the digits, so "12.34" then leaves
  // ".34" and fails below.
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch >= '0' && ch <= '9') {
      digits += ch;
      ++count;
      if (point) ++w.decimals;
    } else if (ch == '.' && decimalPoint && !point) {
      point = true;
    } else {
      break;
    }
  }
  // No digits at all, as in "", "-" or "kg", is invalid.
  if (count == 0) return fail("invalid syntax");
  const std::string_view rest = TrimBlanks(s.substr(i));
  // Only ASCII letters may follow, after blanks: "12 kg" parses, "12kg*" fails.
  for (char ch : rest) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return fail("invalid syntax");
  }
  auto n = ParseInt(digits);
  // An error from ParseInt is returned as it came.
  if (!n.ok()) return {{}, n.error};
  w.digits = n.value;
  // A letter suffix outside kUnits, such as the "N" of a toledo-8217 net weight, parses but leaves
  // the unit unset.
  if (!rest.empty()) {
    const std::string unit = Lower(rest);
    if (std::find(kUnits.begin(), kUnits.end(), unit) != kUnits.end()) w.unit = unit;
  }
  return {w, Error()};
}

// Splits the packet once and returns a pointer into `rules` for the first rule whose place exists
// and matches, so the pointer lives only as long as `rules`; nullptr when none matches.
const StatusRule* FirstMatch(const Config& c, const Rules& rules, std::string_view packet) {
  const auto fields = Fields(c, packet);
  for (const auto& r : rules) {
    const auto text = Place(c, r, fields, packet);
    if (text && Matches(r, *text)) return &r;
  }
  return nullptr;
}

Reading Interpret(const Config& c, std::string_view packet) {
  Reading r;
  const auto fields = Fields(c, packet);
  bool negative = false;
  std::optional<std::int64_t> statusDecimals;
  std::optional<std::string> statusUnit;
  std::optional<std::string> state;
  // Rules run in table order, which decides the results: for "unit" the last match wins, for
  // another meaning the first.
  for (const auto& rule : c.StatusRules.value_or(Rules{})) {
    const auto text = Place(c, rule, fields, packet);
    if (!text) continue;
    // A "decimals" rule needs no match: it reads its byte whenever the byte exists, masked by 0xFF
    // by default; toledo-continuous byte 0x33 gives 3 & 7 = 3, minus 2, so 1 decimal.
    if (rule.Means == "decimals") {
      if (const auto byte = ByteAt(*text, rule.Position.value_or(0))) {
        // 0 to 255 plus an offset the configuration has checked.
        statusDecimals = (*byte & rule.Mask.value_or(0xFF)) + rule.Offset.value_or(0);
      }
      continue;
    }
    if (!Matches(rule, *text)) continue;
    if (rule.Means == "motion") {
      r.motion = true;
    } else if (rule.Means == "net") {
      r.net = true;
    } else if (rule.Means == "negative") {
      negative = true;
    } else if (rule.Means == "unit") {
      // A later "unit" match overrides an earlier one: in toledo-continuous a byte 2 whose low
      // three bits are 1 turns a "kg" from byte 1 into "g".
      if (rule.Unit) statusUnit = *rule.Unit;
    } else if (!state) {
      state = rule.Means;
    }
  }
  // The motion text counts where it was given, or where no rules read the status.
  if ((c.motionCharGiven || !c.ruled) && Present(c.MotionChar) && showsMotion(packet, *c.MotionChar)) {
    r.motion = true;
  }
  // A reported state means no weight; motion and net found above are still returned with the
  // error.
  if (state) {
    r.error = Error::New("scale reports " + *state + ": " + Quote(CutText(TrimBlanks(packet), kMaxErrorText)));
    return r;
  }

  std::string_view text;
  if (c.FieldSeparator && !c.FieldSeparator->empty()) {
    // The weight field defaults to 0 and may be negative to count from the end; the cas preset
    // uses -1, the last field.
    const std::int64_t index = c.WeightField.value_or(0);
    const auto field = FieldAt(fields, index);
    if (!field) {
      r.error = Error::New("no weight field " + std::to_string(index) + " in packet: " +
                           Quote(CutText(packet, kMaxErrorText)));
      return r;
    }
    text = *field;
  } else {
    const std::int64_t start = c.WeightPosition.value_or(0);
    const std::int64_t length = c.WeightLength.value_or(0);
    // The sum is taken in 128 bits so a huge position plus length cannot wrap past the size check;
    // toledo-continuous, at 3 for 6, needs a packet of at least 9 bytes.
    const __int128 end = static_cast<__int128>(start) + length;
    if (start < 0 || length < 0 || static_cast<__int128>(packet.size()) < end) {
      r.error = Error::New("weight packet is smaller than position + length. packet: " +
                           Quote(CutText(packet, kMaxErrorText)));
      return r;
    }
    // A length of 0 gives an empty text, which ParseWeightText rejects as invalid syntax.
    text = packet.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  }
  // An unset DecimalPoint means a point ends the digits.
  const auto parsed = ParseWeightText(text, c.DecimalPoint.value_or(false));
  if (!parsed.ok()) {
    r.error = parsed.error;
    return r;
  }
  std::int64_t weight = parsed.value.digits;
  // Decimals come from a point in the text first, then from a status rule, and last from
  // AssumedDecimal.
  std::int64_t decimals = c.AssumedDecimal.value_or(0);
  if (parsed.value.decimals > 0) {
    decimals = parsed.value.decimals;
  } else if (statusDecimals) {
    if (*statusDecimals < -kMaxDecimals || *statusDecimals > kMaxDecimals) {
      r.error = Error::New("scale reports " + std::to_string(*statusDecimals) + " decimals (" +
                           std::to_string(-kMaxDecimals) + " to " + std::to_string(kMaxDecimals) +
                           " can be read): " + Quote(CutText(packet, kMaxErrorText)));
      return r;
    }
    decimals = *statusDecimals;
  }
  // The lowest int64 has no positive counterpart, so neither negating nor the overflow test below,
  // which takes its absolute value, can handle it.
  if (weight == std::numeric_limits<std::int64_t>::min() && (negative || decimals < 0)) {
    // Neither turns positive nor takes dummy zeros.
    r.error = Error::New("weight out of range: " + Quote(CutText(packet, kMaxErrorText)));
    return r;
  }
  if (decimals < 0) {
    // Dummy zeros: the digits count tens or hundreds.
    const std::int64_t factor = decimals < -18 ? 0 : Pow10(-decimals);
    // Scaling must not overflow: weight 123 with decimals -2 gives factor 100 and 12300 at 0
    // decimals, but any weight whose size exceeds the int64 maximum divided by 100 fails.
    if (factor == 0 || (weight != 0 && std::llabs(weight) > std::numeric_limits<std::int64_t>::max() / factor)) {
      r.error = Error::New("weight out of range: " + Quote(CutText(packet, kMaxErrorText)));
      return r;
    }
    weight *= factor;
    decimals = 0;
  }
  // The negative flag flips whatever sign the text carried, so "-5" with the flag becomes 5.
  if (negative) weight = -weight;
  r.weight = weight;
  r.decimals = decimals;
  // A unit field wins whenever it is configured, taken lower-cased whatever its text; if that
  // field is missing or empty the unit stays unset rather than falling back to the status or the
  // weight text.
  if (c.UnitField) {
    if (const auto u = FieldAt(fields, *c.UnitField); u && !u->empty()) r.unit = Lower(*u);
  } else if (statusUnit) {
    r.unit = statusUnit;
  } else {
    r.unit = parsed.value.unit;
  }
  return r;
}

// Bytes build up here without a limit; Next enforces kMaxOpen.
void PacketStream::Append(std::string_view bytes) { held_.append(bytes); }

std::optional<std::string> PacketStream::Next() {
  // Without an end character nothing can be framed, so held bytes are discarded and no packet is
  // ever returned.
  const bool framed = end_ && !end_->empty();
  if (!framed) {
    held_.clear();
    return std::nullopt;
  }
  for (;;) {
    if (!open_) {
      const std::size_t s = held_.find(*start_);
      if (s == std::string::npos) {
        // Only the last start.size() - 1 bytes can begin a start character.
        if (held_.size() >= start_->size()) held_.erase(0, held_.size() - (start_->size() - 1));
        return std::nullopt;
      }
      // Bytes before the start character, and the character itself, are discarded.
      held_.erase(0, s + start_->size());
      open_ = true;
    }
    const std::size_t e = held_.find(*end_);
    if (e == std::string::npos) {
      // An open packet past kMaxOpen bytes is dropped and the stream starts over, waiting for a
      // start character again if there is one.
      if (held_.size() > kMaxOpen) {
        held_.clear();
        open_ = !start_;
        overflow_ = true;
      }
      return std::nullopt;
    }
    // The packet excludes the end character, which is removed from held_ with it; bytes after it
    // stay for the next call.
    std::string packet = held_.substr(0, e);
    held_.erase(0, e + end_->size());
    // Without a start character the next packet opens at once, right after this end.
    open_ = !start_;
    if (start_) {
      // A start character repeated inside the packet begins it afresh: with packet "1", STX, "2",
      // only "2" is kept.
      const std::size_t again = packet.rfind(*start_);
      if (again != std::string::npos) packet.erase(0, again + start_->size());
    }
    // An empty packet, such as two end characters in a row, is skipped and the loop reads on.
    if (!packet.empty()) return packet;
  }
}

}  // namespace qv::scale
