// Standard base64 with padding (RFC 4648, section 4).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::base64 {

inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the alphabet (0 to 63); -1 for any other.
inline constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}();
inline int ValueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

std::string Encode(const std::uint8_t* data, std::size_t n);
// Fails with "illegal base64 data at input byte N" on a bad character or length.
Result<std::vector<std::uint8_t>> Decode(std::string_view text);
// The same, with line breaks (CR and LF) anywhere in the text skipped; byte
// positions in errors count without them.
Result<std::vector<std::uint8_t>> DecodeLines(std::string_view text);
// DecodeLines into the text's own storage: `text` ends up holding the bytes.
// On failure it holds no meaningful content.
Error DecodeInPlace(std::string& text);

}  // namespace qv::base64
