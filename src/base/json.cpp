#include "base/json.h"

#include <streambuf>

#include "base/base64.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace qv::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Counts the characters the parser takes from a stream, so that a failure
// caused by the end of input can be told from a syntax error.
class CountingBuf : public std::streambuf {
 public:
  explicit CountingBuf(std::streambuf* inner) : inner_(inner) {}
  std::size_t taken() const { return taken_; }

 protected:
  int_type underflow() override { return inner_->sgetc(); }
  int_type uflow() override {
    const int_type c = inner_->sbumpc();
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++taken_;
    return c;
  }

 private:
  std::streambuf* inner_;
  std::size_t taken_ = 0;
};

// Builds the value as nlohmann's own reader does (a repeated key keeps its
// first place and takes the later value), with two differences: strings are
// moved into the value rather than copied, so a large text (a document in
// base64) is held once; and nesting deeper than kMaxDepth is refused, since
// no request of ours is that deep.
constexpr std::size_t kMaxDepth = 10000;

class DepthLimitedSax {
 public:
  explicit DepthLimitedSax(Value& out) : root_(out) {}
  bool too_deep() const { return too_deep_; }

  bool null() { return Put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Value(v)) != nullptr; }
  bool number_integer(Value::number_integer_t v) { return Put(Value(v)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Value(v)) != nullptr; }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return Put(Value(v)) != nullptr; }
  bool string(Value::string_t& v) { return Put(Value(std::move(v))) != nullptr; }
  bool binary(Value::binary_t& v) { return Put(Value::binary(std::move(v))) != nullptr; }
  bool key(Value::string_t& k) {
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool start_object(std::size_t) { return Deeper() && Open(Value::object()); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Deeper() && Open(Value::array()); }
  bool end_array() { return Close(); }
  // Templated so that the reader's exception keeps its type when thrown.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Places a value where the next one goes: the root, the end of the open
  // array, or the slot of the key just read. Returns where it went.
  Value* Put(Value&& v) {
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
    return true;
  }
  bool Deeper() {
    too_deep_ = ++depth_ > kMaxDepth;
    return !too_deep_;
  }
  Value& root_;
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
                     std::string_view at_end) {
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
  return Error::New("invalid JSON at byte " + std::to_string(e.byte) + ": " +
                    CutText(reason, kMaxReason));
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

Error ParseStream(std::istream& in, Value& out) {
  CountingBuf counter(in.rdbuf());
  std::istream counted(&counter);
  if (StartsWithBom(in.rdbuf()->sgetc())) return BomError();
  try {
    // Reads one value and stops right after it; what follows is not examined.
    Value v;
    DepthLimitedSax sax(v);
    if (!Value::sax_parse(counted, &sax, nlohmann::json::input_format_t::json, false)) {
      return Error::New(sax.too_deep() ? "exceeded max depth" : "invalid JSON");
    }
    out = std::move(v);
  } catch (const nlohmann::json::parse_error& e) {
    return FromParseError(e, counter.taken(), "unexpected EOF");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return Error();
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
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
