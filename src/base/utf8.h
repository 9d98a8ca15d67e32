// UTF-8 decoding with the strict rules our JSON and log writers rely on:
// overlong forms, surrogates and code points above U+10FFFF are invalid, and an
// invalid sequence counts as one bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Rune {
  char32_t cp;       // kInvalid for a bad byte
  std::size_t size;  // bytes taken, at least 1
};

// Decodes the rune at the start of a non-empty text.
Rune Decode(std::string_view s);
// Appends the UTF-8 form of a valid code point.
void Append(std::string& out, char32_t cp);

}  // namespace qv::utf8
