// Printer connection types.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace qv::printer {

// The reply record of "GetPrinterTypes".
struct TypeResponse {
  std::vector<std::string> Types;
  static constexpr auto JsonFields() { return std::tuple{json::OmitEmpty("types", &TypeResponse::Types)}; }
};

// The connection types this build supports, in a new list each time.
std::vector<std::string> GetPrinterTypes();

}  // namespace qv::printer
