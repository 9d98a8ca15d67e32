// scale-sim: plays a weighing scale on a pseudo-terminal or a loopback TCP
// port, for tests, demonstrations and setting up a station without a scale.
//
//   scale-sim (--pty | --tcp PORT [--bind ADDR]) [options]
//
// Its options and profiles: kHelp below (scale-sim --help shows it).
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelp = R"HELP(usage: scale-sim (--pty | --tcp PORT [--bind ADDR]) [options]

Prints "pty PATH" or "tcp ADDR PORT" on its first line once ready.

Options:
  --profile NAME    output format (default csv):
      csv       continuous lines "ST,GS,+001234kg\r\n" (ST stable / US moving,
                GS gross / NT net, signed six-digit weight, unit)
      standard  LF, status, range, gross/net mark (G/N), motion mark (M or
                blank), ten-character weight, unit "kg", CR
      demand    answers each demand with STX, six-character weight, CR, or
                with STX "?D" CR while the load moves
    Vendor protocols (docs/scale-protocols.md); these recognise their own
    commands, answer each weight command with the next reading and every
    other command from the current reading (the one last sent, or the
    first before anything was sent):
      mt-sics   (demand) commands end CR LF, CR or LF; replies end CR LF.
                SI: "S S <w> kg" stable, "S D <w> kg" moving, "S +" over,
                <w> as written, right-aligned in ten characters. S: as SI
                but "S I" while moving. SIR: the SI answer of successive
                readings every --interval ms until "@" (answered
                'I4 A "0123456789"'). Z / ZI: "A" done, "I" moving, "+"
                refused. T: "T S <w> kg", "T I", "T +". TAC: "TAC A",
                "TAC I". Anything else: "ES".
      toledo-8217  (demand) one-letter commands, CR and LF ignored. W: STX,
                weight with its point zero-padded to six characters, "N"
                when net, CR; STX "?" status CR when moving, over or
                negative. Z, T, C, S and any other letter: STX "?" status
                CR. Status 0x60 | motion 1 | over 2 | under zero 4 |
                outside zero range 8 (a refused Z or T) | centre of zero
                0x10 (a Z done).
      toledo-continuous  (stream) STX, status A, B, C, six weight digits
                (no point, no sign), six tare digits "000000", CR, and a
                checksum byte with --checksum. A = 0x28 | decimals + 2;
                B = 0x30 | net 1 | negative 2 | over 4 | motion 8; C = 0x20.
                Input is ignored.
      nci       (demand) commands are a letter and CR, LF ignored. W: LF,
                six-character weight with point, "KG", CR LF, "S", status
                bytes, CR, ETX; while moving, over or negative only LF "S"
                status CR ETX. S: LF "S" status CR ETX. Z: the same, the
                at-zero bit set when done. Anything else: LF "?" CR ETX.
                Status byte 1 = 0x30 | motion 1 | at zero 2; byte 2 =
                0x30 | negative 1 | over 2 | 0x40 when net, then byte 3 =
                0x34.
      cas       (stream) lines "ST,GS,+0012.34kg\r\n": ST stable / US moving /
                OL over ("OL,GS,+       kg"), GS gross / NT net, sign and
                seven characters with the point, zero-padded. Input is ignored.
  --weights LIST    readings in order, e.g. "1000,M1010,N1020" (default
                    "1234"). Prefixes, in any order: M motion, N net, O over
                    capacity (no weight shown), R a zero or tare asked for
                    while this reading is current is refused as out of
                    range. The vendor protocols take a sign and a decimal
                    point as written ("N-1.500"); the first three profiles
                    use the whole part.
  --packets LIST    raw packets instead, separated by '|', with the escapes
                    \r \n \t \\ \| and \xHH (sent as they are, in place of
                    the weight answers)
  --mode stream|demand  send every --interval ms, or answer demands
                    (default: as marked for each profile above; csv and
                    standard stream). In demand mode the first three
                    profiles, cas and toledo-continuous answer each --demand
                    text; the others their own commands in either mode
  --demand TEXT     the demand text (default "W"; escapes as above)
  --checksum        toledo-continuous: end every packet with the checksum
                    byte, (-(sum of the bytes STX..CR, each & 0x7F)) & 0x7F
  --interval MS     time between streamed packets (default 50)
  --then hold|repeat|silent|close  after the list: repeat the last packet
                    (default), start over, send nothing, or close the line
  --silent          send nothing at all
  --timestamps FILE append "index monotonic-ns" for every packet sent
  --record FILE     append every byte received from the other side
  --lifetime S      exit after S seconds (default 600); 0: run until stopped
                    (Ctrl-C, or a TERM signal)
  --help            show this text

Zero and tare: mt-sics acknowledges zero (Z), tare (T) and clearing the tare
(TAC); toledo-8217 zero (Z) and tare (T); nci zero (Z) only. A reading with
the R prefix makes them refuse. The other profiles take no commands: for
those the host answers that the scale has no command to zero or tare.

On a pseudo-terminal the script starts when a program opens the port, and
afresh whenever another one does (stale bytes are dropped then); over TCP
every connection plays it from the start.
)HELP";

// Whether `fd` has something to read within `ms` milliseconds.
bool Readable(int fd, int ms) {
  // The context is created once and never freed, so every call waits against the same background
  // context; only the deadline of `ms` milliseconds limits the wait. A wait that fails counts as
  // nothing to read.
  static const qv::Context* forever = new qv::Context(qv::Context::Background());
  auto r = qv::WaitFd(fd, qv::Want::kRead, qv::After(std::chrono::milliseconds(ms)), *forever);
  return r.ok() && r.value;
}

// Maps one hexadecimal character, either case, to its value 0 to 15; any other character gives -1,
// which Unescape takes as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What SendNext does once every reading or packet of the script has been sent; main turns an
// unknown --then word into kHold.
enum class Then { kHold, kRepeat, kSilent, kClose };

// Holds the parsed command line; main fills it, and every Player reads it by reference for the
// whole run.
struct Options {
  bool pty = false;
  // Stays -1 unless --tcp is given; main requires exactly one of `pty` and a port of zero or more.
  int tcp_port = -1;
  std::string bind = "127.0.0.1";
  std::string profile = "csv";
  std::string weights = "1234";
  std::string packets;
  // Left empty, the Player constructor falls back to the profile's own mode.
  std::string mode;
  std::string demand = "W";
  bool checksum = false;
  int interval_ms = 50;
  Then then = Then::kHold;
  bool silent = false;
  std::string timestamps;
  std::string record;
  // Zero means no limit; main rejects negative values.
  int lifetime_s = 600;
};

// Every usage or data error ends the process here with exit status 2.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "scale-sim: %s\n", why.c_str());
  std::exit(2);
}

// Turns the escapes of --packets and --demand into bytes. A backslash that ends the string is kept
// as it is, and any other escaped character stands for itself, so "\\" gives one backslash and
// "\|" gives "|".
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    // Skips past the backslash, so `i` now indexes the escaped character.
    const char c = s[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // Both digits must exist: for "\x4f", hi is 4 and lo is 15, giving byte 4*16+15 = 79, and
        // `i` moves past both digits.
        const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
        const int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
        if (lo < 0) Die("bad escape in " + s + ": \\x takes two hexadecimal digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// Splits on `sep` but copies each backslash pair whole, so an escaped "\|" does not split and
// stays for Unescape to resolve. An empty string gives one empty part, and "a||b" gives three, the
// middle one empty.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur += s[i];
      cur += s[++i];
    } else if (s[i] == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  // The text after the last separator is always a part, even when empty.
  parts.push_back(cur);
  return parts;
}

// Right-aligns with spaces; a string already as wide or wider comes back whole, never cut.
std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Builds one packet for the three profiles that have no Protocol entry; BuildScript calls it once
// per reading, before anything is sent.
std::string Format(const std::string& profile, long long weight, bool motion, bool net) {
  if (profile == "csv") {
    char digits[32];
    // The sign is written apart, so the digits use the magnitude: -42 gives "ST,GS,-000042kg\r\n".
    std::snprintf(digits, sizeof digits, "%06lld", weight < 0 ? -weight : weight);
    std::string line = motion ? "US," : "ST,";
    line.append(net ? "NT," : "GS,");
    line.append(weight < 0 ? "-" : "+");
    line.append(digits);
    line.append("kg\r\n");
    return line;
  }
  if (profile == "standard") {
    // std::to_string carries the sign, so -42 is padded to ten characters with the minus in place.
    std::string frame = "\n 1";
    frame.append(net ? "N" : "G");
    frame.append(motion ? "M" : " ");
    frame.append(Pad(std::to_string(weight), 10));
    frame.append("kg\r");
    return frame;
  }
  if (profile == "demand") {
    // A moving reading gets the fixed "?D" answer in place of a weight.
    if (motion) return "\x02?D\r";
    std::string reply(1, '\x02');
    reply.append(Pad(std::to_string(weight), 6));
    reply.push_back('\r');
    return reply;
  }
  // Also ends the function for the compiler, since Die never returns.
  Die("unknown profile " + profile);
}

// One reading of --weights.
struct Item {
  std::string number = "0";  // sign, digits and point as written: "-1.500"
  bool motion = false;
  bool net = false;
  bool over = false;    // over capacity
  bool refuse = false;  // a zero or tare is out of range

  // Strips one leading sign; ParseItem guarantees `number` holds at least one digit, so indexing
  // [0] is in range.
  std::string Unsigned() const {
    return number[0] == '+' || number[0] == '-' ? number.substr(1) : number;
  }
  std::string Digits() const {
    std::string d = Unsigned();
    std::erase(d, '.');
    return d;
  }
  // Counts the characters after the point: "-1.500" gives 3, "12" gives 0.
  int Decimals() const {
    const auto point = number.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(number.size() - point - 1);
  }
  // True when every digit is '0', so "-0.00" counts as zero and, by Negative below, not as
  // negative.
  bool Zero() const { return Digits().find_first_not_of('0') == std::string::npos; }
  bool Negative() const { return number[0] == '-' && !Zero(); }
};

// Reads leading M, N, O and R flags in any order, repeats allowed, then requires an optional sign,
// one or more digits, and optionally a point followed by one or more digits. "MN-1.5" gives
// motion, net and number "-1.5"; "1.", ".5" and a flags-only "M" all end in Die.
Item ParseItem(const std::string& text) {
  Item it;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == 'M') it.motion = true;
    else if (text[i] == 'N') it.net = true;
    else if (text[i] == 'O') it.over = true;
    else if (text[i] == 'R') it.refuse = true;
    else break;
  }
  it.number = text.substr(i);
  // [+-]digits[.digits]
  std::size_t j = it.number.empty() || (it.number[0] != '+' && it.number[0] != '-') ? 0 : 1;
  const auto digits = [&] {
    const std::size_t from = j;
    while (j < it.number.size() && it.number[j] >= '0' && it.number[j] <= '9') ++j;
    return j > from;
  };
  // `digits` advances `j` over a run of digits and reports whether it found at least one.
  bool ok = digits();
  if (ok && j < it.number.size() && it.number[j] == '.') {
    ++j;
    ok = digits();
  }
  // Anything left after the number, such as a second point, fails the whole reading.
  if (!ok || j != it.number.size()) Die("bad weight \"" + text + "\" in --weights");
  return it;
}

// Left-pads with zeros, so "1.5" at width 6 gives "0001.5"; too wide a value ends the program, and
// BuildScript relies on this to reject such readings at startup.
std::string ZeroPad(const std::string& s, std::size_t width) {
  if (s.size() > width) Die("weight " + s + " is wider than " + std::to_string(width));
  return std::string(width - s.size(), '0') + s;
}

// Sets bit `bit` when `on`: Bit(true, 3) is 8.
int Bit(bool on, int bit) { return on ? 1 << bit : 0; }

// The vendor protocols. A command is a whole line, or one letter, as the
// protocol frames them.
enum class Framing {
  kNone,    // takes no commands
  kLine,    // ends at CR or LF (a CR LF pair counts once)
  kCrLine,  // ends at CR; LF is ignored
  kLetter,  // one byte; CR and LF are ignored
};

enum class Act {
  kReply,   // answers from the current reading
  kWeigh,   // answers from the next reading, which becomes current
  kRepeat,  // sends the weight answer of successive readings every --interval
  kStop,    // stops that, and answers
};

using Reply = std::string (*)(const Item&);

// `text` must equal the whole framed command. A null `reply` on a kWeigh entry means the
// protocol's weight answer, and kRepeat entries never use theirs.
struct Command {
  std::string_view text;
  Act act;
  Reply reply;
};

// The stream-only entries have no commands and a null `other`, which is safe only because Run
// calls Answer solely when framing is not kNone.
struct Protocol {
  std::string_view name;
  bool demand;       // answers demands unless --mode says otherwise
  Framing framing;
  Reply weight;      // the streamed packet, and the answer to a --demand text
  std::vector<Command> commands;
  Reply other;       // the answer to any other command
  bool checksummed;  // --checksum applies
};

// For example head "S S" and number "12.5" give "S S", a space, "12.5" right-aligned in ten
// characters, and " kg" CR LF.
std::string SicsWeight(std::string_view head, const Item& it) {
  return std::string(head) + " " + Pad(it.number, 10) + " kg\r\n";
}

// The status byte always has the 0x60 base, with the flag bits added below it.
std::string Toledo8217Status(int bits) { return std::string("\x02?") + static_cast<char>(0x60 | bits) + "\r"; }

// Motion is 1, over 2, and a negative reading 4; a zero reading with a minus sign does not set 4.
int Toledo8217Bits(const Item& it) {
  return Bit(it.motion, 0) | Bit(it.over, 1) | Bit(it.Negative(), 2);
}

// `motion` and `at_zero` are passed apart from the reading so the weight answer can clear motion
// and a Z answer can report its own outcome. A third status byte is added only for a net reading.
std::string NciStatus(const Item& it, bool motion, bool at_zero) {
  std::string s = "S";
  s += static_cast<char>(0x30 | Bit(motion, 0) | Bit(at_zero, 1));
  s += static_cast<char>(0x30 | Bit(it.Negative(), 0) | Bit(it.over, 1) | Bit(it.net, 6));
  if (it.net) s += static_cast<char>(0x30 | 0x04);
  return s;
}

// An NCI answer: line feed, text, carriage return, ETX.
std::string NciFrame(const std::string& text) {
  std::string s = "\n";
  s += text;
  s += "\r\x03";
  return s;
}

std::string NciStatusReply(const Item& it) { return NciFrame(NciStatus(it, it.motion, it.Zero())); }

// Built once, on first use, and never changed, so the Protocol pointers that Script and Player
// keep stay valid for the whole process.
const std::vector<Protocol>& Protocols() {
  static const std::vector<Protocol> all = {
      {"mt-sics", true, Framing::kLine,
       [](const Item& it) { return it.over ? std::string("S +\r\n") : SicsWeight(it.motion ? "S D" : "S S", it); },
       {
           {"SI", Act::kWeigh, nullptr},  // the weight answer
           {"S", Act::kWeigh, [](const Item& it) {
              // Over capacity is tested first, so an over reading that is also moving answers "S
              // +".
              return it.over ? std::string("S +\r\n") : it.motion ? std::string("S I\r\n") : SicsWeight("S S", it);
            }},
           {"SIR", Act::kRepeat, nullptr},
           {"@", Act::kStop, [](const Item&) { return std::string("I4 A \"0123456789\"\r\n"); }},
           {"Z", Act::kReply, [](const Item& it) {
              // Motion wins over a refusal: a reading marked both M and R answers "Z I".
              return std::string(it.motion ? "Z I" : it.refuse ? "Z +" : "Z A") + "\r\n";
            }},
           {"ZI", Act::kReply, [](const Item& it) {
              return std::string(it.motion ? "ZI I" : it.refuse ? "ZI +" : "ZI A") + "\r\n";
            }},
           {"T", Act::kReply, [](const Item& it) {
              return it.motion ? std::string("T I\r\n") : it.refuse ? std::string("T +\r\n") : SicsWeight("T S", it);
            }},
           {"TAC", Act::kReply, [](const Item& it) {
              return std::string(it.motion ? "TAC I" : "TAC A") + "\r\n";
            }},
       },
       [](const Item&) { return std::string("ES\r\n"); }, false},

      {"toledo-8217", true, Framing::kLetter,
       [](const Item& it) {
         // Any of these three conditions replaces the weight with a status answer.
         if (it.motion || it.over || it.Negative()) return Toledo8217Status(Toledo8217Bits(it));
         // The sign is dropped and the point kept: net "12.5" gives STX, "0012.5", "N", CR.
         return std::string("\x02") + ZeroPad(it.Unsigned(), 6) + (it.net ? "N" : "") + "\r";
       },
       {
           {"W", Act::kWeigh, nullptr},
           {"Z", Act::kReply, [](const Item& it) {
              // Centre of zero (0x10) is set only when the zero succeeds, that is, the reading
              // neither moves nor is marked R.
              return Toledo8217Status(Bit(it.motion, 0) | Bit(it.refuse, 3) | Bit(!it.motion && !it.refuse, 4));
            }},
           {"T", Act::kReply, [](const Item& it) {
              return Toledo8217Status(Bit(it.motion, 0) | Bit(it.refuse, 3));
            }},
           {"C", Act::kReply, [](const Item& it) { return Toledo8217Status(Bit(it.motion, 0)); }},
       },
       [](const Item& it) { return Toledo8217Status(Toledo8217Bits(it)); }, false},  // S as well

      {"toledo-continuous", false, Framing::kNone,
       [](const Item& it) {
         // The decimal count is added to 2 in the low bits of status A, so five decimals, giving
         // 7, is the most those three bits hold.
         if (it.Decimals() > 5) Die("weight " + it.number + " has more than five decimals");
         std::string p = "\x02";
         p += static_cast<char>(0x20 | 0x08 | (it.Decimals() + 2));
         // Bit 4 is always set, so status B has a 0x30 base.
         p += static_cast<char>(0x20 | Bit(it.net, 0) | Bit(it.Negative(), 1) | Bit(it.over, 2) |
                                Bit(it.motion, 3) | Bit(true, 4));
         p += static_cast<char>(0x20);
         // The point is dropped: "12.34" is sent as "001234".
         return p + ZeroPad(it.Digits(), 6) + "000000\r";
       },
       {}, nullptr, true},

      {"nci", true, Framing::kCrLine,
       [](const Item& it) {
         if (it.motion || it.over || it.Negative()) return NciStatusReply(it);
         // A good weight always reports no motion in its status; the at-zero bit follows the
         // reading.
         return NciFrame(ZeroPad(it.Unsigned(), 6) + "KG\r\n" + NciStatus(it, false, it.Zero()));
       },
       {
           {"W", Act::kWeigh, nullptr},
           {"S", Act::kReply, NciStatusReply},
           {"Z", Act::kReply, [](const Item& it) {
              return NciFrame(NciStatus(it, it.motion, !it.motion && !it.refuse));
            }},
       },
       [](const Item&) { return std::string("\n?\r\x03"); }, false},

      {"cas", false, Framing::kNone,
       [](const Item& it) {
         std::string line = it.over ? "OL," : it.motion ? "US," : "ST,";
         line += it.net ? "NT," : "GS,";
         // The minus sign follows the text as written, so "-0" is sent with '-', unlike the
         // Negative() test used elsewhere.
         line += it.number[0] == '-' ? '-' : '+';
         line += it.over ? std::string(7, ' ') : ZeroPad(it.Unsigned(), 7);
         return line + "kg\r\n";
       },
       {}, nullptr, false},
  };
  return all;
}

// Returns null for csv, standard, demand and any unknown name; BuildScript then treats the profile
// as one that Format handles.
const Protocol* FindProtocol(std::string_view name) {
  for (const auto& p : Protocols()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// What a line plays: packets (raw, or made up front for the first three
// profiles), or readings that a vendor protocol formats as it answers.
struct Script {
  // Null unless the profile names a vendor protocol.
  const Protocol* protocol = nullptr;
  std::vector<std::string> packets;
  std::vector<Item> items;
};

// Checks --checksum before --silent, so a misplaced --checksum fails even with --silent. With
// --packets and a vendor protocol, both lists are filled: raw packets are what gets sent, while
// the readings still give validation and a Protocol.
Script BuildScript(const Options& o) {
  Script script;
  script.protocol = FindProtocol(o.profile);
  if (o.checksum && !(script.protocol && script.protocol->checksummed)) {
    Die("--checksum is for the toledo-continuous profile");
  }
  // An empty script: SendNext then sends nothing, and closes the line only under --then close.
  if (o.silent) return script;
  if (!o.packets.empty()) {
    for (const auto& p : Split(o.packets, '|')) script.packets.push_back(Unescape(p));
  }
  if (script.protocol) {
    for (const auto& text : Split(o.weights, ',')) {
      script.items.push_back(ParseItem(text));
      // The answer is thrown away; formatting it only forces Die for a reading too wide or with
      // too many decimals, before any line is opened.
      script.protocol->weight(script.items.back());  // a reading that does not fit fails now
    }
  } else if (o.packets.empty()) {
    for (const auto& text : Split(o.weights, ',')) {
      const Item it = ParseItem(text);
      // std::stoll stops at the point, so "1.5" becomes 1 and "-1.5" becomes -1.
      script.packets.push_back(Format(o.profile, std::stoll(it.number), it.motion, it.net));
    }
  }
  return script;
}

// Plays the script on one line. `restarted` tells when a new program has
// opened the line, which starts the script again.
class Player {
 public:
  // Demand mode comes from --mode when given; otherwise the "demand" profile and vendor protocols
  // marked as demand use it. For example cas without --mode streams, and mt-sics answers.
  Player(const Options& o, const Script& script)
      : o_(o),
        script_(script),
        protocol_(script.protocol),
        demand_mode_(o.mode == "demand" ||
                     (o.mode.empty() && (o.profile == "demand" || (protocol_ && protocol_->demand)))) {}

  // Starts the script from the first reading, forgets any SIR stream and any half-received
  // command, and makes the next streamed packet due at once.
  void Restart() {
    next_ = 0;
    current_ = 0;
    repeating_ = false;
    received_.clear();
    next_send_ = Clock::now();
  }

  // Returns false once the line is to be closed.
  // With `wait_for_open`, nothing is sent before the first program opens the line.
  template <class Restarted>
  bool Run(int fd, Restarted restarted, Clock::time_point end, bool wait_for_open) {
    Restart();
    bool open = !wait_for_open;
    while (Clock::now() < end) {
      if (restarted()) {
        Restart();
        open = true;
      }
      // Streaming happens in stream mode, or in demand mode while an SIR stream is on; before the
      // first open on a pseudo-terminal nothing is sent.
      if (open && (!demand_mode_ || repeating_)) {
        const auto now = Clock::now();
        if (now >= next_send_) {
          if (!SendNext(fd, nullptr)) return false;
          // The next packet is timed from this send, so with the default 50 ms packets go out
          // roughly every 50 ms plus the loop's wait.
          next_send_ = now + std::chrono::milliseconds(o_.interval_ms);
        }
      }
      // The short wait keeps the loop checking the send time and the deadline every 2 ms or so,
      // while idle.
      if (!Readable(fd, 2)) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // Returning true leaves the line open: for a pseudo-terminal, RunPty then returns and the
      // program ends.
      if (n == 0) return true;  // the peer went away
      if (n < 0) {
        // These errors are taken as passing, and the loop goes on; any other read error ends Run
        // as if the peer had gone.
        if (errno == EAGAIN || errno == EINTR || errno == EIO) continue;
        return true;
      }
      // A program that has just opened the line configures it before it
      // writes: what was read belongs to its session.
      if (restarted()) {
        Restart();
        open = true;
      }
      if (!o_.record.empty()) {
        // The file is opened and closed for each chunk read, so its contents are complete at any
        // moment the program is stopped.
        if (FILE* f = std::fopen(o_.record.c_str(), "ab")) {
          std::fwrite(buf, 1, static_cast<std::size_t>(n), f);
          std::fclose(f);
        }
      }
      if (protocol_ && protocol_->framing != Framing::kNone) {
        received_.append(buf, static_cast<std::size_t>(n));
        if (!Answer(fd)) return false;
      } else if (demand_mode_) {
        received_.append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        // Any bytes before the match are dropped with it, so "xWW" with demand "W" sends two
        // packets; an empty demand text never matches.
        while (!o_.demand.empty() && (at = received_.find(o_.demand)) != std::string::npos) {
          received_.erase(0, at + o_.demand.size());
          if (!SendNext(fd, nullptr)) return false;
        }
      }
    }
    return true;
  }

 private:
  // Takes the next complete command out of what was received.
  bool NextCommand(std::string& command) {
    // Leaves an incomplete command in `received_` for the next read to finish.
    switch (protocol_->framing) {
      case Framing::kNone:
        return false;
      // Each letter other than CR and LF is one command, so "W\r\nZ" gives "W" and then "Z".
      case Framing::kLetter:
        while (!received_.empty()) {
          const char c = received_[0];
          received_.erase(0, 1);
          if (c != '\r' && c != '\n') {
            command.assign(1, c);
            return true;
          }
        }
        return false;
      case Framing::kLine:
        for (;;) {
          const auto at = received_.find_first_of("\r\n");
          if (at == std::string::npos) return false;
          command = received_.substr(0, at);
          received_.erase(0, at + 1);
          // The empty command between CR and LF, or a blank line, is skipped, which is why a CR LF
          // pair counts once.
          if (!command.empty()) return true;
        }
      // Every LF in the buffer is removed, even inside a command, and an empty command (a lone CR)
      // is returned, which the protocol then answers as an unknown command.
      case Framing::kCrLine: {
        std::erase(received_, '\n');
        const auto at = received_.find('\r');
        if (at == std::string::npos) return false;
        command = received_.substr(0, at);
        received_.erase(0, at + 1);
        return true;
      }
    }
    return false;
  }

  // Answers every complete command received; false once the line is to be closed.
  bool Answer(int fd) {
    // Called after each read; `received_` keeps whatever part of a command is still missing.
    std::string text;
    while (NextCommand(text)) {
      const Command* command = nullptr;
      // The last entry with equal text wins, and the texts in each table differ from one another.
      for (const auto& c : protocol_->commands) {
        if (c.text == text) command = &c;
      }
      // An unrecognised command is answered from the current reading, not the next.
      if (command == nullptr) {
        if (!o_.silent) Send(fd, protocol_->other(Current()));
        continue;
      }
      switch (command->act) {
        case Act::kWeigh:
          if (!SendNext(fd, command->reply)) return false;
          break;
        case Act::kReply:
          if (!o_.silent) Send(fd, command->reply(Current()));
          break;
        case Act::kRepeat:
          // Turns on streaming in Run; the next packet is due at once, and each streamed one is
          // the protocol's weight answer of the next reading.
          repeating_ = true;
          next_send_ = Clock::now();
          break;
        case Act::kStop:
          repeating_ = false;
          if (!o_.silent) Send(fd, command->reply(Current()));
          break;
      }
    }
    return true;
  }

  // The reading that answers commands other than weighing.
  const Item& Current() const {
    static const Item nothing;
    // With raw packets, or no readings, commands are answered from a default reading: number "0",
    // no flags.
    if (!script_.packets.empty() || script_.items.empty()) return nothing;
    return script_.items[current_];
  }

  // Sends the next packet of the script, as `reply` formats the reading
  // (the protocol's weight answer when null); false when the line is to be
  // closed.
  bool SendNext(int fd, Reply reply) {
    // Raw packets are used whenever --packets was given, with or without a protocol; the csv,
    // standard and demand profiles always send their prebuilt packets.
    const bool raw = !script_.packets.empty() || !protocol_;
    const std::size_t count = raw ? script_.packets.size() : script_.items.size();
    // An empty script, as with --silent, sends nothing; under --then close the first send closes
    // the line.
    if (count == 0) return o_.then != Then::kClose;
    if (next_ < count) {
      current_ = next_++;
    } else {
      switch (o_.then) {
        case Then::kHold: current_ = count - 1; break;
        // Starts over: the first reading is sent now, and `next_` = 1 lets the second follow, so
        // three readings play 0, 1, 2, 0, 1, 2.
        case Then::kRepeat: next_ = 1; current_ = 0; break;
        case Then::kSilent: return true;
        case Then::kClose: return false;
      }
    }
    if (raw) {
      Send(fd, script_.packets[current_]);
      return true;
    }
    std::string packet = (reply ? reply : protocol_->weight)(script_.items[current_]);
    // BuildScript allows this only for toledo-continuous. If the seven-bit bytes sum to 300, the
    // checksum is -300 & 0x7F = 84, and 300 + 84 = 384 is a multiple of 128.
    if (o_.checksum) {
      int sum = 0;
      for (const char c : packet) sum += c & 0x7F;
      packet += static_cast<char>(-sum & 0x7F);
    }
    Send(fd, packet);
    return true;
  }

  // Each packet gets one timestamp line, numbered by `sent_`, before it is written.
  void Send(int fd, const std::string& packet) {
    if (!o_.timestamps.empty()) {
      if (FILE* f = std::fopen(o_.timestamps.c_str(), "a")) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            Clock::now().time_since_epoch()).count();
        std::fprintf(f, "%zu %lld\n", sent_++, static_cast<long long>(ns));
        std::fclose(f);
      }
    }
    std::string_view rest = packet;
    while (!rest.empty()) {
      // Loops until the packet is written whole, retrying after EINTR.
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w > 0) {
        rest.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno == EAGAIN) {
        return;  // nobody is reading: the rest is lost, as on a real line
      } else if (w < 0 && errno != EINTR) {
        return;
      }
    }
  }

  // Both references must outlive the Player; for TCP the connection thread holds its own copies
  // for them to refer to.
  const Options& o_;
  const Script& script_;
  const Protocol* protocol_;
  bool demand_mode_;
  // Index of the next reading or packet to send; it reaches the script's length once all have been
  // sent.
  std::size_t next_ = 0;
  std::size_t current_ = 0;  // the reading last sent
  bool repeating_ = false;   // a command asked for a stream
  // Counts only the packets logged with --timestamps.
  std::size_t sent_ = 0;
  std::string received_;
  Clock::time_point next_send_;
};

// A marker in the terminal settings that every opener of the port replaces
// when it configures the line; seeing it gone means a new session.
constexpr cc_t kSentinel = 7;

void RunPty(const Options& o, const Script& script, Clock::time_point end) {
  // The master side is the simulator's end; the path printed below is the other end, for the
  // program under test.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) Die("no pseudo-terminal");
  const std::string path = ::ptsname(master);
  // Held open so the line stays up between the programs that use it.
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) Die("cannot open " + path);
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  // Raw mode with reads returning at once; VTIME carries the marker that restarted() checks, so an
  // opener that sets VTIME to the same value is not seen as new.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = kSentinel;
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // Flushed at once so that a parent reading the pipe sees the ready line before any traffic.
  std::printf("pty %s\n", path.c_str());
  std::fflush(stdout);

  // Fires once per new opener: after it restores the marker, the same settings read back as
  // unchanged.
  auto restarted = [&] {
    termios now{};
    if (::tcgetattr(slave, &now) != 0 || now.c_cc[VTIME] == kSentinel) return false;
    ::tcflush(slave, TCIFLUSH);  // drop what was sent before this opener came
    now.c_cc[VTIME] = kSentinel;
    ::tcsetattr(slave, TCSANOW, &now);
    return true;
  };
  // Run is told to wait for an opener, so nothing is sent to an unopened line.
  Player player(o, script);
  if (!player.Run(master, restarted, end, true)) {
    ::close(master);  // the line goes down: the other side's reads fail
    while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void RunTcp(const Options& o, const Script& script, Clock::time_point end) {
  // Any colon in --bind is taken as an IPv6 address; the default binds the IPv4 loopback.
  const bool v6 = o.bind.find(':') != std::string::npos;
  const int ls = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(o.tcp_port));
    if (::inet_pton(AF_INET6, o.bind.c_str(), &a->sin6_addr) != 1) Die("bad address " + o.bind);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(o.tcp_port));
    if (::inet_pton(AF_INET, o.bind.c_str(), &a->sin_addr) != 1) Die("bad address " + o.bind);
    len = sizeof *a;
  }
  if (::bind(ls, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(ls, 16) != 0) {
    Die(std::string("cannot listen: ") + std::strerror(errno));
  }
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&ss), &len);
  // Reads back the bound port, so --tcp 0 reports the port the system chose.
  const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::printf("tcp %s %d\n", o.bind.c_str(), port);
  std::fflush(stdout);
  // Accepts connections until the lifetime ends, polling every 100 ms so the deadline is noticed.
  while (Clock::now() < end) {
    if (!Readable(ls, 100)) continue;
    const int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread keeps its own copies: it may outlive this function.
    std::thread([o, script, c, end] {
      // Each connection plays the script from its start and is never restarted; the thread ends at
      // the same deadline, or when the process exits.
      Player player(o, script);
      player.Run(c, [] { return false; }, end, false);
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a connection the peer has closed fails with an error, which
  // Send absorbs, and does not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--pty") o.pty = true;
    else if (a == "--tcp") o.tcp_port = std::stoi(next());
    else if (a == "--bind") o.bind = next();
    else if (a == "--profile") o.profile = next();
    else if (a == "--weights") o.weights = next();
    else if (a == "--packets") o.packets = next();
    else if (a == "--mode") o.mode = next();
    else if (a == "--demand") o.demand = Unescape(next());
    else if (a == "--checksum") o.checksum = true;
    else if (a == "--interval") o.interval_ms = std::stoi(next());
    else if (a == "--silent") o.silent = true;
    else if (a == "--timestamps") o.timestamps = next();
    else if (a == "--record") o.record = next();
    else if (a == "--lifetime") o.lifetime_s = std::stoi(next());
    else if (a == "--then") {
      const std::string t = next();
      // Any word other than these three falls back to hold.
      o.then = t == "repeat" ? Then::kRepeat : t == "silent" ? Then::kSilent
             : t == "close" ? Then::kClose : Then::kHold;
    } else {
      Die("unknown option " + a + " (scale-sim --help lists them)");
    }
  }
  // Fails when both are given and when neither is.
  if (o.pty == (o.tcp_port >= 0)) Die("give exactly one of --pty and --tcp PORT");
  const auto script = BuildScript(o);
  if (o.lifetime_s < 0) Die("--lifetime takes 0 (no limit) or a number of seconds");
  // With no limit the deadline is the clock's largest value, so every loop runs until a signal
  // stops the process.
  const auto end = o.lifetime_s == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(o.lifetime_s);
  if (o.pty) {
    RunPty(o, script, end);
  } else {
    RunTcp(o, script, end);
  }
  return 0;
}
