/*
 * Builds, encodes and decodes IPP messages held as a Message: a header followed by tag-delimited
 * groups, each an ordered list of attributes whose values keep their tag and raw bytes. Encode
 * writes the version, code and request id, then each group's tag and its values, then the end tag
 * and the document data. Decode reads that layout back, tracking collection nesting through begin
 * and end values. It charges each group, attribute and value against a budget derived from the
 * message size, so an oversized result is refused early. Integer and Range build big-endian value
 * bytes, and the ...Of accessors read them back, returning nullopt when the tag or the length does
 * not fit.
 */
#include "printer/ipp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qv::printer::ipp {

namespace {

// Only the low 16 bits are written. Encode checks name and value lengths against kMaxValueLength
// before calling it.
void Put16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Big-endian: 0x01020304 becomes bytes 01 02 03 04.
void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

Error TooLong(std::size_t limit) {
  return Error::New("Attribute value exceeds " + std::to_string(limit) + " bytes");
}

// Reads from a message, failing when something would run past its end.
struct Reader {
  // s is the whole input and `at` the next unread byte. `at` never passes s.size(), since every
  // read first goes through need.
  std::string_view s;
  std::size_t at = 0;
  Error error;

  // Once an error is set, every later read fails and the first error is kept. The subtraction
  // cannot underflow because at <= size. With 5 bytes, at 3 and n 4: 2 < 4, so it fails.
  bool need(std::size_t n, const char* what) {
    if (!error.ok()) return false;
    if (s.size() - at < n) {
      error = Error::New(std::string("truncated IPP message: ") + what + " at byte " + std::to_string(at));
      return false;
    }
    return true;
  }
  // Big-endian, with n at most 4. Returns 0 on failure, so callers check `error` afterwards.
  std::uint32_t number(std::size_t n, const char* what) {
    if (!need(n, what)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    at += n;
    return v;
  }
  std::string bytes(std::size_t n, const char* what) {
    if (!need(n, what)) return "";
    std::string out(s.substr(at, n));
    at += n;
    return out;
  }
};

// Heap bytes a string of `n` bytes may take beyond its own record (none while
// it fits in the record; the smallest such room among the libraries counted).
std::size_t StringCost(std::size_t n) { return n > 15 ? n + 1 : 0; }
// A group costs only its own record; its attributes are charged as they are added. For example, a
// 20-byte name costs sizeof(Attribute) + 21, and a 15-byte name costs sizeof(Attribute) alone.
std::size_t GroupCost() { return sizeof(Group); }
std::size_t AttributeCost(const std::string& name) { return sizeof(Attribute) + StringCost(name.size()); }
std::size_t ValueCost(const std::string& bytes) { return sizeof(Value) + StringCost(bytes.size()); }

}  // namespace

// min caps messageSize so that the multiplication and the addition cannot overflow. Below the cap,
// the budget is kDecodeBaseBytes plus kDecodeBytesPerByte for each message byte.
std::size_t DecodeBudget(std::size_t messageSize) {
  return kDecodeBaseBytes + std::min(messageSize, SIZE_MAX / 2 / kDecodeBytesPerByte) * kDecodeBytesPerByte;
}

// Adds the same costs Decode charges: a group, a named attribute with its first value, and each
// further value. For a message Decode returned, the total equals what Decode counted.
std::size_t DecodedSize(const Message& m) {
  std::size_t used = 0;
  for (const Group& g : m.groups) {
    used += GroupCost();
    for (const Attribute& a : g.attributes) {
      used += AttributeCost(a.name);
      for (const Value& v : a.values) used += ValueCost(v.bytes);
    }
  }
  return used;
}

// attributes-charset and attributes-natural-language come first, ahead of the other operation
// attributes. The request id is fixed at 1, and the version is left at the Message defaults.
Message PrintJobRequest(std::string_view printerUri, std::string_view userName,
                        std::string_view jobName, std::string_view documentFormat) {
  auto one = [](const char* name, std::uint8_t tag, std::string_view v) {
    return Attribute{name, {Value{tag, std::string(v)}}};
  };
  Message m;
  m.code = kPrintJob;
  m.requestId = 1;
  m.groups.push_back(Group{kOperationAttributes,
                           {one("attributes-charset", kCharset, "utf-8"),
                            one("attributes-natural-language", kNaturalLanguage, "en-US"),
                            one("printer-uri", kUri, printerUri),
                            one("requesting-user-name", kNameWithoutLanguage, userName),
                            one("job-name", kNameWithoutLanguage, jobName),
                            one("document-format", kMimeMediaType, documentFormat)}});
  return m;
}

Message OperationRequest(std::uint16_t op, std::string_view printerUri, std::optional<std::int32_t> jobId,
                         std::string_view userName) {
  auto one = [](const char* name, Value v) { return Attribute{name, {std::move(v)}}; };
  Message m;
  m.code = op;
  m.requestId = 1;
  Group g{kOperationAttributes,
          {one("attributes-charset", {kCharset, "utf-8"}),
           one("attributes-natural-language", {kNaturalLanguage, "en-US"}),
           one("printer-uri", {kUri, std::string(printerUri)})}};
  // job-id is added only when given, and always between printer-uri and requesting-user-name.
  if (jobId) g.attributes.push_back(one("job-id", Integer(kInteger, *jobId)));
  g.attributes.push_back(one("requesting-user-name", {kNameWithoutLanguage, std::string(userName)}));
  m.groups.push_back(std::move(g));
  return m;
}

// The cast keeps two's-complement bits: -1 becomes FF FF FF FF.
Value Integer(std::uint8_t tag, std::int32_t v) {
  Value out{tag, ""};
  Put32(out.bytes, static_cast<std::uint32_t>(v));
  return out;
}

// Eight bytes: the lower bound, then the upper bound.
Value Range(std::int32_t lower, std::int32_t upper) {
  Value out{kRangeOfInteger, ""};
  Put32(out.bytes, static_cast<std::uint32_t>(lower));
  Put32(out.bytes, static_cast<std::uint32_t>(upper));
  return out;
}

// One keyword value per word. An empty list gives an attribute with no values, for which Encode
// writes nothing at all, not even the name.
Attribute Keywords(std::string name, const std::vector<std::string>& words) {
  Attribute a{std::move(name), {}};
  for (const auto& w : words) a.values.push_back(Value{kKeyword, w});
  return a;
}

// Only the first group with the matching tag is searched. A later group with the same tag is never
// looked at. The pointer stays valid while m is unchanged.
const Attribute* Find(const Message& m, std::uint8_t group, std::string_view name) {
  for (const Group& g : m.groups) {
    if (g.tag != group) continue;
    for (const Attribute& a : g.attributes) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  return nullptr;
}

// Values inside collections are skipped. A begin-collection value is kept, but its members and its
// end are not. Values A, Beg, M, V, End, B give A, Beg, B.
std::vector<const Value*> TopValues(const Attribute& a) {
  std::vector<const Value*> out;
  int depth = 0;
  for (const Value& v : a.values) {
    if (v.tag == kEndCollection) {
      --depth;
      continue;
    }
    if (depth == 0) out.push_back(&v);
    if (v.tag == kBegCollection) ++depth;
  }
  return out;
}

namespace {

// The caller must make sure 4 bytes exist at `at`. The cast restores the sign.
std::int32_t Int32At(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Accepts integer and enum values of exactly 4 bytes.
std::optional<std::int32_t> IntegerOf(const Value& v) {
  if ((v.tag != kInteger && v.tag != kEnum) || v.bytes.size() != 4) return std::nullopt;
  return Int32At(v.bytes, 0);
}

std::optional<bool> BooleanOf(const Value& v) {
  if (v.tag != kBoolean || v.bytes.size() != 1) return std::nullopt;
  // Any nonzero byte reads as true.
  return v.bytes[0] != 0;
}

std::optional<std::pair<std::int32_t, std::int32_t>> RangeOf(const Value& v) {
  if (v.tag != kRangeOfInteger || v.bytes.size() != 8) return std::nullopt;
  return std::make_pair(Int32At(v.bytes, 0), Int32At(v.bytes, 4));
}

std::optional<std::string> TextOf(const Value& v) {
  if (v.tag == kTextWithLanguage || v.tag == kNameWithLanguage) {
    // Language length and language, text length and text.
    Reader r{v.bytes, 0, Error()};
    // The layout is a 2-byte language length, the language, a 2-byte text length, then the text.
    // 00 02 'e' 'n' 00 02 'h' 'i' gives "hi".
    const std::size_t languageLength = r.number(2, "language-length");
    (void)r.bytes(languageLength, "language");
    const std::size_t textLength = r.number(2, "text-length");
    std::string text = r.bytes(textLength, "text");
    // Trailing bytes after the text also make the value unreadable.
    if (!r.error.ok() || r.at != v.bytes.size()) return std::nullopt;
    return text;
  }
  // Plain text-like tags, from kTextWithoutLanguage through kMimeMediaType plus octetString and
  // memberAttrName, are returned as their raw bytes.
  if (v.tag == kOctetString || (v.tag >= kTextWithoutLanguage && v.tag <= kMimeMediaType) ||
      v.tag == kMemberAttrName) {
    return v.bytes;
  }
  return std::nullopt;
}

Result<std::string> Encode(const Message& m) {
  std::string out;
  out += static_cast<char>(m.major);
  out += static_cast<char>(m.minor);
  Put16(out, m.code);
  Put32(out, m.requestId);
  for (const Group& g : m.groups) {
    out += static_cast<char>(g.tag);
    for (const Attribute& a : g.attributes) {
      // An over-long name or value ends the whole encoding with an error and an empty string.
      if (a.name.size() > kMaxValueLength) return {"", TooLong(kMaxValueLength)};
      bool first = true;
      for (const Value& v : a.values) {
        if (v.bytes.size() > kMaxValueLength) return {"", TooLong(kMaxValueLength)};
        out += static_cast<char>(v.tag);
        // The name goes with the first value; more values have an empty one.
        const std::string_view name = first ? std::string_view(a.name) : std::string_view();
        Put16(out, name.size());
        out += name;
        Put16(out, v.bytes.size());
        out += v.bytes;
        first = false;
      }
    }
  }
  out += static_cast<char>(kEndOfAttributes);
  // The document data follows the end tag unframed; Decode takes everything after that tag as
  // data.
  out += m.data;
  return {std::move(out), Error()};
}

Result<Message> Decode(std::string_view bytes) {
  Message m;
  Reader r{bytes, 0, Error()};
  // A short header does not fail here. The reads return 0, and the error surfaces at the first tag
  // check below.
  m.major = static_cast<std::uint8_t>(r.number(1, "version"));
  m.minor = static_cast<std::uint8_t>(r.number(1, "version"));
  m.code = static_cast<std::uint16_t>(r.number(2, "status-code"));
  m.requestId = r.number(4, "request-id");
  int depth = 0;  // open collections
  // What the decoded attributes take, counted as they come: an answer of
  // many tiny attributes is refused before it has taken much memory.
  const std::size_t budget = DecodeBudget(bytes.size());
  std::size_t used = 0;
  // used keeps growing past the budget, and spend returns false from the first charge that crosses
  // it.
  auto spend = [&](std::size_t cost) {
    used += cost;
    return used <= budget;
  };
  const auto overBudget = [&] {
    return Result<Message>{{}, Error::New("IPP message too large when decoded: its attributes would take more than " +
                                          std::to_string(budget) + " bytes (" + std::to_string(kDecodeBytesPerByte) +
                                          " for each of its " + std::to_string(bytes.size()) + " bytes, and " +
                                          std::to_string(kDecodeBaseBytes) + ")")};
  };
  for (;;) {
    const auto tag = static_cast<std::uint8_t>(r.number(1, "tag"));
    if (!r.error.ok()) return {{}, r.error};
    if (tag == kEndOfAttributes) {
      if (depth != 0) return {{}, Error::New("malformed IPP message: unterminated collection")};
      m.data = std::string(bytes.substr(r.at));
      return {std::move(m), Error()};
    }
    // Tags below 0x10 are delimiters. End-of-attributes is already handled above, so any other
    // delimiter opens a new group.
    if (tag < 0x10) {  // a delimiter: a new group
      if (tag == 0x00) return {{}, Error::New("malformed IPP message: reserved tag 0x00 at byte " + std::to_string(r.at - 1))};
      if (depth != 0) return {{}, Error::New("malformed IPP message: group inside a collection")};
      if (!spend(GroupCost())) return overBudget();
      m.groups.push_back(Group{tag, {}});
      continue;
    }
    const std::size_t nameLength = r.number(2, "name-length");
    // Both strings are read before any check on the tag. A truncated name or value is caught by
    // the single error test that follows.
    std::string name = r.bytes(nameLength, "name");
    const std::size_t valueLength = r.number(2, "value-length");
    std::string value = r.bytes(valueLength, "value");
    if (!r.error.ok()) return {{}, r.error};
    if (m.groups.empty()) return {{}, Error::New("malformed IPP message: attribute outside a group")};
    // An extension value must hold at least 4 bytes, with the top bit of its first byte clear.
    if (tag == kExtension && (valueLength < 4 || (static_cast<unsigned char>(value[0]) & 0x80))) {
      return {{}, Error::New("malformed IPP message: bad extension tag")};
    }
    // Depth is raised before the check that follows, so a begin-collection counts as already
    // inside its own collection.
    if (tag == kBegCollection && ++depth > kMaxCollectionDepth) {
      return {{}, Error::New("malformed IPP message: collections nested too deep")};
    }
    if (tag == kEndCollection && --depth < 0) {
      return {{}, Error::New("malformed IPP message: collection end without a start")};
    }
    auto& attrs = m.groups.back().attributes;
    // An empty name adds a value to the last attribute. This is also how members and end markers
    // are stored.
    if (nameLength == 0) {
      // Another value of the attribute before it (or a collection member).
      if (attrs.empty()) return {{}, Error::New("malformed IPP message: value without an attribute")};
      if (!spend(ValueCost(value))) return overBudget();
      attrs.back().values.push_back(Value{tag, std::move(value)});
    } else {
      // A begin-collection opened from the top level is at depth 1 here and is allowed. Any other
      // named attribute must be at depth 0.
      if (depth > (tag == kBegCollection ? 1 : 0)) {
        return {{}, Error::New("malformed IPP message: named attribute inside a collection")};
      }
      if (!spend(AttributeCost(name) + ValueCost(value))) return overBudget();
      attrs.push_back(Attribute{std::move(name), {Value{tag, std::move(value)}}});
    }
  }
}

std::string StatusName(std::uint16_t code) {
  static const char* const kSuccessful[] = {
      "successful-ok", "successful-ok-ignored-or-substituted-attributes",
      "successful-ok-conflicting-attributes", "successful-ok-ignored-subscriptions",
      "successful-ok-ignored-notifications", "successful-ok-too-many-events",
      "successful-ok-but-cancel-subscription", "successful-ok-events-complete"};
  static const char* const kClient[] = {
      "client-error-bad-request", "client-error-forbidden", "client-error-not-authenticated",
      "client-error-not-authorized", "client-error-not-possible", "client-error-timeout",
      "client-error-not-found", "client-error-gone", "client-error-request-entity-too-large",
      "client-error-request-value-too-long", "client-error-document-format-not-supported",
      "client-error-attributes-or-values-not-supported", "client-error-uri-scheme-not-supported",
      "client-error-charset-not-supported", "client-error-conflicting-attributes",
      "client-error-compression-not-supported", "client-error-compression-error",
      "client-error-document-format-error", "client-error-document-access-error",
      "client-error-attributes-not-settable", "client-error-ignored-all-subscriptions",
      "client-error-too-many-subscriptions", "client-error-ignored-all-notifications",
      "client-error-client-print-support-file-not-found", "client-error-document-password-error",
      "client-error-document-permission-error", "client-error-document-security-error",
      "client-error-document-unprintable-error", "client-error-account-info-needed",
      "client-error-account-closed", "client-error-account-limit-reached",
      "client-error-account-authorization-failed", "client-error-not-fetchable"};
  static const char* const kServer[] = {
      "server-error-internal-error", "server-error-operation-not-supported",
      "server-error-service-unavailable", "server-error-version-not-supported",
      "server-error-device-error", "server-error-temporary-error",
      "server-error-not-accepting-jobs", "server-error-busy", "server-error-job-canceled",
      "server-error-multiple-document-jobs-not-supported", "server-error-printer-is-deactivated",
      "server-error-too-many-jobs", "server-error-too-many-documents"};
  // Finds the code by its offset from the table's first code: 0x0406 is kClient[6],
  // "client-error-not-found".
  auto in = [&](auto& table, std::uint16_t first) -> const char* {
    const std::size_t n = sizeof table / sizeof table[0];
    return code >= first && static_cast<std::size_t>(code - first) < n ? table[code - first] : nullptr;
  };
  if (const char* k = in(kSuccessful, 0x0000)) return k;
  if (const char* k = in(kClient, 0x0400)) return k;
  if (const char* k = in(kServer, 0x0500)) return k;
  // Only these two redirection codes have names; other codes fall through to hex.
  if (code == 0x0200) return "redirection-other-site";
  if (code == 0x0280) return "cups-see-other";
  // "0x" plus four hex digits plus the terminator fit in 8 bytes. Codes below 0x10000 always print
  // four digits, so 0x0300 gives "0x0300".
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%4.4x", code);
  return buf;
}

}  // namespace qv::printer::ipp
