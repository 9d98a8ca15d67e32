/*
 * Turns an optional integer into optional decimal text, none staying none.
 */
#include "ref/ref.h"

namespace qv::ref {

std::optional<std::string> Int64PtrToStringPtr(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

}  // namespace qv::ref
