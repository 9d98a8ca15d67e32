// DNS messages as multicast DNS carries them (RFC 1035, RFC 6762): the
// questions a browser sends, and the answers anything on the local network
// may send back. The parser reads untrusted input: every length is checked
// against the message, a compression pointer must point before the name that
// uses it (so pointer chains end), and names stay within 255 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::printer::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kClassIN = 1;

using Name = std::vector<std::string>;  // labels, as bytes

struct Question {
  Name name;
  std::uint16_t type = 0, qclass = 0;
  bool unicastResponse = false;  // the top bit of the class (RFC 6762 5.4)
};

struct Record {
  Name name;
  std::uint16_t type = 0, rrclass = 0;
  bool cacheFlush = false;  // the top bit of the class (RFC 6762 10.2)
  std::uint32_t ttl = 0;
  // By type: PTR and SRV name a target; SRV also priority, weight, port; TXT
  // its strings; A and AAAA the address bytes (4 or 16). Other types keep
  // their data as it came.
  Name target;
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::vector<std::string> txt;
  std::string data;
};

struct Message {
  std::uint16_t id = 0, flags = 0;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional, in order
  bool isResponse() const { return (flags & 0x8000) != 0; }
};

Result<Message> Parse(std::string_view bytes);

// A query with one question (id 0, as multicast DNS asks).
std::string Query(const Name& name, std::uint16_t type, bool unicastResponse = false);

// "_ipp._tcp.local" as labels, and back ("." between labels, no escapes).
Name Labels(std::string_view dotted);

// Presentation form: labels joined by "." with a backslash before space, ",
// ', (, ), ., ;, @ and \, and "\DDD" (three decimal digits) for bytes below 32
// or above 126.
std::string Presentation(const Name& name);
std::string PresentationLabel(std::string_view label);
// A TXT string: a backslash before " and \, "\DDD" outside printable ASCII.
std::string PresentationTxt(std::string_view s);

}  // namespace qv::printer::dns
