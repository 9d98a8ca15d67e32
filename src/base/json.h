// The JSON layer. Each record declares its fields once, as a static
// JsonFields() returning a tuple of Field entries (member, JSON key, left out
// when empty); the one generic reader and the one generic writer below both
// work from that declaration.
//
// Writing follows our wire rules: members in declaration order, compact (or
// two-space indented), <, >, & and U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd, byte arrays as padded base64, absent optionals as null.
//
// Reading: a key matches the member with that JSON key exactly, else one whose
// key differs only in letter case; unknown keys are ignored; null makes an
// optional absent and leaves a plain member unchanged; a value of the wrong
// type, a fraction or exponent for an integer, or a number out of range is an
// error naming the key and the expected type, while the other members still
// fill and the first error is reported. Malformed text is rejected before any
// member is set.
//
// A binary value in a tree stands for a string: the base64 text of its bytes.
// Only the stream reader makes one, for a long string that the record being
// read asks to have kept as bytes (KeptAsBytes); everything below takes it as
// that text.
#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::json {

using Value = nlohmann::ordered_json;

// A byte array, written as base64 text.
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// JSON text kept as it is: the raw value of a key, or an encoded record.
// Empty text means unset and is written as null.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// A JSON value kept as parsed, for a member that a later step decodes (the
// envelope's requestData): never written back to text and parsed again.
struct Tree {
  Value value;
  bool present = false;  // false when the key was absent
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_empty;
};

// A member written always.
template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member) {
  return {key, member, false};
}
// A member left out when false, zero, empty text, null or an empty list.
template <class R, class M>
constexpr Field<R, M> OmitEmpty(std::string_view key, M R::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- writing ----

class Writer {
 public:
  // indent 0 writes the compact form.
  explicit Writer(int indent = 0) : indent_(indent) {}

  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(std::int64_t v) { Scalar(std::to_string(v)); }
  void Uint(std::uint64_t v) { Scalar(std::to_string(v)); }
  void String(std::string_view s);
  void RawText(std::string_view s) { Scalar(s); }
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);

  std::string Take() { return std::move(out_); }

 private:
  void Before();
  void Scalar(std::string_view text) {
    Before();
    out_ += text;
  }
  void Open(char c);
  void Close(char c);
  void Newline(std::size_t depth);

  int indent_;
  std::string out_;
  std::vector<int> counts_;  // members written so far, per open container
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string by the wire rules.
void AppendQuoted(std::string& out, std::string_view s);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Tree>) {
    return !v.present;
  } else {
    return false;
  }
}

template <class T>
void Write(Writer& w, const T& v);

template <class T>
void WriteRecord(Writer& w, const T& rec) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = rec.*(f.member);
              if (f.omit_empty && IsEmpty(m)) return;
              w.Key(f.key);
              Write(w, m);
            }(),
            ...);
      },
      T::JsonFields());
  w.EndObject();
}

std::string EncodeBase64(const Bytes& b);

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.String(EncodeBase64(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.RawText(v.text);
    }
  } else if constexpr (std::is_same_v<T, Tree>) {
    w.RawText(v.present ? Dump(v.value) : "null");
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    WriteRecord(w, v);
  }
}

// Compact JSON text of a value.
template <class T>
std::string Encode(const T& v) {
  Writer w;
  Write(w, v);
  return w.Take();
}

// Two-space indented JSON text, without a final line break.
template <class T>
std::string EncodeIndented(const T& v) {
  Writer w(2);
  Write(w, v);
  return w.Take();
}

// ---- reading ----

// Parses a whole text holding one JSON value. Empty text fails with
// "unexpected end of JSON input".
Error ParseText(std::string_view text, Value& out);
// Chooses strings that the stream reader may keep as the bytes their base64
// text stands for, by the keys that lead to the string from the top value
// (outermost first; only strings reached through objects alone are asked
// about). A chosen string that is long (64 KiB or more) and strict base64
// (padded, no stray bits: text that base64::Decode takes) then becomes a
// binary value, held at three quarters of its size; any other stays text.
using KeptAsBytes = bool (*)(const std::vector<std::string>& keys);

// Where a text to parse comes from, piece by piece.
class Source {
 public:
  virtual ~Source() = default;
  // Waits for input and reads what has arrived, at most `n` bytes, into
  // `buf`; 0 at the end of input.
  virtual std::size_t ReadSome(char* buf, std::size_t n) = 0;
};

// Parses one JSON value from `in` and stops right after it; an end of input
// inside the value fails with "unexpected EOF". `size_hint`, when not 0, is
// the most bytes the input can hold: a long string is then allocated once,
// at its full size. Errors and their positions do not depend on `keep`. No
// stream is involved (a stream's first use sets up the C++ locale, which a
// launch need not pay for).
Error ParseFrom(Source& in, Value& out, std::size_t size_hint = 0, KeptAsBytes keep = nullptr);
// The same from a stream.
Error ParseStream(std::istream& in, Value& out, std::size_t size_hint = 0, KeptAsBytes keep = nullptr);

// The record's own choice (a static KeptAsBytes member named KeptAsBytes), or
// none.
template <class T>
constexpr KeptAsBytes KeptAsBytesOf() {
  if constexpr (requires { KeptAsBytes{&T::KeptAsBytes}; }) {
    return &T::KeptAsBytes;
  } else {
    return nullptr;
  }
}

// Compact text of a value, as Value::dump() writes it, with each binary value
// written as the string it stands for.
std::string Dump(const Value& v);
// The text a binary value stands for.
std::string BinaryText(const Value& v);

std::string_view KindName(const Value& v);
Error TypeError(const Value& v, std::string_view path, std::string_view type);
// Whether a JSON key matches a member key when letter case is ignored.
bool EqualFold(std::string_view json_key, std::string_view member_key);
Result<Bytes> DecodeBase64(std::string_view text);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

inline void Keep(Error& first, Error e) {
  if (first.ok() && !e.ok()) first = std::move(e);
}

template <class T>
void Read(const Value& v, T& out, std::string_view path, Error& first);

template <class T>
void ReadRecord(const Value& v, T& rec, std::string_view path, Error& first) {
  if (v.is_null()) return;
  if (!v.is_object()) return Keep(first, TypeError(v, path, "object"));
  constexpr auto fields = T::JsonFields();
  for (const auto& item : v.items()) {
    // Named references, not a structured binding: lambdas below use them.
    const std::string& key = item.key();
    const Value& val = item.value();
    // An exact key wins; otherwise the first member whose key matches ignoring case.
    bool done = false;
    for (int pass = 0; pass < 2 && !done; ++pass) {
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (done) return;
                  if (pass == 0 ? key != f.key : !EqualFold(key, f.key)) return;
                  done = true;
                  Read(val, rec.*(f.member), Join(path, f.key), first);
                }(),
                ...);
          },
          fields);
    }
  }
}

template <class T>
void Read(const Value& v, T& out, std::string_view path, Error& first) {
  if constexpr (std::is_same_v<T, Raw>) {
    out.text = Dump(v);
  } else if constexpr (std::is_same_v<T, Tree>) {
    out.value = v;  // FillTaking moves it instead
    out.present = true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    Error e;
    Read(v, inner, path, e);
    if (e.ok()) {
      out = std::move(inner);
    } else {
      Keep(first, e);
    }
  } else if (v.is_null()) {
    return;  // a plain member keeps its value
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Keep(first, TypeError(v, path, TypeName<T>()));
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return Keep(first, TypeError(v, path, TypeName<T>()));
    if (v.is_number_unsigned()) {
      const auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Keep(first, TypeError(v, path, TypeName<T>()));
      out = static_cast<T>(u);
    } else {
      const auto s = v.template get<std::int64_t>();
      if (!std::in_range<T>(s)) return Keep(first, TypeError(v, path, TypeName<T>()));
      out = static_cast<T>(s);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_binary()) {
      out = BinaryText(v);
      return;
    }
    if (!v.is_string()) return Keep(first, TypeError(v, path, TypeName<T>()));
    out = v.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.is_binary()) {
      out.data.assign(v.get_binary().begin(), v.get_binary().end());
      return;
    }
    if (!v.is_string()) return Keep(first, TypeError(v, path, TypeName<T>()));
    auto r = DecodeBase64(v.template get_ref<const std::string&>());
    if (!r.ok()) return Keep(first, r.error);
    out = std::move(r.value);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Keep(first, TypeError(v, path, TypeName<T>()));
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      list.emplace_back();
      Read(e, list.back(), path, first);
    }
    out = std::move(list);
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    ReadRecord(v, out, path, first);
  }
}

// Fills `out` from a parsed value; returns the first member error.
template <class T>
Error Fill(const Value& v, T& out) {
  Error first;
  Read(v, out, "", first);
  return first;
}

// The index (in declaration order) of the member a JSON key is read into,
// by the rules above: an exact key first, else the first that matches
// ignoring case; -1 for none.
template <class T>
int MemberFor(std::string_view key) {
  int exact = -1, folded = -1, i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (exact < 0 && key == f.key) exact = i;
              if (folded < 0 && EqualFold(key, f.key)) folded = i;
              ++i;
            }(),
            ...);
      },
      T::JsonFields());
  return exact >= 0 ? exact : folded;
}

// Like Fill, but the record's Tree members take their values out of `v`
// (moved, not copied); `v` is left without them.
template <class T>
Error FillTaking(Value& v, T& out) {
  if (v.is_object()) {
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const int index = i++;
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*(f.member))>, Tree>) {
                  std::vector<std::string> taken;
                  for (auto& [key, val] : v.items()) {
                    if (MemberFor<T>(key) != index) continue;
                    (out.*(f.member)).value = std::move(val);  // a later key wins, as in Fill
                    (out.*(f.member)).present = true;
                    taken.push_back(key);
                  }
                  for (const auto& k : taken) v.erase(k);
                }
              }(),
              ...);
        },
        T::JsonFields());
  }
  return Fill(v, out);
}

// Fills `out` from a kept value; an absent one is the empty text's error.
template <class T>
Error DecodeTree(const Tree& t, T& out) {
  if (!t.present) return Error::New("unexpected end of JSON input");
  return Fill(t.value, out);
}

// Parses `text` (one whole JSON value) and fills `out` from it.
template <class T>
Error DecodeText(std::string_view text, T& out) {
  Value v;
  if (auto e = ParseText(text, v)) return e;
  return Fill(v, out);
}

// Parses one JSON value from `in` and fills `out` from it.
template <class T>
Error DecodeStream(std::istream& in, T& out) {
  Value v;
  if (auto e = ParseStream(in, v)) return e;
  return Fill(v, out);
}

}  // namespace qv::json
