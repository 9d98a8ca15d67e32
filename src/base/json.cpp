#include "base/json.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <streambuf>
#include <vector>

#include "base/base64.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace qv::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// The pieces of a stream buffer as they arrive.
class StreamSource : public Source {
 public:
  explicit StreamSource(std::streambuf* inner) : inner_(inner) {}
  std::size_t ReadSome(char* buf, std::size_t n) override {
    using traits = std::streambuf::traits_type;
    if (traits::eq_int_type(inner_->sgetc(), traits::eof())) return 0;
    const std::streamsize ready = std::max<std::streamsize>(inner_->in_avail(), 1);
    const std::streamsize got = inner_->sgetn(buf, std::min<std::streamsize>(ready, static_cast<std::streamsize>(n)));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  std::streambuf* inner_;
};

// Takes long string literals out of the text on their way to the parser. The
// parser keeps every character of a token twice while it reads it (once for
// its messages, once for the value), which for a document in base64 inside a
// request means several copies of megabytes. A literal of printable ASCII
// without escapes whose text is the string's value reaches the parser as ""
// and its text is kept here once, for the value builder to take in its place.
// Every other literal, and everything outside literals, passes unchanged; the
// parser's positions are mapped back for its messages. It also counts the
// characters the parser takes, so that a failure caused by the end of input
// can be told from a syntax error.
//
// A held literal that the reader is told to keep as bytes (a document in
// base64, which a later step decodes anyway) is decoded as it arrives, while
// it stays strict base64, and only its bytes are kept. The moment it stops
// being that, its text is restored (the bytes of whole groups of four
// characters encode back to exactly those characters) and it is held as text.
class HoldingBuf {
 public:
  // Literals at least this long are held.
  static constexpr std::size_t kHoldFrom = 64 * 1024;
  static constexpr std::size_t kLargestReserve = std::size_t{64} << 20;
  // The most input read at once. A literal reaches kHoldFrom only in a later
  // piece than the one that began it, by when the parser has taken all the
  // earlier pieces gave it, the literal's opening quote included.
  static constexpr std::size_t kPiece = 4096;
  static_assert(kHoldFrom > kPiece, "a literal is held only once the parser is inside it");
  static_assert(kHoldFrom % 4 == 0, "decoding starts on a whole group");

  // A held literal: its text, or the bytes that text stands for.
  struct Held {
    std::string text;
    std::vector<std::uint8_t> bytes;
    bool decoded = false;
  };

  // `size_hint`: the most bytes the input can hold (0 when unknown), so that
  // a held literal is allocated once.
  HoldingBuf(Source& inner, std::size_t size_hint)
      : inner_(inner), size_hint_(size_hint), reserve_left_(std::min(size_hint, kLargestReserve)) {}

  // Asked, once a literal is long enough to be held, whether to keep it as
  // bytes. The parser is then inside that literal, past its opening quote.
  void KeepAsBytesWhen(std::function<bool()> ask) { ask_ = std::move(ask); }

  // The literal with this index (counting every literal, keys included,
  // from 0), when it was held; taken out.
  std::optional<Held> Take(std::size_t index) {
    auto it = held_.find(index);
    if (it == held_.end()) return std::nullopt;
    Held out = std::move(it->second);
    held_.erase(it);
    return out;
  }

  // The position in the original text of a parser position (characters read).
  std::size_t Original(std::size_t pos) const {
    for (const auto& h : log_) {
      if (h.end <= pos) pos += h.length;
    }
    return pos;
  }

  // The parser's message shows the characters it read since its last token
  // began ("last read: '...'"). When those begin at a held literal, its text
  // goes back in: enough of it for a message cut to `limit` bytes, which
  // then names the whole length. `pos` is the parser's position.
  std::string Restore(const std::string& reason, std::size_t pos, std::size_t limit) const {
    static const std::string kSeen = "last read: '\"\"";
    const auto at = reason.find(kSeen);
    if (at == std::string::npos) return CutText(reason, limit);
    const std::size_t after = at + kSeen.size();
    for (const auto& h : log_) {
      if (h.end > pos || pos - h.end > reason.size() - after) continue;
      const std::size_t rest = pos - h.end;
      if (reason.compare(after + rest, 1, "'") != 0) continue;
      std::string head = reason.substr(0, after - 1) + h.prefix;
      if (head.size() < limit) head += "\"" + reason.substr(after);
      return CutText(head, limit, reason.size() + h.length);
    }
    return CutText(reason, limit);
  }

  // The next character for the parser (as unsigned char), or -1 at the end
  // of input; waits for input when none is in hand.
  int Peek() {
    while (next_ == out_.size()) {
      if (!Fill()) return -1;
    }
    return static_cast<unsigned char>(out_[next_]);
  }
  // Gives the parser the character Peek showed.
  void Advance() {
    ++next_;
    ++taken_;
  }
  // Characters the parser has taken.
  std::size_t taken() const { return taken_; }

 private:
  // Where a held literal was, for the parser's messages.
  struct Placed {
    std::size_t end = 0;     // parser position just past its ""
    std::size_t length = 0;  // of its text
    std::string prefix;      // the first bytes of its text
  };
  static constexpr std::size_t kPrefix = 512;
  enum class State { kOutside, kInLiteral, kPassing };

  static bool Plain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '\\' && c != '"'; }

  // Decodes a whole group of four base64 characters onto bytes_.
  void PutGroup(const char* g) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 6 | static_cast<std::uint32_t>(base64::ValueOf(g[k]));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 16));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }

  // With literal_ just grown to kHoldFrom characters: when the parser's side
  // wants this literal as bytes and it is base64 so far, goes on decoding it.
  bool StartDecoding() {
    if (!ask_ || !ask_()) return false;
    if (!std::all_of(literal_.begin(), literal_.end(), [](char c) { return base64::ValueOf(c) >= 0 || c == '='; })) {
      return false;
    }
    bytes_ = std::vector<std::uint8_t>();
    bytes_.reserve((kHoldFrom + room_) / 4 * 3 + 3);
    group_.clear();
    length_ = 0;
    prefix_.clear();
    for (const char ch : literal_) {
      if (!Fits(ch)) {
        bytes_ = std::vector<std::uint8_t>();
        return false;
      }
      Accept(ch);
    }
    literal_ = std::string();
    decoding_ = true;
    return true;
  }

  // Whether a plain character can go on strict base64 text: a base64
  // character, or padding that completes the last group.
  bool Fits(char ch) const {
    const bool padded = group_.find('=') != std::string::npos;
    if (group_.size() == 4) return false;  // a padded group ends the text
    return padded ? ch == '=' : base64::ValueOf(ch) >= 0 || (ch == '=' && group_.size() >= 2);
  }

  void Accept(char ch) {
    ++length_;
    if (prefix_.size() < kPrefix) prefix_ += ch;
    group_ += ch;
    if (group_.size() == 4 && group_.back() != '=') {
      PutGroup(group_.data());
      group_.clear();
    }
  }

  // Back to text: literal_ holds the literal so far, as it came.
  void StopDecoding() {
    literal_ = base64::Encode(bytes_.data(), bytes_.size()) + group_;
    bytes_ = std::vector<std::uint8_t>();
    literal_.reserve(std::max(literal_.size(), kHoldFrom + room_));
    decoding_ = false;
  }

  // The last group at the closing quote: none, or two or three characters
  // padded to four whose unused bits are 0. Puts its bytes; false otherwise.
  bool EndGroup() {
    if (group_.empty()) return true;
    auto last = base64::Decode(group_);
    if (!last.ok()) return false;
    bytes_.insert(bytes_.end(), last.value.begin(), last.value.end());
    return true;
  }

  // One character of a literal being decoded.
  void StepDecoding(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      if (EndGroup()) {
        Emit("\"");
        log_.push_back({emitted_, length_, std::move(prefix_)});
        held_.emplace(index_, Held{{}, std::move(bytes_), true});
        bytes_ = std::vector<std::uint8_t>();
        prefix_ = std::string();
        group_.clear();
        decoding_ = false;
        ++index_;
        state_ = State::kOutside;
        return;
      }
      StopDecoding();
      return Step(ch);
    }
    if (!Plain(c) || !Fits(ch)) {
      StopDecoding();
      return Step(ch);
    }
    Accept(ch);
  }

  void Emit(std::string_view text) {
    out_ += text;
    emitted_ += text.size();
  }

  // Reads one piece of the input and turns it into text for the parser.
  bool Fill() {
    out_.erase(0, next_);
    next_ = 0;
    // Only what has arrived: a value that is complete is answered at once,
    // even when the writer announced more and keeps its end open.
    char buf[kPiece];
    const std::size_t n = inner_.ReadSome(buf, sizeof buf);
    if (n == 0) {
      // The input ends inside a literal: what was kept back goes on as it came.
      if (decoding_) StopDecoding();
      Emit(literal_);
      literal_.clear();
      state_ = State::kOutside;
      return !out_.empty();
    }
    for (std::size_t i = 0; i < n; ++i) {
      ++read_;
      Step(buf[i]);
    }
    return true;
  }

  void Step(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::kOutside:
        Emit(std::string_view(&ch, 1));
        if (c == '"') state_ = State::kInLiteral;
        return;
      case State::kInLiteral:
        if (decoding_) return StepDecoding(ch);
        // The literal's text is kept back until it ends or shows it is not
        // plain; from kHoldFrom bytes on it is held rather than passed.
        if (c == '"') {
          if (literal_.size() >= kHoldFrom) {
            Emit("\"");
            log_.push_back({emitted_, literal_.size(), literal_.substr(0, kPrefix)});
            held_.emplace(index_, Held{std::move(literal_), {}, false});
          } else {
            Emit(literal_);
            Emit("\"");
          }
          literal_ = std::string();
          ++index_;
          state_ = State::kOutside;
        } else if (!Plain(c)) {
          // Escapes and other bytes are the parser's to judge: the literal passes as it came.
          Emit(literal_);
          literal_ = std::string();
          state_ = State::kPassing;
          escaped_ = false;
          Step(ch);
        } else if (literal_.size() + 1 == kHoldFrom) {
          // The rest of the literal is within what the input has left. The
          // room set aside comes from one budget for the whole input, the
          // input's length but no more than a browser sends (64 MiB): a
          // length that only claims more is not taken at its word, and
          // many long literals do not each set aside the rest of the input.
          room_ = 0;
          if (size_hint_ > read_ && reserve_left_ > 0) {
            room_ = std::min(size_hint_ - read_, reserve_left_);
            reserve_left_ -= room_;
          }
          literal_ += ch;
          if (!StartDecoding()) literal_.reserve(kHoldFrom + room_);
        } else {
          literal_ += ch;
        }
        return;
      case State::kPassing:
        Emit(std::string_view(&ch, 1));
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          ++index_;
          state_ = State::kOutside;
        }
        return;
    }
  }

  Source& inner_;
  std::size_t size_hint_;
  std::size_t reserve_left_;  // of the room literals may set aside
  std::size_t read_ = 0;      // input bytes taken in hand so far
  std::size_t emitted_ = 0;  // bytes given to the parser
  std::string out_;          // text for the parser; next_ is the next to give
  std::size_t next_ = 0;
  std::size_t taken_ = 0;  // by the parser
  State state_ = State::kOutside;
  std::string literal_;  // the current literal's text, kept back or held
  bool escaped_ = false;
  std::size_t index_ = 0;  // of the current literal
  std::map<std::size_t, Held> held_;
  std::vector<Placed> log_;

  // Keeping a literal as bytes.
  std::function<bool()> ask_;
  std::size_t room_ = 0;  // set aside for the current held literal, in characters
  bool decoding_ = false;
  std::vector<std::uint8_t> bytes_;  // of its whole groups so far
  std::string group_;                // its characters since the last whole group
  std::size_t length_ = 0;           // of its text so far
  std::string prefix_;               // the first bytes of its text
};

// The parser's view of a HoldingBuf: an input iterator over the characters it
// gives, equal to the end one once the input has ended.
class HeldChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  HeldChars() = default;
  explicit HeldChars(HoldingBuf& held) : held_(&held) {}
  char operator*() const { return static_cast<char>(held_->Peek()); }
  HeldChars& operator++() {
    held_->Advance();
    return *this;
  }
  friend bool operator==(const HeldChars& a, const HeldChars& b) { return a.AtEnd() == b.AtEnd(); }

 private:
  bool AtEnd() const { return held_ == nullptr || held_->Peek() < 0; }
  HoldingBuf* held_ = nullptr;
};

// Builds the value as nlohmann's own reader does (a repeated key keeps its
// first place and takes the later value), with two differences: strings are
// moved into the value rather than copied, so a large text (a document in
// base64) is held once; and nesting deeper than kMaxDepth is refused, since
// no request of ours is that deep. It also tells the held-literal machinery
// which keys lead to the string being read.
constexpr std::size_t kMaxDepth = 10000;

class DepthLimitedSax {
 public:
  explicit DepthLimitedSax(Value& out, HoldingBuf* held = nullptr, KeptAsBytes keep = nullptr)
      : root_(out), held_(held), keep_(keep) {}
  bool too_deep() const { return too_deep_; }

  // Whether the string now being read is a value that `keep` chooses: one
  // whose key was read last, inside objects only.
  bool WantsBytes() const {
    if (!keep_ || !key_pending_) return false;
    std::vector<std::string> keys;
    for (const auto& k : keys_) {
      if (!k) return false;  // inside an array
      keys.push_back(*k);
    }
    return keep_(keys);
  }

  bool null() { return Put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Value(v)) != nullptr; }
  bool number_integer(Value::number_integer_t v) { return Put(Value(v)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Value(v)) != nullptr; }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return Put(Value(v)) != nullptr; }
  bool string(Value::string_t& v) {
    if (auto bytes = Fetch(v)) return Put(Value::binary(std::move(*bytes))) != nullptr;
    return Put(Value(std::move(v))) != nullptr;
  }
  bool binary(Value::binary_t& v) { return Put(Value::binary(std::move(v))) != nullptr; }
  bool key(Value::string_t& k) {
    if (auto bytes = Fetch(k)) k = base64::Encode(bytes->data(), bytes->size());  // not asked for
    // A key longer than any member key can match none; it is not kept.
    keys_.back() = k.size() <= kLongestKey ? k : std::string();
    key_pending_ = true;
    auto& members = stack_.back()->get_ref<Value::object_t&>();
    if (members.size() == members.capacity() && members.find(k) == members.end()) Grow(members);
    slot_ = &members[std::move(k)];
    return true;
  }
  bool start_object(std::size_t) {
    if (!Deeper() || !Open(Value::object())) return false;
    keys_.emplace_back(std::string());
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    if (!Deeper() || !Open(Value::array())) return false;
    keys_.emplace_back(std::nullopt);
    return true;
  }
  bool end_array() { return Close(); }
  // Templated so that the reader's exception keeps its type when thrown.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Makes room for more members by moving the values over. The members'
  // own growth would copy them (their keys are const, so moving a member
  // may throw and the vector copies instead), and a value can be a
  // document of megabytes.
  static void Grow(Value::object_t& members) {
    Value::object_t bigger;
    bigger.reserve(members.capacity() * 2 + 4);
    for (auto& m : members) bigger.emplace_back(m.first, std::move(m.second));
    members.swap(bigger);
  }

  // The text of a held literal in place of the "" the parser saw, or its
  // bytes when it was kept as bytes.
  std::optional<std::vector<std::uint8_t>> Fetch(Value::string_t& s) {
    const std::size_t index = strings_++;
    if (!held_) return std::nullopt;
    auto held = held_->Take(index);
    if (!held) return std::nullopt;
    if (held->decoded) return std::move(held->bytes);
    s = std::move(held->text);
    return std::nullopt;
  }

  // Places a value where the next one goes: the root, the end of the open
  // array, or the slot of the key just read. Returns where it went.
  Value* Put(Value&& v) {
    key_pending_ = false;
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool Open(Value&& container) {
    stack_.push_back(Put(std::move(container)));
    return true;
  }
  bool Close() {
    --depth_;
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool Deeper() {
    too_deep_ = ++depth_ > kMaxDepth;
    return !too_deep_;
  }
  // Member keys are short: a longer key (a Kelvin sign is three bytes for
  // one letter) matches none.
  static constexpr std::size_t kLongestKey = 256;

  Value& root_;
  HoldingBuf* held_;
  KeptAsBytes keep_;
  std::vector<std::optional<std::string>> keys_;  // per open container: the key just read; none in an array
  bool key_pending_ = false;                      // a key was read and its value not yet
  std::size_t strings_ = 0;  // literals read so far, keys included
  std::vector<Value*> stack_;  // the open containers, innermost last
  Value* slot_ = nullptr;      // where the value of the key just read goes
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// nlohmann's messages look like "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while parsing value - invalid literal; ...".
// We keep the reason only, or name the premature end the way callers expect.
constexpr std::size_t kMaxReason = 200;
// The parser counts the end of input as one more character read, so an error
// found past the last character was caused by the input ending early.
Error FromParseError(const nlohmann::json::parse_error& e, std::size_t length,
                     std::string_view at_end, const HoldingBuf* held = nullptr) {
  const std::string what = e.what();
  if (e.byte > length || what.find("empty input") != std::string::npos) {
    return Error::New(std::string(at_end));
  }
  std::string reason = what;
  if (auto dash = what.find(" - "); dash != std::string::npos) {
    reason = what.substr(dash + 3);
  } else if (auto colon = what.rfind(": "); colon != std::string::npos) {
    reason = what.substr(colon + 2);
  }
  // The reason ends with the offending token, which can be as long as the input.
  if (held) {
    return Error::New("invalid JSON at byte " + std::to_string(held->Original(e.byte)) + ": " +
                      held->Restore(reason, e.byte, kMaxReason));
  }
  return Error::New("invalid JSON at byte " + std::to_string(e.byte) + ": " + CutText(reason, kMaxReason));
}

// The reader would skip a UTF-8 byte-order mark; it is not JSON, so it is refused.
bool StartsWithBom(int first_byte) { return first_byte == 0xEF; }
Error BomError() { return Error::New("invalid JSON at byte 1: byte-order mark is not JSON"); }
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const auto r = utf8::Decode(s);
    if (r.cp == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

void Writer::Newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::Before() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_ > 0) Newline(counts_.size());
}

void Writer::Key(std::string_view k) {
  Before();
  AppendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Before();
  AppendQuoted(out_, s);
}

void Writer::Open(char c) {
  Before();
  out_ += c;
  counts_.push_back(0);
}

void Writer::Close(char c) {
  const int n = counts_.back();
  counts_.pop_back();
  if (indent_ > 0 && n > 0) Newline(counts_.size());
  out_ += c;
}

std::string EncodeBase64(const Bytes& b) { return base64::Encode(b.data.data(), b.data.size()); }

std::string BinaryText(const Value& v) {
  const auto& b = v.get_binary();
  return base64::Encode(b.data(), b.size());
}

namespace {
// Without recursion: a value may be nested as deep as the reader allows.
bool HasBinary(const Value& v) {
  std::vector<const Value*> left{&v};
  while (!left.empty()) {
    const Value* at = left.back();
    left.pop_back();
    if (at->is_binary()) return true;
    if (at->is_structured()) {
      for (const Value& e : *at) left.push_back(&e);
    }
  }
  return false;
}

void DumpInto(std::string& out, const Value& v) {
  if (!HasBinary(v)) {
    out += v.dump();
  } else if (v.is_binary()) {
    out += '"';
    out += BinaryText(v);
    out += '"';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& item : v.items()) {
      if (!first) out += ',';
      first = false;
      out += Value(item.key()).dump();
      out += ':';
      DumpInto(out, item.value());
    }
    out += '}';
  } else {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      DumpInto(out, v[i]);
    }
    out += ']';
  }
}
}  // namespace

std::string Dump(const Value& v) {
  std::string out;
  DumpInto(out, v);
  return out;
}

Result<Bytes> DecodeBase64(std::string_view text) {
  auto r = base64::Decode(text);
  return {Bytes{std::move(r.value)}, r.error};
}

Error ParseText(std::string_view text, Value& out) {
  if (text.empty()) return Error::New("unexpected end of JSON input");
  if (StartsWithBom(static_cast<unsigned char>(text[0]))) return BomError();
  try {
    Value v;
    DepthLimitedSax sax(v);
    if (!Value::sax_parse(text.begin(), text.end(), &sax)) {
      return Error::New(sax.too_deep() ? "exceeded max depth" : "invalid JSON");
    }
    out = std::move(v);
  } catch (const nlohmann::json::parse_error& e) {
    return FromParseError(e, text.size(), "unexpected end of JSON input");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return Error();
}

Error ParseFrom(Source& in, Value& out, std::size_t size_hint, KeptAsBytes keep) {
  HoldingBuf held(in, size_hint);
  try {
    // Reads one value and stops right after it; what follows is not examined.
    Value v;
    DepthLimitedSax sax(v, &held, keep);
    if (keep) held.KeepAsBytesWhen([&sax] { return sax.WantsBytes(); });
    if (StartsWithBom(held.Peek())) return BomError();
    if (!Value::sax_parse(HeldChars(held), HeldChars(), &sax, nlohmann::json::input_format_t::json, false)) {
      return Error::New(sax.too_deep() ? "exceeded max depth" : "invalid JSON");
    }
    out = std::move(v);
  } catch (const nlohmann::json::parse_error& e) {
    return FromParseError(e, held.taken(), "unexpected EOF", &held);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return Error();
}

Error ParseStream(std::istream& in, Value& out, std::size_t size_hint, KeptAsBytes keep) {
  StreamSource source(in.rdbuf());
  return ParseFrom(source, out, size_hint, keep);
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
    case Value::value_t::binary: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const Value& v, std::string_view path, std::string_view type) {
  std::string msg = "cannot unmarshal ";
  msg += KindName(v);
  if (v.is_number()) {
    msg += ' ';
    msg += v.dump();
  }
  msg += path.empty() ? " into value" : " into field " + std::string(path);
  msg += " of type ";
  msg += type;
  return Error::New(std::move(msg));
}

bool EqualFold(std::string_view json_key, std::string_view member_key) {
  // Member keys are ASCII. Besides ASCII case, the Kelvin sign folds to k and
  // the long s to s.
  std::size_t i = 0, j = 0;
  while (i < json_key.size() && j < member_key.size()) {
    char32_t a;
    const auto r = utf8::Decode(json_key.substr(i));
    a = r.cp == 0x212A ? U'k' : r.cp == 0x17F ? U's' : r.cp;
    i += r.size;
    char b = member_key[j++];
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != static_cast<unsigned char>(b)) return false;
  }
  return i == json_key.size() && j == member_key.size();
}

}  // namespace qv::json
