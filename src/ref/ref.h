// Small helpers for optional values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::ref {

// An optional integer as an optional decimal text.
std::optional<std::string> Int64PtrToStringPtr(const std::optional<std::int64_t>& v);

}  // namespace qv::ref
