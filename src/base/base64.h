// Standard base64 with padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::base64 {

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
