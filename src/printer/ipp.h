// The IPP message encoding (RFC 8010): the requests we send (Print-Job,
// Get-Printer-Attributes, Get-Job-Attributes, Cancel-Job) out, any response a
// printer sends back in. The decoder reads untrusted input: every length is
// checked against what is left, collections must nest properly (at most
// kMaxCollectionDepth deep), a malformed or cut message is an error, and the
// decoded attributes may take at most DecodeBudget(size) bytes of memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::printer::ipp {

// Delimiter tags.
inline constexpr std::uint8_t kOperationAttributes = 0x01;
inline constexpr std::uint8_t kJobAttributes = 0x02;
inline constexpr std::uint8_t kEndOfAttributes = 0x03;
inline constexpr std::uint8_t kPrinterAttributes = 0x04;
inline constexpr std::uint8_t kUnsupportedAttributes = 0x05;
// Value tags used here.
inline constexpr std::uint8_t kUnsupportedValue = 0x10;
inline constexpr std::uint8_t kUnknown = 0x12;
inline constexpr std::uint8_t kNoValue = 0x13;
inline constexpr std::uint8_t kInteger = 0x21;
inline constexpr std::uint8_t kBoolean = 0x22;
inline constexpr std::uint8_t kEnum = 0x23;
inline constexpr std::uint8_t kOctetString = 0x30;
inline constexpr std::uint8_t kRangeOfInteger = 0x33;
inline constexpr std::uint8_t kBegCollection = 0x34;
inline constexpr std::uint8_t kTextWithLanguage = 0x35;
inline constexpr std::uint8_t kNameWithLanguage = 0x36;
inline constexpr std::uint8_t kEndCollection = 0x37;
inline constexpr std::uint8_t kTextWithoutLanguage = 0x41;
inline constexpr std::uint8_t kNameWithoutLanguage = 0x42;
inline constexpr std::uint8_t kKeyword = 0x44;
inline constexpr std::uint8_t kUri = 0x45;
inline constexpr std::uint8_t kCharset = 0x47;
inline constexpr std::uint8_t kNaturalLanguage = 0x48;
inline constexpr std::uint8_t kMimeMediaType = 0x49;
inline constexpr std::uint8_t kMemberAttrName = 0x4A;
inline constexpr std::uint8_t kExtension = 0x7F;

inline constexpr std::uint16_t kPrintJob = 0x0002;
inline constexpr std::uint16_t kCancelJob = 0x0008;
inline constexpr std::uint16_t kGetJobAttributes = 0x0009;
inline constexpr std::uint16_t kGetPrinterAttributes = 0x000B;
// The longest value (and name) the encoder writes.
inline constexpr std::size_t kMaxValueLength = 32767;
inline constexpr int kMaxCollectionDepth = 64;
// The memory decoded attributes may take: a multiple of the message's size
// and a constant. A printer's answer takes a few times its size (a value of
// a few bytes is a string of its own); a stream of empty attributes of six
// bytes each would take sixteen.
inline constexpr std::size_t kDecodeBytesPerByte = 12;
inline constexpr std::size_t kDecodeBaseBytes = 64 * 1024;
std::size_t DecodeBudget(std::size_t messageSize);

struct Value {
  std::uint8_t tag = 0;
  std::string bytes;  // the value as encoded
};

struct Attribute {
  std::string name;
  std::vector<Value> values;  // a collection's members follow its begCollection value
};

struct Group {
  std::uint8_t tag = 0;
  std::vector<Attribute> attributes;
};

struct Message {
  std::uint8_t major = 2, minor = 0;
  std::uint16_t code = 0;  // operation-id in a request, status-code in a response
  std::uint32_t requestId = 0;
  std::vector<Group> groups;
  std::string data;  // what follows the attributes (a request's document)
};

// The Print-Job request: IPP 2.0, request-id 1, one operation-attributes
// group with attributes-charset "utf-8", attributes-natural-language "en-US",
// printer-uri, requesting-user-name, job-name and document-format, in that
// order, one value each.
Message PrintJobRequest(std::string_view printerUri, std::string_view userName,
                        std::string_view jobName, std::string_view documentFormat);

// Another request to the printer: IPP 2.0, request-id 1, operation `op`,
// one operation-attributes group with attributes-charset,
// attributes-natural-language, printer-uri, job-id (when given) and
// requesting-user-name, in that order; more operation attributes go after.
Message OperationRequest(std::uint16_t op, std::string_view printerUri, std::optional<std::int32_t> jobId,
                         std::string_view userName);

// Values as encoded.
Value Integer(std::uint8_t tag, std::int32_t v);  // integer or enum
Value Range(std::int32_t lower, std::int32_t upper);
Attribute Keywords(std::string name, const std::vector<std::string>& words);

// Reading a decoded message. The first attribute of that name in the first
// group with that tag, or nullptr.
const Attribute* Find(const Message& m, std::uint8_t group, std::string_view name);
// An attribute's own values, without the members of its collections.
std::vector<const Value*> TopValues(const Attribute& a);
// A value read as its type, or nothing when its tag or length says otherwise.
std::optional<std::int32_t> IntegerOf(const Value& v);  // integer or enum
std::optional<bool> BooleanOf(const Value& v);
std::optional<std::pair<std::int32_t, std::int32_t>> RangeOf(const Value& v);
// The text of a character-string value (with or without language), or of an
// octetString; nothing for other tags.
std::optional<std::string> TextOf(const Value& v);

// Fails with "Attribute value exceeds 32767 bytes" for a longer value.
Result<std::string> Encode(const Message& m);
Result<Message> Decode(std::string_view bytes);
// The memory the groups, attributes and values of `m` take by the decoder's
// count (the element records, and strings longer than fit inside them).
std::size_t DecodedSize(const Message& m);

// The keyword of a status code, or "0x%04x" for one without a keyword.
std::string StatusName(std::uint16_t code);

}  // namespace qv::printer::ipp
