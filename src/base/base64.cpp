/*
 * Encodes bytes as padded base64 and decodes it back, either into a new vector or over the text's
 * own storage. Encode turns each three input bytes into four characters and pads a final one- or
 * two-byte tail with '='. Every decoder funnels into DecodeInto, which gathers 6-bit values and
 * emits a byte whenever eight bits are ready, then checks the padding and the leftover bits.
 * Decode, DecodeLines and DecodeInPlace differ only in where the bytes land and whether line
 * breaks are stripped first.
 */
#include "base/base64.h"

#include <algorithm>

namespace qv::base64 {

namespace {
Error Illegal(std::size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}
}  // namespace

std::string Encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  // (n + 2) / 3 * 4 is the exact padded length: n = 4 gives 8 characters, so the string never
  // grows.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // The three bytes fill bits 23 to 0 of one 24-bit group, and each 6-bit slice of it picks one
    // character.
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A one-byte tail such as 0xFF gives v = 0xFF0000, indices 63 and 48 ("/w"), then two pad
  // characters.
  if (n - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {
// Decodes `text` into `out`, which may be the start of `text` itself (each
// output byte is written behind the characters it came from). Returns how
// many bytes were written.
Result<std::size_t> DecodeInto(std::string_view text, std::uint8_t* out) {
  // Only the low `bits` bits of acc are still pending; higher bits were already emitted and are
  // ignored.
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // The first '=' ends the data; everything after it is checked below as padding.
    if (c == '=') break;
    const int v = ValueOf(c);
    if (v < 0) return {0, Illegal(i)};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // Padding must complete the last quantum exactly.
  const std::size_t data_chars = i;
  const std::size_t rem = data_chars % 4;
  // A lone character in the last quantum carries 6 bits, too few for a byte, so no padding can
  // save it.
  if (rem == 1) return {0, Illegal(data_chars)};
  const std::size_t pad = text.size() - data_chars;
  const std::size_t want_pad = rem == 0 ? 0 : 4 - rem;
  // Unpadded or over-padded input fails: for "QQ=", rem is 2, two pads are wanted and one is
  // present, so the error points at byte 3.
  if (pad != want_pad) return {0, Illegal(pad == 0 ? text.size() : data_chars + std::min(pad, want_pad))};
  for (std::size_t k = data_chars; k < text.size(); ++k) {
    if (text[k] != '=') return {0, Illegal(k)};
  }
  // Leftover bits must be zero: in "QR==" the 12 bits emit 'A' and leave 1, so the input fails at
  // byte 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return {0, Illegal(data_chars - 1)};
  return {n, Error()};
}
}  // namespace

Result<std::vector<std::uint8_t>> Decode(std::string_view text) {
  // At most 3 bytes come from each 4 characters, and the extra 3 cover a partial last quantum.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  auto r = DecodeInto(text, out.data());
  if (!r.ok()) return {{}, r.error};
  out.resize(r.value);
  return {std::move(out), Error()};
}

Result<std::vector<std::uint8_t>> DecodeLines(std::string_view text) {
  // Text without CR or LF is decoded straight from the view; otherwise a copy is made so the
  // breaks can be removed.
  if (text.find_first_of("\r\n") == std::string_view::npos) return Decode(text);
  std::string bytes(text);
  if (Error e = DecodeInPlace(bytes)) return {{}, e};
  return {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), Error()};
}

Error DecodeInPlace(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
             text.end());
  auto r = DecodeInto(text, reinterpret_cast<std::uint8_t*>(text.data()));
  if (!r.ok()) return r.error;
  text.resize(r.value);
  return Error();
}

}  // namespace qv::base64
