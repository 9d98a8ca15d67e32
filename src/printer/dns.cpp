/*
 * Parses DNS messages in the multicast DNS layout and builds one-question queries. Parse walks the
 * header, questions and records through a Reader that tracks a byte offset and keeps only the
 * first error. Parse checks that error after each group of reads and returns it with an empty
 * message. Record data is decoded by type into the Record fields, and the offset then moves to the
 * end that the record's length gives. Query, Labels and the presentation functions only build or
 * format names and do not use the Reader.
 */
#include "printer/dns.h"

namespace qv::printer::dns {

namespace {

// Counted as wire bytes: each label's bytes plus its length byte. The closing zero byte is not
// counted.
constexpr std::size_t kMaxName = 255;

// msg is always the whole message, because compression pointers are offsets from its first byte.
struct Reader {
  std::string_view msg;
  Error error;

  // Keeps the first failure.
  void Fail(const std::string& what, std::size_t at) {
    if (error.ok()) error = Error::New("malformed DNS message: " + what + " at byte " + std::to_string(at));
  }
  // Written as a subtraction after at <= size so that at + n cannot overflow. For example, with
  // size 10, at 8 and n 3: 10 - 8 = 2 < 3, so the check fails.
  bool Has(std::size_t at, std::size_t n) const { return at <= msg.size() && msg.size() - at >= n; }
  // Reads n big-endian bytes (n at most 4). On short input it records the failure and returns 0
  // without moving `at`, so callers may read on and check the error once.
  std::uint32_t Get(std::size_t& at, std::size_t n, const char* what) {
    if (!Has(at, n)) {
      Fail(std::string("truncated ") + what, at);
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(msg[at + i]);
    at += n;
    return v;
  }

  // Reads a name starting at `at`; `at` moves past it (past the first
  // pointer, if any).
  Name ReadName(std::size_t& at) {
    Name name;
    std::size_t pos = at;
    // Each pointer must target an offset below the previous target, or below the name's own start.
    // Offsets therefore strictly decrease, and a chain of pointers always ends.
    std::size_t limit = at;  // a pointer must point before this
    std::size_t total = 0;
    bool jumped = false;
    for (;;) {
      if (!Has(pos, 1)) {
        Fail("truncated name", pos);
        return {};
      }
      const auto len = static_cast<unsigned char>(msg[pos]);
      // Top two bits set mark a 14-bit offset: bytes C0 0C give target 12.
      if ((len & 0xC0) == 0xC0) {
        if (!Has(pos, 2)) {
          Fail("truncated name", pos);
          return {};
        }
        const std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(msg[pos + 1]);
        if (target >= limit) {
          Fail("compression pointer not pointing back", pos);
          return {};
        }
        // Only the first pointer decides where the caller resumes, two bytes after it. Later jumps
        // leave `at` alone.
        if (!jumped) at = pos + 2;
        jumped = true;
        limit = target;
        pos = target;
        continue;
      }
      // The 01 and 10 prefixes are label types this reader does not handle.
      if ((len & 0xC0) != 0) {
        Fail("unknown label type", pos);
        return {};
      }
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return name;
      }
      if (!Has(pos + 1, len)) {
        Fail("truncated label", pos);
        return {};
      }
      // The total includes labels reached through pointers, so the 255-byte cap also holds for
      // names assembled by compression.
      total += len + 1;
      if (total > kMaxName) {
        Fail("name longer than 255 bytes", pos);
        return {};
      }
      // Labels are kept as raw bytes; a dot or zero byte inside a label stays as it is.
      name.emplace_back(msg.substr(pos + 1, len));
      pos += 1 + len;
    }
  }
};

// Writes each label as a length byte followed by its bytes, then the root's zero byte, with no
// compression.
void PutName(std::string& out, const Name& name) {
  for (const auto& l : name) {
    out += static_cast<char>(l.size());
    out += l;
  }
  out += '\0';
}

// Big-endian: 0x8001 becomes bytes 80 01.
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// A backslash before each of `specials`, and "\DDD" (three decimal digits)
// for bytes below 32 or above 126.
std::string Escaped(std::string_view text, std::string_view specials) {
  // The range test comes first, so specials only apply to printable bytes. Byte 7 becomes "\007"
  // and byte 200 becomes "\200".
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c > 126) {
      out += '\\';
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + c / 10 % 10);
      out += static_cast<char>('0' + c % 10);
      continue;
    }
    if (specials.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

Result<Message> Parse(std::string_view bytes) {
  Reader r{bytes, Error()};
  Message m;
  std::size_t at = 0;
  // All six header fields are read before the error check. Since the Reader keeps the first
  // failure, a message shorter than 12 bytes reports the offset where it ran out.
  m.id = static_cast<std::uint16_t>(r.Get(at, 2, "header"));
  m.flags = static_cast<std::uint16_t>(r.Get(at, 2, "header"));
  const std::uint32_t qd = r.Get(at, 2, "header"), an = r.Get(at, 2, "header"),
                      ns = r.Get(at, 2, "header"), ar = r.Get(at, 2, "header");
  if (!r.error.ok()) return {{}, r.error};
  for (std::uint32_t i = 0; i < qd; ++i) {
    Question q;
    q.name = r.ReadName(at);
    q.type = static_cast<std::uint16_t>(r.Get(at, 2, "question"));
    const std::uint32_t c = r.Get(at, 2, "question");
    if (!r.error.ok()) return {{}, r.error};
    // The low 15 bits are the class. The top bit means unicast-response in a question and
    // cache-flush in a record.
    q.qclass = static_cast<std::uint16_t>(c & 0x7FFF);
    q.unicastResponse = (c & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  // Each record takes at least 11 bytes: a count beyond what the message can
  // hold ends with an error below, after at most that many records.
  const std::uint64_t count = std::uint64_t{an} + ns + ar;
  for (std::uint64_t i = 0; i < count; ++i) {
    Record rec;
    rec.name = r.ReadName(at);
    rec.type = static_cast<std::uint16_t>(r.Get(at, 2, "record"));
    const std::uint32_t c = r.Get(at, 2, "record");
    rec.rrclass = static_cast<std::uint16_t>(c & 0x7FFF);
    rec.cacheFlush = (c & 0x8000) != 0;
    rec.ttl = r.Get(at, 4, "record");
    const std::size_t rdlength = r.Get(at, 2, "record");
    if (!r.error.ok()) return {{}, r.error};
    // rdlength comes from the message, so it is checked against the bytes left before any data is
    // read.
    if (!r.Has(at, rdlength)) {
      r.Fail("truncated record data", at);
      return {{}, r.error};
    }
    // end stays within the message because of the Has check above.
    const std::size_t start = at, end = at + rdlength;
    std::size_t p = start;
    switch (rec.type) {
      case kTypePTR:
        // ReadName works on the whole message, so the target may use pointers to earlier names.
        // The name must end exactly at the record's end.
        rec.target = r.ReadName(p);
        if (r.error.ok() && p != end) r.Fail("PTR data of the wrong length", start);
        break;
      case kTypeSRV:
        rec.priority = static_cast<std::uint16_t>(r.Get(p, 2, "SRV data"));
        rec.weight = static_cast<std::uint16_t>(r.Get(p, 2, "SRV data"));
        rec.port = static_cast<std::uint16_t>(r.Get(p, 2, "SRV data"));
        if (r.error.ok()) rec.target = r.ReadName(p);
        if (r.error.ok() && p != end) r.Fail("SRV data of the wrong length", start);
        break;
      case kTypeTXT:
        // Each TXT string is a length byte and its bytes. end - p - 1 cannot underflow because p <
        // end. Data 03 'a' 'b' 'c' gives one string "abc"; empty data gives no strings.
        while (r.error.ok() && p < end) {
          const auto len = static_cast<unsigned char>(bytes[p]);
          if (end - p - 1 < len) {
            r.Fail("TXT string past its record", p);
            break;
          }
          rec.txt.emplace_back(bytes.substr(p + 1, len));
          p += 1 + len;
        }
        break;
      case kTypeA:
      case kTypeAAAA:
        // Only 4 bytes for A or 16 bytes for AAAA are accepted. A mismatch fails the whole Parse
        // at the check below.
        if (rdlength != (rec.type == kTypeA ? 4u : 16u)) r.Fail("address of the wrong length", start);
        rec.data = std::string(bytes.substr(start, rdlength));
        break;
      default:
        rec.data = std::string(bytes.substr(start, rdlength));
    }
    if (!r.error.ok()) return {{}, r.error};
    // Resuming at end, and not at p, means a type's decoding cannot shift where the next record
    // starts.
    at = end;
    m.records.push_back(std::move(rec));
  }
  return {std::move(m), Error()};
}

std::string Query(const Name& name, std::uint16_t type, bool unicastResponse) {
  // The 12-byte header is all zero except the low byte of the question count, so id and flags are
  // 0.
  std::string out(12, '\0');
  out[5] = 1;  // one question
  PutName(out, name);
  Put16(out, type);
  // The unicast-response bit goes in the top bit of the class, above IN.
  Put16(out, static_cast<std::uint16_t>(kClassIN | (unicastResponse ? 0x8000 : 0)));
  return out;
}

// Splits at every dot with no escapes. "a..b" gives an empty middle label, a trailing dot as in
// "local." is dropped, and an empty string gives no labels.
Name Labels(std::string_view dotted) {
  Name out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    out.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// Space, quotes, parentheses, dot, semicolon, at sign and backslash are escaped, so a dot inside a
// label stays distinct from the dot between labels.
std::string PresentationLabel(std::string_view label) { return Escaped(label, " \"'().;@\\"); }

// An empty name gives an empty string.
std::string Presentation(const Name& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i) out += '.';
    out += PresentationLabel(name[i]);
  }
  return out;
}

// Only the quote and the backslash are escaped, as the string is shown inside quotes.
std::string PresentationTxt(std::string_view s) { return Escaped(s, "\"\\"); }

}  // namespace qv::printer::dns
